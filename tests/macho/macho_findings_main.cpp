// macho_findings_for on real files: the ids, severities and subjects as JSON
// lines, for the tests that build bundles around the fixtures.
//   macho-findings EXECUTABLE KORVANE [CPU ROSETTA(0|1) MAJOR.MINOR.PATCH]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher_check/mac/macho_findings.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: macho-findings EXECUTABLE KORVANE [CPU ROSETTA MACOS]\n");
        return 2;
    }
    launcher_check::HostFacts host;
    if (argc == 6) {
        host.checked = true;
        host.cpu = argv[3];
        host.rosetta = std::string(argv[4]) == "1";
        macho::Version v;
        if (!launcher_check::parse_version_text(argv[5], v)) return 2;
        host.macos[0] = static_cast<int>(v.major);
        host.macos[1] = static_cast<int>(v.minor);
        host.macos[2] = static_cast<int>(v.patch);
    }
    for (const auto& f : launcher_check::macho_findings_for(argv[1], argv[2], host))
        std::printf("%s\t%s\t%s\t%s\t%s\n", f.id.c_str(), launcher_check::severity_name(f.severity),
                    f.subject.c_str(), f.text.c_str(), f.fix.c_str());
    return 0;
}
