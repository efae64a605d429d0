#include "launcher_check/mac/mac_findings.hpp"

#include <utility>

#include "launcher_check/mac/bundle_listing.hpp"
#include "launcher_check/mac/host_facts.hpp"
#include "launcher_check/mac/macho_findings.hpp"
#include "launcher_check/mac/surroundings.hpp"

namespace launcher_check {

void gather_mac_findings(Findings& f) {
    f.host = host_facts();
    // Where root withheld the content, the owners do not agree on what may
    // be read: nothing of the bundle is read, neither its names nor its
    // Mach-O files; the bundle's path is the launcher path's, already shown.
    MachOInputs in;
    const bool look = f.withheld.empty();
    const FirstLine* line = f.first_line();
    if (look) in = probe_macho_inputs(f.launcher_path, line ? line->target_path : "");
    Surroundings surroundings;
    surroundings.bundle = bundle_of_resources(f.resources_dir);
    // The bundle executable, which Info.plist names, has findings of its own.
    surroundings.executable_name = in.executable.path.substr(in.executable.path.find_last_of('/') + 1);
    if (!surroundings.bundle.empty() && look) look_at_bundle(surroundings);
    f.mac_findings = surroundings_findings(surroundings);
    if (!surroundings.listing_stopped.empty()) {
        f.notes.push_back(
            "The bundle was looked at for stray files only in part: " + surroundings.listing_stopped + ".");
    }
    // The Mach-O files' findings, after the surroundings': the bundle
    // executable's and korvane's slices, judged with f.host.
    if (!look) return;
    for (MacFinding& finding : macho_findings(in, f.host)) f.mac_findings.push_back(std::move(finding));
}

}  // namespace launcher_check
