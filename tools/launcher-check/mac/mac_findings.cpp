#include "launcher_check/mac/mac_findings.hpp"

#include <utility>

#include "launcher_check/mac/bundle_listing.hpp"
#include "launcher_check/mac/host_facts.hpp"
#include "launcher_check/mac/macho_findings.hpp"
#include "launcher_check/mac/surroundings.hpp"

namespace launcher_check {

void gather_mac_findings(Findings& f) {
    f.host = host_facts();
    Surroundings surroundings;
    surroundings.bundle = bundle_of_resources(f.resources_dir);
    // Where root withheld the content, the owners do not agree on what may
    // be read, and the bundle's names are not looked at either; the
    // bundle's path is the launcher path's, already shown.
    if (!surroundings.bundle.empty() && f.withheld.empty()) look_at_bundle(surroundings);
    f.mac_findings = surroundings_findings(surroundings);
    if (!surroundings.listing_stopped.empty()) {
        f.notes.push_back(
            "The bundle was looked at for stray files only in part: " + surroundings.listing_stopped + ".");
    }
    // The Mach-O files' findings, after the surroundings': the bundle
    // executable's and korvane's slices, judged with f.host. Where the content
    // is withheld, nothing of the bundle is read, as for its names above.
    if (!f.withheld.empty()) return;
    const FirstLine* line = f.first_line();
    for (MacFinding& finding : macho_findings_for(f.launcher_path, line ? line->target_path : "", f.host)) {
        f.mac_findings.push_back(std::move(finding));
    }
}

}  // namespace launcher_check
