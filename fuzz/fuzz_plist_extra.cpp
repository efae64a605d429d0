// plist_extra over arbitrary files, with the shipped Info.plist template.
// A refusal gives "" and a reason, never part of the file. What it accepts
// is the file itself with "$" and "@" as references and a final line feed,
// and the Info.plist made with it (every optional key present, so that an
// extra key the template sets shows as a duplicate) is well-formed XML as a
// reader of its own takes it: known elements properly nested, text only in
// leaves, legal characters and references, no "]]>" in text, a value after
// each key, and no key twice in the top dictionary.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/info_plist_extra.hpp"

namespace {

using launcher_bundle::BundleFields;
using launcher_bundle::plist_extra;
using launcher_bundle::render_info_plist;

std::string read_template() {
    std::ifstream file(LAUNCHER_INFO_PLIST_TEMPLATE, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::string& kTemplate = *new std::string(read_template());

const std::set<std::string_view> kLeaves = {"key", "string", "integer", "real", "date", "data"};
const std::set<std::string_view> kContainers = {"dict", "array"};
const std::set<std::string_view> kEmpties = {"true", "false", "string", "data", "array", "dict"};

// XML 1.0's Char production.
bool is_xml_char(unsigned long cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The text of a leaf with its references replaced, or false where a reader
// would stop: a bare "&", an unknown entity, a character reference to no
// legal character, "]]>", a raw control byte.
bool decode_text(std::string_view text, std::string& out) {
    if (text.find("]]>") != std::string_view::npos) return false;
    for (std::size_t at = 0; at < text.size();) {
        const auto b = static_cast<unsigned char>(text[at]);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
        if (text[at] == '<') return false;
        if (text[at] != '&') {
            out += text[at++];
            continue;
        }
        const std::size_t end = text.find(';', at);
        if (end == std::string_view::npos) return false;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        at = end + 1;
        if (name == "amp") {
            out += '&';
        } else if (name == "lt") {
            out += '<';
        } else if (name == "gt") {
            out += '>';
        } else if (name == "quot") {
            out += '"';
        } else if (name == "apos") {
            out += '\'';
        } else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            // XML takes any number of leading zeros; past them, no code
            // point has more than 8 digits.
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            if (digits.size() > 8) return false;
            unsigned long cp = 0;
            for (char c : digits) {
                int d = -1;
                if (c >= '0' && c <= '9') d = c - '0';
                if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                if (d < 0) return false;
                cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(d);
            }
            if (!is_xml_char(cp)) return false;
            out += "&#" + std::to_string(cp) + ";";  // a code point, kept as a mark
        } else {
            return false;
        }
    }
    return true;
}

struct Open {
    std::string name;
    bool want_key = true;        // a dict waiting for its next key
    std::set<std::string> keys;  // the keys it has, decoded
};

// Whether `plist`, from its <plist> element on, is a well-formed property
// list with no key twice in any dictionary.
bool well_formed_plist(std::string_view plist) {
    const std::size_t start = plist.find("<plist version=\"1.0\">");
    if (start == std::string_view::npos) return false;
    std::string_view rest = plist.substr(start + 21);
    std::vector<Open> stack;
    std::string leaf;
    std::string leaf_text;
    bool top_done = false;
    auto value_added = [&]() {
        if (stack.empty()) {
            if (top_done) return false;
            top_done = true;
            return true;
        }
        Open& top = stack.back();
        if (top.name == "dict") {
            if (top.want_key) return false;
            top.want_key = true;
        }
        return true;
    };
    while (!rest.empty()) {
        if (rest.front() != '<') {
            const std::size_t end = std::min(rest.find('<'), rest.size());
            const std::string_view text = rest.substr(0, end);
            rest.remove_prefix(end);
            if (leaf.empty()) {
                if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
            } else {
                leaf_text += text;
            }
            continue;
        }
        const std::size_t end = rest.find('>');
        if (end == std::string_view::npos) return false;
        std::string_view tag = rest.substr(1, end - 1);
        rest.remove_prefix(end + 1);
        if (tag == "/plist")
            return leaf.empty() && stack.empty() && top_done &&
                   rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
        const bool closing = !tag.empty() && tag.front() == '/';
        const bool empty = !closing && !tag.empty() && tag.back() == '/';
        if (closing) tag.remove_prefix(1);
        if (empty) tag.remove_suffix(1);
        const std::string name(tag);
        if (!leaf.empty()) {
            if (!closing || name != leaf) return false;
            std::string decoded;
            if (!decode_text(leaf_text, decoded)) return false;
            const std::string was = leaf;
            leaf.clear();
            if (was == "key") {
                if (stack.empty() || stack.back().name != "dict" || !stack.back().want_key) return false;
                if (!stack.back().keys.insert(decoded).second) return false;
                stack.back().want_key = false;
            } else if (!value_added()) {
                return false;
            }
            continue;
        }
        if (closing) {
            if (stack.empty() || stack.back().name != name) return false;
            if (name == "dict" && !stack.back().want_key) return false;
            stack.pop_back();
            if (!value_added()) return false;
            continue;
        }
        if (empty) {
            if (kEmpties.count(name) == 0 || !value_added()) return false;
            continue;
        }
        if (kLeaves.count(name) != 0) {
            leaf = name;
            leaf_text.clear();
        } else if (kContainers.count(name) != 0) {
            if (!stack.empty() && stack.back().name == "dict" && stack.back().want_key) return false;
            if (stack.empty() && top_done) return false;
            stack.push_back({name, true, {}});
        } else {
            return false;
        }
    }
    return false;
}

// The file as plist_extra must give it back when it is accepted.
std::string as_included(std::string_view file) {
    std::string out;
    for (char c : file) {
        if (c == '$')
            out += "&#36;";
        else if (c == '@')
            out += "&#64;";
        else
            out += c;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_REQUIRE(kTemplate.find("@EXTRA@") != std::string::npos);  // the template was found and read
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    std::string problem = "left from before";
    const std::string extra = plist_extra(file, kTemplate, problem);

    if (!problem.empty()) {
        FUZZ_REQUIRE(extra.empty());
        return 0;
    }
    const bool blank = file.find_first_not_of(" \t\r\n") == std::string_view::npos;
    FUZZ_REQUIRE(extra == (blank ? "" : as_included(file)));
    FUZZ_REQUIRE(extra.find_first_of("$@") == std::string::npos);

    BundleFields fields;
    fields.name = "Korvane";
    fields.identifier = "org.example.korvane";
    fields.version = "1.0";
    fields.bundle_version = "1";
    fields.copyright = "c";
    fields.category = "public.app-category.games";
    fields.icon_file = "k.icns";
    fields.architectures = {"arm64"};
    fields.extra = extra;
    FUZZ_REQUIRE(well_formed_plist(render_info_plist(kTemplate, fields)));
    return 0;
}
