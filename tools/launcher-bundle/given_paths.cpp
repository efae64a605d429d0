/*
 * Vets the paths a user gives the tool and turns each problem into a refusal: an exit status and a
 * message that, where it can, says what to give instead. The program directory is judged first by
 * its text and then by what is on the disk, a bundle by what launcher_check::look_at found. An
 * input file goes through two calls that must be given the same limit: open_input_file refuses a
 * file already too large, and read_input refuses one that grew after that. refuse() does not
 * return, so code after a check may rely on it having passed.
 */
#include "launcher_bundle/given_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/program_dir_rule.hpp"
#include "launcher_bundle/refusal_hints.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_check/subject.hpp"
#include "system/file_kind.hpp"
#include "system/search_denied.hpp"
#include "system/working_directory.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::base_name;
using text::parent_of;
using text::quote_bytes;
using text::without_final_slashes;

// The program itself given in place of its directory.
bool names_korvane_file(const std::string& path) {
    // Both halves are needed: a directory that happens to be called korvane is a valid program
    // directory and must not match.
    return base_name(without_final_slashes(path)) == "korvane" && sys::is_non_directory(path);
}

// Refuses (77) the `what` at `path`, which may exist, when the stat of
// `reached` (path or a name inside it) failed with EACCES: the directory on
// the way that this user may not search is named, not a missing file.
void refuse_if_unreachable(int error, const std::string& what, const std::string& path,
                           const std::string& reached) {
    // Any other error is left to the caller, which words it itself.
    if (error != EACCES) return;
    refuse(kNotPermitted, "cannot reach the " + what + " " + quote_bytes(path) + ": " +
                              sys::search_denied_reason(reached) + ".");
}

// A limit in the unit it is a whole number of.
std::string limit_text(std::size_t most) {
    // The larger unit is tried first because a multiple of 1 MiB is also one of 1 KiB: 2097152
    // gives "2 MiB", 65536 gives "64 KiB", 1500 gives "1500 bytes".
    if (most % (1024 * 1024) == 0) return std::to_string(most / (1024 * 1024)) + " MiB";
    if (most % 1024 == 0) return std::to_string(most / 1024) + " KiB";
    return std::to_string(most) + " bytes";
}

// `size` is how big it is, or empty for one that grew past the limit while it was read.
[[noreturn]] void refuse_oversize(const std::string& path, const std::string& what, const std::string& size,
                                  std::size_t most) {
    // Picks the article by first letter, "an icon" but "a launcher"; `what` must not be empty,
    // since front() is read.
    const char* article =
        std::string_view("aeiouAEIOU").find(what.front()) == std::string_view::npos ? "a " : "an ";
    refuse(kBadValue,
           "the " + what + " " + quote_bytes(path) + " is refused: " +
               (size.empty() ? std::string("it grew while it was read to") : "it is " + size + " bytes,") +
               " more than the " + limit_text(most) + " " + article + what + " may have.");
}

}  // namespace

void check_program_dir(const std::string& dir) {
    const std::string problem = program_dir_problem(dir);
    if (!problem.empty()) {
        std::string next;
        // Only a non-empty relative path can get a suggestion, and only one that passes
        // program_dir_problem itself, so the advice does not lead to the same refusal again.
        if (!dir.empty() && dir.front() != '/') {
            const char* home = std::getenv("HOME");
            const std::string absolute = absolute_suggestion(sys::working_directory(), home ? home : "", dir);
            if (!absolute.empty() && program_dir_problem(absolute).empty()) {
                // A suggestion that names korvane itself is cut to its parent, or following it
                // would end in the next refusal below.
                next = " Give the absolute path: " +
                       quote_bytes(names_korvane_file(absolute) ? parent_of(absolute) : absolute) + ".";
            }
        }
        refuse(kBadValue,
               "the program directory " + quote_bytes(dir) + " is refused: " + problem + "." + next);
    }
    // Comes before the general file check, which would also catch korvane but could not say which
    // directory to give.
    if (names_korvane_file(dir)) {
        refuse(kBadValue, quote_bytes(dir) +
                              " is the program korvane itself: give the directory that holds it, " +
                              quote_bytes(parent_of(without_final_slashes(dir))) + ".");
    }
    if (sys::is_non_directory(dir)) {
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is a file, not a directory.");
    }
}

