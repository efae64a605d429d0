/*
 * Checks a fragment of property-list XML meant to stand beside a template's own keys, and hands it
 * back with two characters escaped. plist_extra cuts the input at "<" and ">" in one pass and
 * feeds each tag and each run of text, in order, to a Checker. The Checker keeps a stack of open
 * containers plus at most one open leaf, and answers each piece with an empty string or a message.
 * The first message ends the pass, and finish() then runs only if there was none, to catch input
 * that stops too early.
 */
#include "launcher_bundle/info_plist_extra.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "launcher_bundle/value_rules.hpp"
#include "text/control_byte.hpp"

namespace launcher_bundle {
namespace {

const std::vector<std::string_view> kElements = {"key",  "string", "integer", "real",  "date",
                                                 "data", "true",   "false",   "array", "dict"};
const std::vector<std::string_view> kLeaves = {"key", "string", "integer", "real", "date", "data"};
// An empty key, integer, real or date is refused because it is missing here; <true/> and <false/>
// have no other accepted form.
const std::vector<std::string_view> kEmptyForms = {"true", "false", "string", "data", "array", "dict"};

bool among(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The keys the template writes itself: "<key>NAME</key>" anywhere in it.
std::vector<std::string> owned_keys_from(std::string_view info_plist_template) {
    std::vector<std::string> keys;
    for (std::size_t at = info_plist_template.find("<key>"); at != std::string_view::npos;
         at = info_plist_template.find("<key>", at + 1)) {
        const std::size_t end = info_plist_template.find("</key>", at);
        if (end == std::string_view::npos) break;
        // The 5 is the length of "<key>": in "<key>A</key>" the closing tag is at 6, so 6 - 0 - 5
        // = 1 character, "A", is taken.
        keys.emplace_back(info_plist_template.substr(at + 5, end - at - 5));
    }
    return keys;
}

bool all_of_class(std::string_view text, bool (*in_class)(char)) {
    return !text.empty() && std::all_of(text.begin(), text.end(), in_class);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether an "&" in `text` begins anything but &amp; &lt; &gt; &quot; &apos;
// &#N; &#xH;.
bool has_bad_reference(std::string_view text) {
    for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        const std::size_t end = text.find(';', at);
        if (end == std::string_view::npos) return true;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        const bool named = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
        const bool decimal = name.size() > 1 && name[0] == '#' && all_of_class(name.substr(1), is_digit);
        // Only a small x is taken: "&#x41;" passes, "&#X41;" counts as a bad reference.
        const bool hex =
            name.size() > 2 && name.substr(0, 2) == "#x" && all_of_class(name.substr(2), is_hex_digit);
        if (!named && !decimal && !hex) return true;
    }
    return false;
}

// Whether a character reference's digits name a character that XML allows
// (tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF): a reader
// stops at &#0; or &#xFFFE; as it would at the raw byte.
bool names_xml_char(std::string_view digits, unsigned base) {
    unsigned long code = 0;
    for (char c : digits) {
        // The digits must have been checked already. Setting bit 0x20 folds capitals to small
        // letters, so 'F' becomes 'f' and gives 5 + 10 = 15.
        const unsigned digit = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        code = code * base + digit;
        // Leaving inside the loop keeps a long run of digits from overflowing: code is at most
        // 0x10FFFF before each multiplication.
        if (code > 0x10FFFF) return false;
    }
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
}

// Whether a character reference in `text` (all of them well formed, as
// has_bad_reference says) names a character XML does not allow.
bool has_disallowed_character_reference(std::string_view text) {
    for (std::size_t at = text.find("&#"); at != std::string_view::npos; at = text.find("&#", at + 1)) {
        // Without the earlier has_bad_reference pass, the ";" might be absent or the name empty,
        // and front() would be undefined. For "&#x41;" at 0 the ";" is at 5, so 5 - 0 - 2 = 3
        // characters, "x41", remain.
        const std::string_view name = text.substr(at + 2, text.find(';', at) - at - 2);
        const bool hex = name.front() == 'x';
        if (!names_xml_char(hex ? name.substr(1) : name, hex ? 16 : 10)) return true;
    }
    return false;
}

struct Container {
    std::string kind;                 // "" for the file's top, "dict" or "array"
    // Arrays are pushed with true as well, but nothing reads the flag for them.
    bool want_key;                    // a dictionary (or the top) waiting for its next key
    std::set<std::string> keys = {};  // the keys a dictionary (or the top) has so far
};

class Checker {
public:
    Checker(std::string_view info_plist_template) : owned_(owned_keys_from(info_plist_template)) {
        // This bottom entry stands for the top of the file. A closing tag that meets it is refused
        // rather than popping it, so stack_.back() is valid throughout.
        stack_.push_back({"", true});
    }

    // "" when `tag` (the text between "<" and ">") fits where it stands.
    std::string take_tag(std::string_view tag) {
        std::string_view name = tag;
        const bool closing = !name.empty() && name.front() == '/';
        const bool empty_form = !closing && !name.empty() && name.back() == '/';
        if (closing) name.remove_prefix(1);
        if (empty_form) name.remove_suffix(1);
        // The whole tag text must equal a known name, so attributes, inner spaces ("<true />"),
        // comments and CDATA sections are all refused here.
        if (!among(kElements, name)) return "<" + std::string(tag) + "> is not an element of a property list";
        // Inside a leaf the one tag accepted is that leaf's own closing tag; end_leaf then judges
        // the collected text.
        if (!leaf_.empty()) {
            if (!closing || name != leaf_) return "<" + leaf_ + "> holds an element";
            return end_leaf();
        }
        Container& top = stack_.back();
        if (closing) {
            if (top.kind.empty()) return "</" + std::string(name) + "> closes nothing";
            if (top.kind != name) return "</" + std::string(name) + "> closes <" + top.kind + ">";
            if (top.kind == "dict" && !top.want_key) return "<key> without a value after it";
            // From here `top` dangles. value_done looks at the new back of the stack, because the
            // closed container is itself a value of its parent.
            stack_.pop_back();
            return value_done();
        }
        if (empty_form && !among(kEmptyForms, name))
            return "<" + std::string(tag) + "> is not an element of a property list";
        if ((name == "true" || name == "false") && !empty_form)
            return "<" + std::string(name) + "> must be written <" + std::string(name) + "/>";
        // The file's top follows the same key-then-value rule as a dictionary.
        const bool keyed = top.kind != "array";
        if (name == "key") {
            if (!keyed || !top.want_key) return "<key> where a value belongs";
            leaf_ = "key";
            text_.clear();
            return "";
        }
        if (keyed && top.want_key) return "<" + std::string(name) + "> without a <key> before it";
        if (empty_form) return value_done();
        if (among(kLeaves, name)) {
            leaf_ = std::string(name);
            text_.clear();
            return "";
        }
        // A new dictionary starts out waiting for a key, which also lets it close at once. The
        // push may move the stack's entries, so `top` must not be used after it.
        stack_.push_back({std::string(name), true});
        return "";
    }

    std::string take_text(std::string_view text) {
        // Between elements only white space may stand; inside a leaf white space is kept as part
        // of its text.
        if (leaf_.empty()) {
            if (!is_blank(text)) return "text outside a value: \"" + std::string(text) + "\"";
            return "";
        }
        text_ += text;
        return "";
    }

    std::string finish() const {
        if (!leaf_.empty()) return "it ends inside <" + leaf_ + ">";
        if (stack_.size() > 1) return "it ends inside <" + stack_.back().kind + ">";
        // Only the top entry is left at this point. "<key>A</key>" with nothing after it ends
        // here, since end_leaf cleared the flag and no value set it again.
        if (!stack_.back().want_key) return "<key> without a value after it";
        return "";
    }

private:
    std::string end_leaf() {
        // Copied first, because clearing leaf_ is what marks the leaf as closed.
        const std::string leaf = leaf_;
        leaf_.clear();
        // This must come before the next check, which relies on well-formed references.
        if (has_bad_reference(text_)) {
            return "a reference other than &amp; &lt; &gt; &quot; &apos; &#N; &#xH; in \"" + text_ + "\"";
        }
        if (has_disallowed_character_reference(text_))
            return "a reference to a character that XML does not allow in \"" + text_ + "\"";
        // XML's one sequence of text that no reader takes as it stands.
        if (text_.find("]]>") != std::string::npos) return "\"]]>\" in \"" + text_ + "\"";
        if (leaf != "key") return value_done();
        // Keys are compared as written. "&#65;" would read as "A" yet differ from it as a string,
        // and so slip past both the owned-key and the duplicate check.
        if (text_.find('&') != std::string::npos)
            return "the key \"" + text_ + "\" is written with a reference";
        // Only the outermost level shares its keys with the template; a nested dictionary may use
        // the same names.
        if (stack_.size() == 1 && among_owned(text_))
            return "it sets " + text_ + ", which the bundle's own values set";
        // A reader keeps one of two equal keys, whichever it likes, in any
        // dictionary.
        if (!stack_.back().keys.insert(text_).second) return "it gives the key " + text_ + " twice";
        stack_.back().want_key = false;
        return "";
    }

    std::string value_done() {
        if (stack_.back().kind != "array") stack_.back().want_key = true;
        return "";
    }

    bool among_owned(const std::string& key) const {
        return std::find(owned_.begin(), owned_.end(), key) != owned_.end();
    }

    std::vector<std::string> owned_;
    std::vector<Container> stack_;
    std::string leaf_;  // the open key, string, ... element, or ""
    std::string text_;  // the text of the open leaf so far
};

// A control byte other than the three XML takes as white space.
bool has_forbidden_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return text::is_control_byte(c) && c != '\t' && c != '\n' && c != '\r';
    });
}

}  // namespace

