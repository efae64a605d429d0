#pragma once

#include <cctype>
#include <string>
#include <string_view>

// A table row's own words as its GoogleTest name: every byte other than a
// letter or digit becomes "_".
inline std::string row_name(std::string_view what) {
    std::string name(what);
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}
