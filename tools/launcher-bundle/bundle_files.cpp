/*
 * Turns strings into the contents a macOS application bundle needs, and reads architecture names
 * out of a Mach-O header, with no file access of its own. The property list is rendered in two
 * passes: the first walks the template line by line and drops, repeats or swaps lines by the
 * marker they start with, the second puts escaped values in for the markers left inside. The
 * architecture functions work on a comma-separated build constant and on the leading bytes of an
 * executable. No state is kept between calls.
 */
#include "launcher_bundle/bundle_files.hpp"

#include <cstdint>

#include <algorithm>

namespace launcher_bundle {
namespace {

constexpr std::string_view kEachArch = "@EACH_ARCH@";
constexpr std::string_view kExtra = "@EXTRA@";

// A text shorter than the prefix compares unequal, since substr stops at its end.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The search resumes after the inserted value, so a value that contains the marker is not expanded
// again. The marker must not be empty.
void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

bool is_alnum_or_dash(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Puts arm64 first even when the input lacks it, and drops duplicates: x86_64, arm64, x86_64 gives
// arm64, x86_64, and an empty list gives arm64 alone.
std::vector<std::string> arm64_first(const std::vector<std::string>& architectures) {
    std::vector<std::string> ordered{"arm64"};
    for (const std::string& arch : architectures) {
        if (std::find(ordered.begin(), ordered.end(), arch) == ordered.end()) ordered.push_back(arch);
    }
    return ordered;
}

}  // namespace

std::string xml_escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '$': out += "&#36;"; break;
        case '@': out += "&#64;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string render_info_plist(std::string_view info_plist_template, const BundleFields& fields) {
    std::string plist;
    std::string_view rest = info_plist_template;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // The newline belongs to the line, so a dropped line leaves no blank one behind; a last
        // line without a newline is taken whole.
        const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        std::string_view line = rest.substr(0, length);
        rest.remove_prefix(length);
        // The line of an optional key, kept only when its value is given.
        const std::pair<std::string_view, const std::string*> optional_lines[] = {
            {"@IF_ICON@", &fields.icon_file}, {"@IF_COPYRIGHT@", &fields.copyright},
            {"@IF_CATEGORY@", &fields.category}};
        bool optional = false;
        for (const auto& [marker, value] : optional_lines) {
            if (!starts_with(line, marker)) continue;
            optional = true;
            if (!value->empty()) plist += line.substr(marker.size());
        }
        if (optional) continue;
        if (starts_with(line, kExtra)) {
            // Goes in unescaped in place of the whole marker line, so it must already be
            // well-formed for its spot in the plist.
            plist += fields.extra;
        } else if (starts_with(line, kEachArch)) {
            for (const std::string& arch : arm64_first(fields.architectures)) {
                std::string copy(line.substr(kEachArch.size()));
                replace_all(copy, "@ARCH@", xml_escape(arch));
                plist += copy;
            }
        } else {
            plist += line;
        }
    }
    // Last, so that nothing a value holds is taken for a marker: the escape
    // leaves no "@" in it.
    replace_all(plist, "@BUNDLE_VERSION@", xml_escape(fields.bundle_version));
    replace_all(plist, "@COPYRIGHT@", xml_escape(fields.copyright));
    replace_all(plist, "@CATEGORY@", xml_escape(fields.category));
    replace_all(plist, "@NAME@", xml_escape(fields.name));
    replace_all(plist, "@IDENTIFIER@", xml_escape(fields.identifier));
    replace_all(plist, "@VERSION@", xml_escape(fields.version));
    replace_all(plist, "@ICON_FILE@", xml_escape(fields.icon_file));
    return plist;
}

// Works byte by byte: "My App" ends in My-App, and a two-byte UTF-8 letter becomes two dashes.
// Different names can therefore share an identifier.
std::string default_identifier(std::string_view name) {
    std::string identifier = "com.example.";
    for (char c : name) identifier += is_alnum_or_dash(c) ? c : '-';
    return identifier;
}

std::string launcher_target_content(std::string_view program_dir) {
    std::string content(program_dir);
    content += '\n';
    return content;
}

std::vector<std::string> built_architectures() {
    std::vector<std::string> list;
    std::string_view rest = kBuiltArchitectures;
    while (!rest.empty()) {
        const std::size_t end = rest.find(',');
        const std::string_view arch = rest.substr(0, end);
        if (!arch.empty()) list.emplace_back(arch);
        // Without this stop, npos + 1 would wrap to 0, remove nothing and loop forever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return list;
}

namespace {

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // The cast keeps a byte such as 0xCA from being sign-extended over the bits already gathered.
    // The caller must make sure that four bytes exist at the offset.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint32_t little_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

const char* cpu_name(std::uint32_t cpu_type) {
    switch (cpu_type) {
        case 0x0100000C: return "arm64";
        case 0x01000007: return "x86_64";
        default: return nullptr;
    }
}

}  // namespace

// Names come in file order, duplicates included, and unrecognised CPU types are left out. An empty
// result covers a short head, another format and a file with no recognised type alike.
std::vector<std::string> macho_architectures(std::string_view head) {
    constexpr std::uint32_t kFat = 0xCAFEBABE;
    constexpr std::uint32_t kFat64 = 0xCAFEBABF;
    constexpr std::uint32_t kThin64 = 0xFEEDFACF;
    std::vector<std::string> found;
    if (head.size() < 8) return found;
    const std::uint32_t magic = big_endian_32(head, 0);
    if (magic == kFat || magic == kFat64) {
        // The 64-bit table has wider offset and size fields, hence its longer entries.
        const std::size_t entry_size = magic == kFat ? 20 : 32;
        const std::uint32_t count = big_endian_32(head, 4);
        // The count comes from the file, so the bytes at hand bound the loop too: with 48 bytes
        // and 20-byte entries, the entries ending at 28 and 48 are read and a third is not,
        // whatever the count says.
        for (std::uint32_t i = 0; i < count && 8 + (i + 1) * entry_size <= head.size(); ++i) {
            if (const char* name = cpu_name(big_endian_32(head, 8 + i * entry_size))) found.emplace_back(name);
        }
    } else if (little_endian_32(head, 0) == kThin64) {
        if (const char* name = cpu_name(little_endian_32(head, 4))) found.emplace_back(name);
    }
    return found;
}

}  // namespace launcher_bundle