// Returns the status and fills `refusal` instead of raising, so the caller decides how to end; on
// 0 `refusal` is left as it was.
int bundle_refusal(const std::string& app, const launcher_check::GivenPath& given, std::string& refusal) {
    // A directory on the way that this user may not search hides the
    // bundle, which may well exist: that directory is named, not a missing file.
    if (given.error == EACCES || !given.denied.empty()) {
        refusal = "cannot reach the bundle " + quote_bytes(app) + ": " +
                  (given.denied.empty() ? std::string(std::strerror(EACCES)) : given.denied) + ".";
        return kNotPermitted;
    }
    if (given.error != 0) {
        refusal = "cannot find the bundle " + quote_bytes(app) + ": " + std::strerror(given.error) +
                  ". Give the path of an existing NAME.app directory (launcher-bundle create makes one).";
        return kNoBundle;
    }
    // The path was reached but lacks the layout; when it lies in a bundle that enclosing_bundle
    // finds, that bundle is suggested by name.
    if (!given.directory || !given.resources) {
        const std::string bundle = enclosing_bundle(app);
        const std::string next = bundle.empty() ? "give the NAME.app directory that holds Contents/Resources"
                                                : "give the bundle itself, " + quote_bytes(bundle);
        refusal =
            quote_bytes(app) + " is not a bundle: it has no Contents/Resources directory; " + next + ".";
        return kNoBundle;
    }
    return 0;
}

void require_bundle(const std::string& app) {
    std::string refusal;
    const int status = bundle_refusal(app, launcher_check::look_at(app, true), refusal);
    if (status != 0) refuse(status, refusal);
}

launcher::OpenFile open_input_file(const std::string& path, const std::string& what, std::size_t most) {
    WalkedPath walked = walk_to_file(path);
    // Tested before the descriptor, so that a distrusted link is reported as the cause and not as
    // a failed open.
    if (!walked.distrusted_link.empty()) {
        refuse(kNoBundle, "the " + what + " " + quote_bytes(path) +
                              " is refused: " + quote_bytes(walked.distrusted_link) + " is a symbolic link " +
                              distrust_reason(walked) +
                              ", which chooses the file that is read: give the file's own path.");
    }
    if (walked.not_a_file) refuse(kNoBundle, "the " + what + " " + quote_bytes(path) + " is not a file.");
    if (walked.file.fd() < 0) {
        const int error = walked.error;
        refuse_if_unreachable(error, what, path, path);
        // These two errors mean nothing is there, a wrong argument (66); what remains is reported
        // as an I/O failure.
        if (error == ENOENT || error == ENOTDIR) {
            refuse(kNoBundle,
                   "cannot find the " + what + " " + quote_bytes(path) + ": " + std::strerror(error) + ".");
        }
        raise_io_failure("cannot open the " + what + " " + quote_bytes(path), error);
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the size is that of the very file that will be
    // read. A file of exactly `most` bytes passes.
    if (::fstat(walked.file.fd(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) > most) {
        refuse_oversize(path, what, std::to_string(info.st_size), most);
    }
    // release() gives up the descriptor, so `walked` does not close it on return and the caller's
    // OpenFile is its one owner.
    return launcher::OpenFile(walked.file.release());
}

std::string read_input(const launcher::OpenFile& file, const std::string& path, const std::string& what,
                       std::size_t most) {
    // One byte past the limit is enough to tell a full file from an oversized one: with 65536, up
    // to 65537 bytes are read and a size of 65537 is refused. `most` must be below SIZE_MAX, or
    // the sum wraps to 0.
    std::string content = read_input_file(file, path, what, most + 1);
    if (content.size() > most) refuse_oversize(path, what, "", most);
    return content;
}

}  // namespace launcher_bundle
