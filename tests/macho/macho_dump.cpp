// The reader's facts of one file as JSON, for the tests that hold them to
// other readers' and for the benchmark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "macho/read.hpp"
#include "text/quote.hpp"

namespace {

std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Must be unsigned: where char is signed, a byte such as 0xc3 would be negative and be printed
    // as ffffffc3 instead of 00c3.
    for (unsigned char c : text) {
        // Tested first, because both characters are printable and would otherwise pass through the
        // last branch and end or garble the string.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // The escape takes six characters and a terminating zero, so eight bytes are enough
            // for any byte value.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The separator goes before each item but the first, so an empty list gives "[]" and no comma is
// left at the end.
std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

// These words are what the tests compare, so changing one changes the output format. The switch
// has no default, which lets a compiler warn when an enumerator is added; the return after it
// serves values outside the enum.
const char* kind_name(macho::Kind kind) {
    switch (kind) {
    case macho::Kind::kNotMachO: return "none";
    case macho::Kind::kThin: return "thin";
    case macho::Kind::kUniversal: return "fat";
    case macho::Kind::kUniversal64: return "fat64";
    }
    return "none";
}

const char* pages_name(macho::PageCheck check) {
    switch (check) {
    case macho::PageCheck::kNotChecked: return "not-checked";
    case macho::PageCheck::kMatch: return "match";
    case macho::PageCheck::kMismatch: return "mismatch";
    case macho::PageCheck::kBudgetSpent: return "budget-spent";
    }
    return "not-checked";
}

const char* slot_check_name(macho::SlotCheck check) {
    switch (check) {
    case macho::SlotCheck::kMatch: return "match";
    case macho::SlotCheck::kMismatch: return "mismatch";
    case macho::SlotCheck::kBlobMissing: return "blob-missing";
    case macho::SlotCheck::kUnbound: return "unbound";
    }
    return "match";
}

const char* cms_state_name(macho::CmsState state) {
    switch (state) {
    case macho::CmsState::kAbsent: return "absent";
    case macho::CmsState::kEmpty: return "empty";
    case macho::CmsState::kNotChecked: return "not-checked";
    case macho::CmsState::kVerified: return "verified";
    case macho::CmsState::kBroken: return "broken";
    }
    return "absent";
}

// Every code directory and the CMS, for the tests that hold them to an
// independent reader.
std::string directories_and_cms(const macho::Signature& g) {
    // The text starts with a comma because it continues the signature object that main has begun.
    // It closes the objects it opens itself, but leaves that one for main's format string to
    // close.
    std::string out = ", \"directories\": [";
    for (std::size_t i = 0; i < g.directories.size(); ++i) {
        const macho::CodeDirectory& d = g.directories[i];
        // An object keyed by slot number. JSON keys must be strings, so the number is put in
        // quotes.
        std::string slots = "{";
        for (std::size_t k = 0; k < d.blobs.size(); ++k)
            slots += std::string(k ? ", " : "") + "\"" + std::to_string(d.blobs[k].slot) + "\": \"" +
                     slot_check_name(d.blobs[k].check) + "\"";
        slots += "}";
        out += std::string(i ? ", " : "") + "{\"slot\": " + std::to_string(d.blob_slot) +
               ", \"hash_type\": " + std::to_string(d.hash_type) + ", \"flags\": " + std::to_string(d.flags) +
               ", \"runtime\": " + std::to_string(d.runtime) + ", \"team_id\": " + quoted(d.team_id) +
               ", \"identifier\": " + quoted(d.identifier) + ", \"cdhash\": \"" + text::hex_bytes(d.cdhash) +
               "\", \"pages\": \"" + pages_name(d.pages) +
               "\", \"first_bad_page\": " + std::to_string(d.first_bad_page) +
               ", \"bytes_verified\": " + std::to_string(d.bytes_verified) + ", \"special\": " + slots + "}";
    }
    const macho::Cms& c = g.cms;
    // Written for each signature, even one without a CMS. The state then says "absent" and the
    // other keys are still there.
    out += "], \"cms\": {\"state\": \"" + std::string(cms_state_name(c.state)) +
           "\", \"problem\": " + quoted(c.problem) + ", \"leaf\": " + quoted(c.leaf_name) +
           ", \"team\": " + quoted(c.team) +
           ", \"developer_id_application\": " + (c.developer_id_application ? "true" : "false") +
           ", \"issuer_found\": " + (c.leaf_issuer_found ? "true" : "false") +
           ", \"timestamp\": " + (c.secure_timestamp ? "true" : "false") +
           "}, \"entitlements\": " + quoted(g.entitlements);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // macho-dump FILE [MOST_BYTES SECONDS]: the check's budget, else its default.
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: macho-dump FILE [MOST_BYTES SECONDS]\n");
        return 2;
    }
    // Left as it is when only FILE is given, so the reader's own default limits apply.
    macho::Budget budget;
    if (argc == 4) {
        budget.most_bytes = std::strtoull(argv[2], nullptr, 10);
        // The deadline is a point on the monotonic clock, not a duration. With SECONDS 5 and a
        // clock at 20000 ms it becomes 25000, and the time taken to open the file counts too.
        budget.deadline_ms = macho::monotonic_ms() + 1000 * std::strtoll(argv[3], nullptr, 10);
    }
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, and O_NOFOLLOW
    // refuses a path whose last component is a symbolic link. The type is then checked on the
    // descriptor, so it is that of the file really opened.
    const int fd = ::open(argv[1], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::perror(argv[1]);
        return 1;
    }
    // The source works on this descriptor, so it must stay open until read_macho has returned.
    macho::DescriptorSource source(fd, static_cast<std::uint64_t>(st.st_size));
    const macho::Facts facts = macho::read_macho(source, budget);
    // A file that is not Mach-O is an answer and not an error: kind is "none" and the exit status
    // 0. The casts are needed because printf does not convert its arguments to fit %llu.
    std::printf(
        "{\"kind\": \"%s\", \"file_size\": %llu, \"script\": %s, \"elf\": %s, \"problems\": %s, \"slices\": [",
        kind_name(facts.kind), static_cast<unsigned long long>(facts.file_size),
        facts.script ? "true" : "false", facts.elf ? "true" : "false", list(facts.problems).c_str());
    for (std::size_t i = 0; i < facts.slices.size(); ++i) {
        const macho::Slice& s = facts.slices[i];
        const macho::Signature& g = s.signature;
        const macho::CodeDirectory& d = g.directory;
        std::string types = "[";
        for (std::size_t t = 0; t < g.blob_types.size(); ++t)
            types += (t ? ", " : "") + std::to_string(g.blob_types[t]);
        types += "]";
        // Arguments are matched to the format by position alone, so a new key needs its argument
        // at the same place. The temporary strings behind the c_str() calls live until the whole
        // call is done. The last %s takes the text of directories_and_cms, and the two braces
        // after it close the signature and the slice.
        std::printf(
            "%s{\"cpu\": %s, \"cpu_type\": %u, \"cpu_subtype\": %u, \"offset\": %llu, \"size\": %llu, \"pie\": %s, "
            "\"file_type\": %u, \"has_minos\": %s, \"minos_from_version_min\": %s, \"platform\": %u, "
            "\"minos\": %s, \"sdk\": %s, \"text\": [%llu, %llu], \"problems\": %s, \"signature\": {\"present\": %s, "
            "\"data_offset\": %u, \"data_size\": %u, \"blob_types\": %s, \"has_code_directory\": %s, "
            "\"version\": %u, \"flags\": %u, \"hash_type\": %u, \"hash_size\": %u, \"page_size\": %u, "
            "\"code_limit\": %llu, \"code_slots\": %u, \"exec_seg\": [%llu, %llu, %llu], \"identifier\": %s, "
            "\"pages\": \"%s\", \"first_bad_page\": %u, \"disagreements\": %s%s}}",
            i ? ", " : "", quoted(s.cpu).c_str(), s.cpu_type, s.cpu_subtype,
            static_cast<unsigned long long>(s.offset), static_cast<unsigned long long>(s.size),
            s.pie ? "true" : "false", s.file_type, s.has_minos ? "true" : "false",
            s.minos_from_version_min ? "true" : "false", s.platform,
            quoted(macho::version_text(s.minos)).c_str(), quoted(macho::version_text(s.sdk)).c_str(),
            static_cast<unsigned long long>(s.text_fileoff), static_cast<unsigned long long>(s.text_filesize),
            list(s.problems).c_str(), g.present ? "true" : "false", g.data_offset, g.data_size, types.c_str(),
            g.has_code_directory ? "true" : "false", d.version, d.flags, d.hash_type, d.hash_size,
            d.page_size, static_cast<unsigned long long>(d.code_limit), d.code_slots,
            static_cast<unsigned long long>(d.exec_seg_base),
            static_cast<unsigned long long>(d.exec_seg_limit),
            static_cast<unsigned long long>(d.exec_seg_flags), quoted(d.identifier).c_str(),
            pages_name(g.pages), g.first_bad_page, list(g.disagreements).c_str(),
            directories_and_cms(g).c_str());
    }
    // Closes the array and object begun before the loop, so the output is one JSON value on one
    // line.
    std::printf("]}\n");
    ::close(fd);
    return 0;
}
