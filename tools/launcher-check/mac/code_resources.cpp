#include "launcher_check/mac/code_resources.hpp"

#include <cstring>

namespace launcher_check {

namespace {

// A cursor over the property list's text that knows only what a seal holds:
// elements, their text, comments and the prolog.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool failed() const { return !problem_.empty(); }
    const std::string& problem() const { return problem_; }

    void fail(const std::string& why) {
        if (problem_.empty()) problem_ = why + " (at byte " + std::to_string(at_) + ")";
    }

    // The next tag's name ("dict", "/dict", "true/"), past whitespace,
    // comments, <?...?> and <!...>; empty at the end or on a fault.
    std::string next_tag() {
        while (!failed()) {
            while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
            if (at_ >= text_.size()) return "";
            if (text_[at_] != '<') {
                fail("text outside an element");
                return "";
            }
            if (text_.compare(at_, 4, "<!--") == 0) {
                skip_past("-->");
                continue;
            }
            if (text_.compare(at_, 2, "<?") == 0 || text_.compare(at_, 2, "<!") == 0) {
                skip_past(">");
                continue;
            }
            const std::size_t end = text_.find('>', at_);
            if (end == std::string_view::npos) {
                fail("a tag without its end");
                return "";
            }
            std::string_view tag = text_.substr(at_ + 1, end - at_ - 1);
            at_ = end + 1;
            // Attributes (<plist version="1.0">) are of no account here.
            const std::size_t space = tag.find_first_of(" \t\r\n");
            const bool empty = !tag.empty() && tag.back() == '/';
            std::string name(
                tag.substr(0, space == std::string_view::npos ? tag.size() - (empty ? 1 : 0) : space));
            if (empty && (name.empty() || name.back() != '/')) name += '/';
            return name;
        }
        return "";
    }

    // The text up to the closing tag of `name`.
    std::string_view text_until(const std::string& name) {
        const std::string close = "</" + name + ">";
        const std::size_t end = text_.find(close, at_);
        if (end == std::string_view::npos) {
            fail("<" + name + "> without its end");
            return {};
        }
        const std::string_view inner = text_.substr(at_, end - at_);
        at_ = end + close.size();
        return inner;
    }

private:
    void skip_past(const char* end) {
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) {
            fail("a comment or declaration without its end");
            return;
        }
        at_ = found + std::strlen(end);
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string problem_;
};

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        static const struct {
            const char* entity;
            char c;
        } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& e : kEntities) {
            if (text.compare(i, std::strlen(e.entity), e.entity) == 0) {
                out += e.c;
                i += std::strlen(e.entity) - 1;
                known = true;
                break;
            }
        }
        if (!known) out += '&';
    }
    return out;
}

// Passes over one value whose opening tag `tag` has been read.
void skip_value(Reader& r, const std::string& tag, int depth) {
    if (depth > kMostSealDepth) {
        r.fail("nested deeper than " + std::to_string(kMostSealDepth));
        return;
    }
    if (!tag.empty() && tag.back() == '/') return;  // <true/>, <dict/>
    if (tag == "dict" || tag == "array") {
        for (;;) {
            const std::string inner = r.next_tag();
            if (r.failed()) return;
            if (inner == "/" + tag) return;
            if (inner.empty()) {
                r.fail("<" + tag + "> without its end");
                return;
            }
            if (inner == "key") {
                r.text_until("key");
                continue;
            }
            skip_value(r, inner, depth + 1);
            if (r.failed()) return;
        }
    }
    r.text_until(tag);
}

// One entry of `files` or `files2`: <data> or a dictionary of hash, hash2.
void read_entry(Reader& r, const std::string& tag, bool second, SealedHash& into, int depth) {
    std::string bytes;
    if (tag == "data") {
        if (!decode_base64(r.text_until("data"), bytes)) return r.fail("a hash that is not base64");
        (second ? into.sha256 : into.sha1) = bytes;
        into.in_files2 = into.in_files2 || second;
        return;
    }
    if (tag != "dict") {
        skip_value(r, tag, depth);
        return;
    }
    into.in_files2 = into.in_files2 || second;
    for (;;) {
        const std::string inner = r.next_tag();
        if (r.failed() || inner == "/dict") return;
        if (inner != "key") {
            r.fail("a value without its key");
            return;
        }
        const std::string key = unescape(r.text_until("key"));
        const std::string value = r.next_tag();
        if (r.failed()) return;
        if ((key == "hash" || key == "hash2") && value == "data") {
            if (!decode_base64(r.text_until("data"), bytes)) return r.fail("a hash that is not base64");
            (key == "hash2" ? into.sha256 : into.sha1) = bytes;
        } else if (second && key == "symlink" && value == "string") {
            into.is_symlink = true;
            into.symlink = unescape(r.text_until("string"));
        } else if (second && key == "optional" && (value == "true/" || value == "false/")) {
            into.optional = value == "true/";
        } else {
            skip_value(r, value, depth + 1);
        }
        if (r.failed()) return;
    }
}

void read_files(Reader& r, bool second, SealRecord& record) {
    for (;;) {
        const std::string tag = r.next_tag();
        if (r.failed() || tag == "/dict") return;
        if (tag != "key") {
            r.fail("a value without its key");
            return;
        }
        const std::string name = unescape(r.text_until("key"));
        const std::string value = r.next_tag();
        if (r.failed()) return;
        read_entry(r, value, second, record.files[name], 3);
        if (r.failed()) return;
    }
}

}  // namespace

bool decode_base64(std::string_view text, std::string& bytes) {
    bytes.clear();
    std::uint32_t acc = 0;
    int bits = 0;
    int padding = 0;
    for (const char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=') {
            ++padding;
            continue;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        if (padding != 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return padding <= 2;
}

SealRecord parse_code_resources(std::string_view xml) {
    SealRecord record;
    if (xml.size() > kMostSealBytes) {
        record.problem = "it is larger than " + std::to_string(kMostSealBytes) + " bytes";
        return record;
    }
    Reader r(xml);
    if (r.next_tag() != "plist" || r.next_tag() != "dict") {
        record.problem = r.failed() ? r.problem() : "it is not an XML property list of a dictionary";
        return record;
    }
    for (;;) {
        const std::string tag = r.next_tag();
        if (r.failed() || tag == "/dict") break;
        if (tag != "key") {
            r.fail("a value without its key");
            break;
        }
        const std::string key = unescape(r.text_until("key"));
        const std::string value = r.next_tag();
        if (r.failed()) break;
        if ((key == "files" || key == "files2") && value == "dict")
            read_files(r, key == "files2", record);
        else
            skip_value(r, value, 2);
    }
    if (r.failed()) record.problem = r.problem();
    return record;
}

bool plist_top_string(std::string_view xml, std::string_view key, std::string& value) {
    if (xml.size() > kMostSealBytes) return false;
    Reader r(xml);
    if (r.next_tag() != "plist" || r.next_tag() != "dict") return false;
    for (;;) {
        const std::string tag = r.next_tag();
        if (r.failed() || tag != "key") return false;
        const std::string name = unescape(r.text_until("key"));
        const std::string next = r.next_tag();
        if (r.failed()) return false;
        if (name == key) {
            if (next != "string") return false;
            value = unescape(r.text_until("string"));
            return !r.failed();
        }
        skip_value(r, next, 2);
    }
}

}  // namespace launcher_check
