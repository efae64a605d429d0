/*
 * Words the sentences that report a finished bundle; both functions put the names in as they get
 * them, so the caller quotes them first.
 */
#include "launcher_bundle/created_summary.hpp"

namespace launcher_bundle {

std::string created_line(const std::string& app, const std::vector<std::string>& architectures, bool sealed,
                         const std::string& program_dir) {
    std::string cpus;
    // The separator goes before each name but the first and is " and " before the last: one name
    // stands alone, two give "a and b", three give "a, b and c".
    for (std::size_t i = 0; i < architectures.size(); ++i)
        cpus += (i == 0 ? "" : i + 1 == architectures.size() ? " and " : ", ") + architectures[i];
    // An empty list stands for an executable that is no Mach-O.
    const std::string launcher =
        cpus.empty() ? "a launcher that is no Mach-O (it starts only on a machine like this one)"
                     : "the launcher for " + cpus;
    return "made " + app + ": " + launcher + ", " + (sealed ? "sealed" : "not sealed") +
           ", program directory " + program_dir + ".";
}

std::string missing_korvane_text(const std::string& program_dir, bool for_a_mac) {
    if (for_a_mac) {
        return "the program directory " + program_dir +
               " holds no korvane on this machine; the Mac the bundle is opened on needs korvane there, and shows "
               "the failure dialog until it has it.";
    }
    return "the program directory " + program_dir +
           " holds no korvane yet: until it does, the bundle shows the failure dialog.";
}

}  // namespace launcher_bundle
