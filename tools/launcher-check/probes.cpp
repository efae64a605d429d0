/*
 * Asks the file system about a name and returns facts, keeping errno where a call fails. access
 * judges by the real user id and stat by the effective one, so the answers agree only in a process
 * where both are the same user, as become in owner_check.cpp ensures. Each lookup is separate, so
 * a name may change between two of them.
 */
#include "launcher_check/probes.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace launcher_check {

bool probe_presence(const std::string& name, Absence& absence) {
    if (::access(name.c_str(), F_OK) == 0) return true;
    const int error = errno;
    absence.error = error;
    // lstat meets the same refused search, or the same name too long.
    struct stat info;
    // A link to a missing file fails access with ENOENT while lstat still finds the link, which
    // gives true.
    absence.dangling_link = error != EACCES && error != ENAMETOOLONG && ::lstat(name.c_str(), &info) == 0 &&
                            S_ISLNK(info.st_mode);
    return false;
}

Kind probe_kind(const std::string& name) {
    Kind kind;
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) {
        kind.error = errno;
        return kind;
    }
    kind.known = true;
    kind.mode = info.st_mode;
    return kind;
}

NameProbe probe_name(const std::string& name) {
    NameProbe probe;
    probe.found = probe_presence(name, probe.absence);
    // Done even when the name is absent, so kind.error then holds stat's errno.
    probe.kind = probe_kind(name);
    return probe;
}

ExecProbe probe_exec(const std::string& name) {
    ExecProbe probe;
    struct stat info;
    if (!probe_presence(name, probe.absence)) {
        probe.obstacle = ExecProbe::Obstacle::kAbsent;
    } else if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        probe.obstacle = ExecProbe::Obstacle::kNotRegular;
        probe.mode = info.st_mode;
    } else if (::access(name.c_str(), X_OK) != 0) {
        probe.exec_error = errno;
        probe.obstacle = ExecProbe::Obstacle::kNotExecutable;
    }
    return probe;
}

int probe_chdir(const std::string& dir) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (::access(dir.c_str(), X_OK) != 0) return errno;
    return 0;
}

bool owners_of(const std::string& launcher_target, std::vector<uid_t>& owners, uid_t& nearest,
               bool up_to_first_failure) {
    owners.clear();
    nearest = 0;
    std::vector<std::string> names = {launcher_target};
    for (std::string name = launcher_target; name.size() > 1;) {
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos) break;
        // "/a/b" gives "/a/b", "/a" and "/"; the root keeps its slash.
        name.resize(slash == 0 ? 1 : slash);
        names.push_back(name);
    }
    // From "/" down: the nearest owner is the last one met.
    std::reverse(names.begin(), names.end());
    const auto add = [&](uid_t uid) {
        if (uid == 0) return;
        nearest = uid;
        if (std::find(owners.begin(), owners.end(), uid) == owners.end()) owners.push_back(uid);
    };
    bool whole = true;
    for (const std::string& name : names) {
        struct stat info;
        if (::lstat(name.c_str(), &info) != 0) {
            whole = false;
            break;
        }
        // A link's own owner counts as well as its target's, since either could redirect or change
        // what is reached.
        add(info.st_uid);
        if (!S_ISLNK(info.st_mode)) continue;
        if (::stat(name.c_str(), &info) != 0) {
            whole = false;
            break;
        }
        add(info.st_uid);
    }
    // decode_look in owner_check.cpp rejects an unsorted list.
    std::sort(owners.begin(), owners.end());
    // On false, the owners met before the failure are still filled in.
    return whole || up_to_first_failure;
}

}  // namespace launcher_check
