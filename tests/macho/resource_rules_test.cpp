// The seal's rules match paths as their regular expressions do: each rule's
// written-out match held to the POSIX extended expression CodeResources
// records for it, over paths at each rule's edges.
#include <regex.h>

#include <gtest/gtest.h>

#include <string>

#include "seal/resource_rules.hpp"

namespace {

// Checks hand-written path matchers against the C library's regex engine. No expected result is
// listed beside the paths: regexec works each one out from the rule's own pattern, so a new path
// needs only its line here. The helper tries every path on every rule of one set, and the test
// runs it for both sets. Near misses matter most: versionXplist tells an escaped dot from one that
// matches any character.
const char* const kPaths[] = {
    "Info.plist",
    "PkgInfo",
    "Info.plistx",
    "xInfo.plist",
    "version.plist",
    "versionXplist",
    "version.plists",
    "embedded.provisionprofile",
    "notes.txt",
    "Resources",
    "Resources/",
    "Resources/a",
    "Resources/.lproj/x",
    "Resources/en.lproj/a.strings",
    "Resources/en.lproj",
    "Resources/Base.lproj/Main.nib",
    "Resources/Base.lprojx/a",
    "Resources/en.lproj/locversion.plist",
    "Resources/en.lproj/locversionXplist",
    "Resources/en.lproj/locversion.plistx",
    "Resources/.lproj/locversion.plist",
    "Resources/x/en.lproj/y/z",
    "MacOS/Tool",
    "MacOSX/a",
    "Frameworks/A.framework/A",
    "Library/Spotlight/x",
    "Library/Other/x",
    "Plug-ins/p",
    "a.dSYM",
    "a.dSYM/Contents",
    "a.dSYMx",
    "x/b.dSYM",
    ".DS_Store",
    "Resources/.DS_Store",
    "Resources/x.DS_Store",
    "Resources/.DS_Store/x",
    "_CodeSignature/CodeResources",
    "",
};

void expect_rules_match_their_patterns(seal::RuleSet set) {
    for (std::size_t i = 0; i < set.count; ++i) {
        const seal::ResourceRule& rule = set.rules[i];
        regex_t compiled;
        // A pattern that does not compile must end the helper here, since regexec may not be given
        // an uncompiled regex_t.
        ASSERT_EQ(::regcomp(&compiled, rule.pattern, REG_EXTENDED | REG_NOSUB), 0) << rule.pattern;
        for (const char* path : kPaths) {
            const bool expected = ::regexec(&compiled, path, 0, nullptr, 0) == 0;
            // EXPECT, not ASSERT: one run lists each path that disagrees, and regfree is still
            // reached.
            EXPECT_EQ(rule.matches(path), expected) << rule.pattern << " on \"" << path << "\"";
        }
        ::regfree(&compiled);
    }
}

TEST(ResourceRules, MatchAsTheirPatternsDo) {
    expect_rules_match_their_patterns(seal::application_rules());
    expect_rules_match_their_patterns(seal::application_rules2());
}

}  // namespace
