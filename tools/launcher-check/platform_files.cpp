/*
 * Closes the descriptors from a given number up and names the pseudo file system behind an open
 * descriptor, each in a macOS and a Linux form. run_child in owner_check.cpp calls the first once
 * its answer pipe and /dev/null are in place below that number. The functions share no state.
 */
#include "launcher_check/platform_files.hpp"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <initializer_list>

#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#endif

namespace launcher_check {

#ifdef __APPLE__

void close_descriptors_from(int lowest) {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 when there is no definite limit; that, or a value too big for an int, makes
    // 10240 the bound.
    const int last = open_max < 0 || open_max > INT_MAX ? 10240 : static_cast<int>(open_max);
    for (int fd = lowest; fd < last; ++fd) ::close(fd);
}

// Null means either an unlisted file system or a failed fstatfs.
const char* pseudo_file_system(int fd) {
    struct statfs about;
    if (::fstatfs(fd, &about) != 0) return nullptr;
    for (const char* name : {"devfs", "fdesc"}) {
        if (std::strncmp(about.f_fstypename, name, sizeof about.f_fstypename) == 0) return name;
    }
    return nullptr;
}

#else

void close_descriptors_from(int lowest) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0U) == 0) return;
#endif
    // Kernels before 5.9: every descriptor the limit allows.
    struct rlimit limit {};
    rlim_t last = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = limit.rlim_cur;
    // Keeps the int counter below from overflowing.
    if (last > static_cast<rlim_t>(INT_MAX)) last = INT_MAX;
    for (int fd = lowest; static_cast<rlim_t>(fd) < last; ++fd) ::close(fd);
}

const char* pseudo_file_system(int fd) {
    struct statfs about;
    if (::fstatfs(fd, &about) != 0) return nullptr;
    // The f_type values of linux/magic.h.
    struct Known {
        unsigned long type;
        const char* name;
    };
    static constexpr Known kKnown[] = {
        {0x9fa0, "procfs"},      {0x62656572, "sysfs"},      {0x64626720, "debugfs"},
        {0x74726163, "tracefs"}, {0x73636673, "securityfs"}, {0x27e0eb, "cgroup"},
        {0x63677270, "cgroup2"}, {0x62656570, "configfs"},   {0xcafe4a11, "bpf"},
        {0x6165676c, "pstore"},  {0xde5e81e4, "efivarfs"},   {0x1cd1, "devpts"},
    };
    // Compares the low 32 bits only: a sign-extended 0xffffffffde5e81e4 would otherwise miss the
    // table's 0xde5e81e4.
    const auto type = static_cast<unsigned long>(about.f_type) & 0xffffffffUL;
    for (const Known& known : kKnown) {
        if (known.type == type) return known.name;
    }
    return nullptr;
}

#endif

}  // namespace launcher_check