// An empty result has two meanings: with `problem` set the input was refused, with `problem` empty
// it was merely blank.
std::string plist_extra(std::string_view file, std::string_view info_plist_template, std::string& problem) {
    problem.clear();
    if (!is_utf8(file))
        problem = "it is not UTF-8";
    else if (has_forbidden_control(file))
        problem = "it holds a control character other than tab and line end";
    if (!problem.empty()) return "";

    Checker checker(info_plist_template);
    std::string out;
    std::string_view rest = file;
    while (!rest.empty() && problem.empty()) {
        if (rest.front() == '<') {
            const std::size_t end = rest.find('>');
            if (end == std::string_view::npos) {
                problem = "a \"<\" is not closed by \">\"";
                break;
            }
            problem = checker.take_tag(rest.substr(1, end - 1));
            out += rest.substr(0, end + 1);
            rest.remove_prefix(end + 1);
        } else {
            // With no further "<", find gives npos and min turns that into the rest's length. The
            // run is never empty here, so the loop always advances.
            const std::size_t end = std::min(rest.find('<'), rest.size());
            const std::string_view text = rest.substr(0, end);
            // The checker sees the text before escaping; otherwise a key holding "$" would be
            // refused for the "&" of its replacement.
            problem = checker.take_text(text);
            for (char c : text) {
                // An XML reader turns the references back into "$" and "@", so values keep their
                // meaning while the output holds neither character raw. Accepted tags cannot
                // contain them.
                if (c == '$')
                    out += "&#36;";
                else if (c == '@')
                    out += "&#64;";
                else
                    out += c;
            }
            rest.remove_prefix(end);
        }
    }
    if (problem.empty()) problem = checker.finish();
    // Whatever was gathered before a refusal is dropped here. The blank test also covers an empty
    // `out`, on which back() below would be undefined.
    if (!problem.empty() || is_blank(out)) return "";
    if (out.back() != '\n') out += '\n';
    return out;
}

}  // namespace launcher_bundle
