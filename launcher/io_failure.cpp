/*
 * Turns an errno value into the message of an I/O failure. A few common errors share plain
 * wordings; the others give their number, followed by the symbol when errno_symbol knows it.
 */
#include "launcher/io_failure.hpp"

#include <cerrno>

namespace launcher {
namespace {

// Null for an error not listed here, which io_failure_message takes as a sign to give the number
// alone.
const char* errno_symbol(int error) {
    switch (error) {
    case EPERM: return "EPERM";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EFAULT: return "EFAULT";
    case ENODEV: return "ENODEV";
    case EINVAL: return "EINVAL";
    case ETXTBSY: return "ETXTBSY";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    case ELOOP: return "ELOOP";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case EOVERFLOW: return "EOVERFLOW";
    case EDEADLK: return "EDEADLK";
    case EINTR: return "EINTR";
    default: return nullptr;
    }
}

}  // namespace

std::string io_failure_message(int error) {
    switch (error) {
    case ENOENT: return "File not found";
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY: return "Access denied";
    case ENFILE:
    case EMFILE: return "Too many open files";
    default: break;
    }
    // For example, EIO (5) gives "I/O error 5 (EIO)", and a number without a listed symbol gives
    // just "I/O error" and that number.
    std::string message = "I/O error " + std::to_string(error);
    if (const char* symbol = errno_symbol(error)) {
        message += " (";
        message += symbol;
        message += ")";
    }
    return message;
}

}  // namespace launcher
