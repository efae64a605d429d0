#include "seal/code_resources_write.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "seal/resource_rules.hpp"

namespace seal {
namespace {

// The rule of the highest weight in `set` that matches `path`; the first of
// equal weights; nullptr for none.
const ResourceRule* decide(RuleSet set, const std::string& path) {
    const ResourceRule* best = nullptr;
    for (std::size_t i = 0; i < set.count; ++i) {
        if (!set.rules[i].matches(path)) continue;
        if (best == nullptr || set.rules[i].weight > best->weight) best = &set.rules[i];
    }
    return best;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The XML of a property list as Apple's writer indents it: one tab a level.
class PlistText {
public:
    void open(const char* tag) { line(std::string("<") + tag + ">"), ++depth_; }
    void close(const char* tag) { --depth_, line(std::string("</") + tag + ">"); }
    void key(const std::string& name) { line("<key>" + escaped(name) + "</key>"); }
    void yes() { line("<true/>"); }
    void string(const std::string& value) { line("<string>" + escaped(value) + "</string>"); }
    void real(double value) { line("<real>" + std::to_string(static_cast<long long>(value)) + "</real>"); }
    void data(const std::string& bytes) {
        line("<data>");
        line(base64(bytes));
        line("</data>");
    }
    void empty_dict() { line("<dict/>"); }
    std::string text;

private:
    void line(const std::string& content) { text += std::string(depth_, '\t') + content + "\n"; }
    std::size_t depth_ = 0;
};

void write_rules(PlistText& out, RuleSet set) {
    std::map<std::string, const ResourceRule*> sorted;
    for (std::size_t i = 0; i < set.count; ++i) sorted[set.rules[i].pattern] = &set.rules[i];
    out.open("dict");
    for (const auto& [pattern, rule] : sorted) {
        out.key(pattern);
        if (rule->weight == 1 && !rule->omit && !rule->optional && !rule->nested) {
            out.yes();
            continue;
        }
        out.open("dict");
        if (rule->nested) out.key("nested"), out.yes();
        if (rule->omit) out.key("omit"), out.yes();
        if (rule->optional) out.key("optional"), out.yes();
        if (rule->weight != 1) out.key("weight"), out.real(rule->weight);
        out.close("dict");
    }
    out.close("dict");
}

bool is_macho(const std::string& content) {
    if (content.size() < 4) return false;
    const std::uint32_t be = (std::uint32_t{static_cast<unsigned char>(content[0])} << 24) |
                             (std::uint32_t{static_cast<unsigned char>(content[1])} << 16) |
                             (std::uint32_t{static_cast<unsigned char>(content[2])} << 8) |
                             std::uint32_t{static_cast<unsigned char>(content[3])};
    return be == 0xCAFEBABE || be == 0xCAFEBABF || be == 0xFEEDFACE || be == 0xFEEDFACF || be == 0xCEFAEDFE ||
           be == 0xCFFAEDFE;
}

struct Sealed {
    const ResourceEntry* entry;
    bool optional;
};

}  // namespace

std::string base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
    }
    const std::size_t left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
        if (left == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += left == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

ResourceSeal write_code_resources(const std::vector<ResourceEntry>& entries,
                                  const std::string& main_executable) {
    const RuleSet rules = application_rules();
    const RuleSet rules2 = application_rules2();
    std::map<std::string, Sealed> files, files2;
    for (const ResourceEntry& entry : entries) {
        const std::string& path = entry.path;
        if (path == main_executable || path == "CodeResources" || path.rfind("_CodeSignature/", 0) == 0)
            continue;
        if (const ResourceRule* rule = decide(rules2, path); rule != nullptr && !rule->omit) {
            if (rule->nested && (path.find('/') != std::string::npos || is_macho(entry.content)))
                return {"", "Contents/" + path +
                                " is nested code, which carries a signature of its own; "
                                "this seal makes none: sign the bundle on a Mac"};
            files2[path] = {&entry, rule->optional};
        }
        if (const ResourceRule* rule = decide(rules, path); rule != nullptr && !rule->omit)
            files[path] = {&entry, rule->optional};
    }
    PlistText out;
    out.text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    out.open("dict");
    out.key("files");
    if (files.empty())
        out.empty_dict();
    else {
        out.open("dict");
        for (const auto& [path, sealed] : files) {
            out.key(path);
            const std::string sha1 = digest::hash(digest::Kind::kSha1, sealed.entry->content);
            if (!sealed.optional) {
                out.data(sha1);
                continue;
            }
            out.open("dict");
            out.key("hash"), out.data(sha1);
            out.key("optional"), out.yes();
            out.close("dict");
        }
        out.close("dict");
    }
    out.key("files2");
    if (files2.empty())
        out.empty_dict();
    else {
        out.open("dict");
        for (const auto& [path, sealed] : files2) {
            out.key(path);
            out.open("dict");
            if (sealed.entry->symlink) {
                if (sealed.optional) out.key("optional"), out.yes();
                out.key("symlink"), out.string(sealed.entry->content);
            } else {
                out.key("hash2"), out.data(digest::hash(digest::Kind::kSha256, sealed.entry->content));
                if (sealed.optional) out.key("optional"), out.yes();
            }
            out.close("dict");
        }
        out.close("dict");
    }
    out.key("rules");
    write_rules(out, rules);
    out.key("rules2");
    write_rules(out, rules2);
    out.close("dict");
    out.text += "</plist>\n";
    return {std::move(out.text), ""};
}

}  // namespace seal
