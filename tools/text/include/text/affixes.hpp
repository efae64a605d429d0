#pragma once

#include <string_view>

namespace text {

// Whether `text` begins with `prefix`; every text begins with "".
inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Whether `text` ends with `suffix`; every text ends with "".
inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace text
