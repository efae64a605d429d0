/*
 * Answers each question with a single stat call, so a path that stat fails on gives false from
 * both.
 */
#include "system/file_kind.hpp"

#include <sys/stat.h>

namespace sys {

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_non_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace sys
