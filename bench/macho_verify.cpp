// Reads one Mach-O file with the tools' reader, every page of every signed
// slice hashed, and prints each slice's page verdict: the work the checker
// does on a korvane, for timing beside sha256sum.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "macho/read.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
    macho::DescriptorSource source(fd, static_cast<std::uint64_t>(st.st_size));
    const macho::Facts facts = macho::read_macho(source);
    for (const macho::Slice& s : facts.slices)
        std::printf("%s %s\n", s.cpu.c_str(),
                    s.signature.pages == macho::PageCheck::kMatch ? "match" : "other");
    return 0;
}
