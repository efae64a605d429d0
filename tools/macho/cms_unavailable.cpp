// The CMS check where the build has no CMS library: the cross-built macOS
// tools. The system's own libcrypto is private on macOS (loading it aborts
// the process) and its Security framework is not part of what these tools
// link, so a signature with a certificate is reported as not checked here.
#include "cms.hpp"

namespace macho::detail {

Cms check_cms(std::string_view, std::string_view, const std::vector<DirectoryHash>&) {
    Cms cms;
    cms.state = CmsState::kNotChecked;
    cms.problem = "CMS not checked on this build";
    return cms;
}

}  // namespace macho::detail
