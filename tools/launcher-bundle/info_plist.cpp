/*
 * Renders an Info.plist from a line-based template and reads single strings back out of an XML
 * plist. Rendering settles first which lines stand, by the marker at the start of each, and then
 * fills the value markers over the whole text; escaped values hold no "@", so no pass mistakes one
 * for a marker. Reading is one forward scan that keeps a stack of open elements. Nothing is shared
 * between calls.
 */
#include "launcher_bundle/info_plist.hpp"

#include <algorithm>
#include <optional>

#include "text/affixes.hpp"

namespace launcher_bundle {
namespace {

using text::starts_with;

constexpr std::string_view kEachArch = "@EACH_ARCH@";
constexpr std::string_view kExtra = "@EXTRA@";

void replace_all(std::string& text, std::string_view marker, std::string_view value) {
    // The search resumes behind the inserted value, so a value that held the marker itself would
    // not be expanded again without end.
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

// Apple silicon first when the launcher has it; never an architecture it
// does not have, which the system would try first and fail to start.
std::vector<std::string> arm64_first(const std::vector<std::string>& architectures) {
    std::vector<std::string> ordered;
    if (std::find(architectures.begin(), architectures.end(), "arm64") != architectures.end())
        ordered.push_back("arm64");
    for (const std::string& arch : architectures) {
        // Also drops duplicates: x86_64, arm64, x86_64 gives arm64, x86_64.
        if (std::find(ordered.begin(), ordered.end(), arch) == ordered.end()) ordered.push_back(arch);
    }
    return ordered;
}

// The name of the element in the tag text `tag` (between "<" and ">").
std::string_view tag_name(std::string_view tag) {
    // "/dict" gives "dict", "true/" gives "true", and a tag with attributes gives only what stands
    // before the first blank.
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    const std::size_t end = tag.find_first_of(" \t\r\n/");
    return tag.substr(0, end == std::string_view::npos ? tag.size() : end);
}

}  // namespace

std::string xml_escape(std::string_view value) {
    std::string out;
    // One pass into a new string, so the "&" of a reference just added is not escaped again.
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
        // The line keeps its line feed; a last line without one runs to the end of the template.
        const std::size_t length = end == std::string_view::npos ? rest.size() : end + 1;
        std::string_view line = rest.substr(0, length);
        rest.remove_prefix(length);
        // The line of an optional key, kept only when its value is given.
        const std::pair<std::string_view, bool> optional_lines[] = {
            {"@IF_ICON@", !fields.icon_file.empty()},
            {"@IF_COPYRIGHT@", !fields.copyright.empty()},
            {"@IF_CATEGORY@", !fields.category.empty()},
            {"@IF_ARCH@", !fields.architectures.empty()}};
        bool optional = false;
        for (const auto& [marker, kept] : optional_lines) {
            if (!starts_with(line, marker)) continue;
            optional = true;
            // What follows the marker is added as it stands: a line marker there, such as the one
            // for each architecture, is not acted on, only value markers are filled later.
            if (kept) plist += line.substr(marker.size());
        }
        if (optional) continue;
        if (starts_with(line, kExtra)) {
            // Replaces the whole line, its line feed included, and is not escaped, since it is
            // markup already; the later passes run over it too, so it must hold no "@" marker.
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
    // Cannot match inside the bundle version's marker, where "_" and not "@" stands before
    // VERSION.
    replace_all(plist, "@VERSION@", xml_escape(fields.version));
    replace_all(plist, "@ICON_FILE@", xml_escape(fields.icon_file));
    return plist;
}

std::optional<std::string> bundle_identifier_of(std::string_view info_plist) {
    return top_string_of(info_plist, "CFBundleIdentifier");
}

std::optional<std::string> top_string_of(std::string_view info_plist, std::string_view key) {
    std::vector<std::string_view> open;  // the elements around the text read so far
    bool identifier_key = false;         // the last key of the top dictionary is `key`
    std::size_t at = 0;
    while ((at = info_plist.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = info_plist.substr(at);
        // Comments come before other tags because they may hold ">" or whole elements; the search
        // starts past the four opening bytes, so their dashes cannot close the comment.
        if (starts_with(rest, "<!--")) {
            const std::size_t end = info_plist.find("-->", at + 4);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        const std::size_t close = info_plist.find('>', at);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view tag = info_plist.substr(at + 1, close - at - 1);
        const std::size_t text_start = close + 1;
        at = text_start;
        if (tag.empty() || tag.front() == '?' || tag.front() == '!') continue;
        const std::string_view name = tag_name(tag);
        // Taken before this tag changes the stack: true only for direct children of the top
        // dictionary.
        const bool in_top_dict = open.size() == 2 && open[0] == "plist" && open[1] == "dict";
        if (tag.front() == '/') {
            if (open.empty() || open.back() != name) return std::nullopt;
            open.pop_back();
            continue;
        }
        // The tag is not empty here. An empty element has no closing tag to pop it, so it is never
        // pushed.
        const bool empty_form = tag.back() == '/';
        if (in_top_dict && (name == "key" || name == "string") && !empty_form) {
            const std::size_t end = info_plist.find('<', text_start);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view text = info_plist.substr(text_start, end - text_start);
            // An empty string element gives "", not nullopt.
            if (name == "string" && identifier_key) return std::string(text);
            identifier_key = name == "key" && text == key;
        } else if (in_top_dict) {
            // Another value has answered the key, so a string after it is not taken for the key's.
            identifier_key = false;
        }
        if (!empty_form) open.push_back(name);
    }
    return std::nullopt;
}

}  // namespace launcher_bundle
