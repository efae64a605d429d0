#pragma once

#include <string>
#include <string_view>

#include "launcher_check/arguments.hpp"

namespace launcher_check {

// The launcher path to model and how it was chosen, in words.
struct Subject {
    std::string launcher_path;
    std::string note;
};

// The launcher path modelled for a bundle directory: its Contents/MacOS/ and,
// as a stand-in for the executable's own name, the bundle's name without
// ".app" ("launcher" when that leaves nothing). Only the directory part
// decides the resources directory, so any name gives the same answer.
std::string bundle_launcher_path(std::string_view bundle_dir);
std::string bundle_note(std::string_view launcher_path);

// Looks at the argument on disk (directory or not) unless --as-launcher was
// given. Refuses (CheckFailure, bad usage) when there is nothing to examine.
Subject choose_subject(const Request& request);

}  // namespace launcher_check
