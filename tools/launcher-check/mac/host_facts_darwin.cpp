#include <sys/sysctl.h>
#include <sys/types.h>
#include <unistd.h>

#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The cross build's macOS headers leave <sys/xattr.h> out, though its
// libSystem exports the call; the declaration is the SDK's.
extern "C" ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                             int options);
#endif

#include <cerrno>
#include <cstdlib>

#include "launcher_check/mac/host_facts.hpp"

namespace launcher_check {
namespace {

// Where Rosetta 2 installs its runtime; present once the user has agreed to
// install it.
constexpr const char* kRosettaRuntime = "/Library/Apple/usr/share/rosetta/rosetta";

int integer_sysctl(const char* name) {
    int value = 0;
    std::size_t size = sizeof value;
    if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value) return 0;
    return value;
}

// "15.1" or "14.6.1" into major, minor and patch; what is missing stays 0.
void parse_version(const char* text, int (&version)[3]) {
    const char* at = text;
    for (int part = 0; part < 3 && *at != '\0'; ++part) {
        char* end = nullptr;
        const long n = std::strtol(at, &end, 10);
        if (end == at || n < 0 || n > 1000) return;
        version[part] = static_cast<int>(n);
        if (*end != '.') return;
        at = end + 1;
    }
}

}  // namespace

HostFacts host_facts() {
    HostFacts host;
    host.checked = true;
    // hw.optional.arm64 names the processor even to a process that Rosetta
    // translates; sysctl.proc_translated says this one is translated, which
    // only an installed Rosetta can do.
    const bool arm64 = integer_sysctl("hw.optional.arm64") == 1;
    const bool translated = integer_sysctl("sysctl.proc_translated") == 1;
    host.cpu = arm64 || translated ? "arm64" : "x86_64";
    host.rosetta = (arm64 || translated) && (translated || ::access(kRosettaRuntime, F_OK) == 0);
    char version[32] = {0};
    std::size_t size = sizeof version - 1;
    if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) == 0) {
        version[size < sizeof version ? size : sizeof version - 1] = '\0';
        parse_version(version, host.macos);
    }
    return host;
}

bool quarantine_attribute(int fd, bool& present, std::string& value) {
    present = false;
    value.clear();
    char bytes[kMostAttributeBytes];
    const ssize_t got = ::fgetxattr(fd, "com.apple.quarantine", bytes, sizeof bytes, 0, 0);
    if (got >= 0) {
        present = true;
        value.assign(bytes, static_cast<std::size_t>(got));
        return true;
    }
    // ERANGE: an attribute longer than kept is still there.
    if (errno == ERANGE) {
        present = true;
        return true;
    }
    return errno == ENOATTR || errno == ENOTSUP;
}

}  // namespace launcher_check
