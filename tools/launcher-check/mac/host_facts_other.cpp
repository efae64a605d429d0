#include "launcher_check/mac/host_facts.hpp"

namespace launcher_check {

// Not a Mac: there is no processor, Rosetta or macOS version to take into
// account, and no quarantine attribute to ask for.
HostFacts host_facts() { return HostFacts{}; }

bool quarantine_attribute(int, bool& present, std::string& value) {
    present = false;
    value.clear();
    return false;
}

}  // namespace launcher_check
