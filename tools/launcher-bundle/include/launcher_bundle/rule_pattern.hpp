#pragma once

#include <string_view>

namespace launcher_bundle {

enum class PatternSearch { kFound, kNotFound, kUnreadable };

// Whether `pattern` matches somewhere in `text`, for the patterns of
// cmake/launcher-bundle/value_rules, read as CMake reads them there:
//   ^ and $ at the very start and end anchor the match;
//   ( ... ) groups; ?, * and + repeat the item before them, greedily;
//   [ ... ] a set of bytes, with ranges (a-z), [^ ...] its complement, a
//     "-" first or last taken as it stands, and \\ for a backslash;
//   . any byte; \ and a byte that byte itself; any other byte itself.
// Anything else (|, {, a lone ], a group or set left open) is kUnreadable,
// so that a rule this reader does not understand is never taken as passed.
// The text is read once, front to back, with the set of places in the
// pattern it can be at: no value, however long, deepens the stack, and the
// time grows with the value's length times the pattern's.
PatternSearch search_pattern(std::string_view pattern, std::string_view text);

}  // namespace launcher_bundle
