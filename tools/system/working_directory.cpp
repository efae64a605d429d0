/*
 * Retries getcwd with a doubled buffer while ERANGE says the path does not fit.
 */
#include "system/working_directory.hpp"

#include <unistd.h>

#include <cerrno>

namespace sys {

std::string working_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    // Copies up to the terminator, dropping the buffer's unused tail.
    return buffer.c_str();
}

}  // namespace sys
