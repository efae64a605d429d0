#pragma once

#include <optional>
#include <string>
#include <string_view>

// Paths taken apart as text, the way a person reads what they typed: nothing
// here asks the file system, so "a/.." stays two names.
namespace text {

// `path` without the slashes at its end; a path of slashes alone keeps one:
//   "/opt/p//" -> "/opt/p", "/" -> "/", "" -> "".
std::string without_final_slashes(std::string_view path);

// Everything before the last slash:
//   "/opt/p" -> "/opt", "/opt" -> "/", "p" -> ".", "a/b/" -> "a/b".
std::string parent_of(std::string_view path);

// Everything after the last slash:
//   "/opt/p" -> "p", "p" -> "p", "a/b/" -> "".
std::string base_name(std::string_view path);

// `dir` and `name` with one "/" between them unless `dir` already ends in one
// or is empty: ("/a", "b") -> "/a/b", ("/a/", "b") -> "/a/b", ("", "b") -> "b".
std::string join_path(std::string_view dir, std::string_view name);

// What ends the name of a bundle directory: "Korvane.app".
inline constexpr std::string_view kBundleSuffix = ".app";

// The name `name` of a bundle directory without kBundleSuffix; nullopt when
// it does not end in it, compared byte for byte:
//   "Korvane.app" -> "Korvane", ".app" -> "", "Korvane.APP" and "app" -> nullopt.
std::optional<std::string> bundle_stem(std::string_view name);

}  // namespace text
