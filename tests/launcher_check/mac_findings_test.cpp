/*
 * Holds the checks of what surrounds a launcher's bundle on a Mac to their rules, from finding the
 * bundle's path to printing the results. Tables test the path rules, hand-filled Surroundings go
 * through surroundings_findings, and TempDir builds real directories for look_at_bundle to list.
 * The wire tests encode and decode the Findings from with_mac_findings, and the report tests print
 * the same ones as text and JSON. Lists are compared in order, so the order of findings and stray
 * files is part of what is tested. The tests share no state.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher_check/findings_wire.hpp"
#include "launcher_check/json_report.hpp"
#include "launcher_check/mac/bundle_listing.hpp"
#include "launcher_check/mac/surroundings.hpp"
#include "launcher_check/text_report.hpp"

namespace {

using namespace launcher_check;

// Keeps order and duplicates, so two stray files give "stray-bundle-file" twice and a comparison
// also checks the count.
std::vector<std::string> ids(const MacFindings& findings) {
    std::vector<std::string> out;
    for (const MacFinding& f : findings) out.push_back(f.id);
    return out;
}

// The rule works on the text of the path; no such directory needs to exist. The ending
// "/Contents/Resources/" must match with its case and its last slash, and ".." is not resolved.
// What stands before it is the bundle, and an empty string means there is none.
TEST(BundleOfResources, OnlyALauncherInContentsMacOSHasABundle) {
    const struct {
        const char* resources;
        const char* bundle;
    } rows[] = {
        {"/Applications/A.app/Contents/Resources/", "/Applications/A.app"},
        {"/a/b/Contents/Resources/", "/a/b"},  // no ".app" is needed
        {"/Contents/Resources/", ""},          // the bundle would be "/"
        {"/Applications/A.app/Contents/Resources", ""},
        {"/opt/prog/../Resources/", ""},
        {"/x/contents/resources/", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(bundle_of_resources(row.resources), row.bundle) << row.resources;
}

// Three things must hold: the path starts at /var/folders, with or without /private; one component
// is exactly "AppTranslocation"; and something lies below it. Each false row breaks one of them,
// such as the "X" added to the component or the /Users/u put in front.
TEST(IsTranslocated, TheSystemsTemporaryFolderWithAnAppTranslocationComponent) {
    const struct {
        const char* bundle;
        bool translocated;
    } rows[] = {
        {"/private/var/folders/xy/abc123/T/AppTranslocation/5F1C-99/d/A.app", true},
        {"/var/folders/xy/abc123/T/AppTranslocation/5F1C-99/d/A.app", true},
        {"/private/var/folders/xy/abc123/T/AppTranslocation", false},  // the mount's parent itself
        {"/private/var/folders/xy/T/AppTranslocationX/1/d/A.app", false},
        {"/Users/u/var/folders/T/AppTranslocation/1/d/A.app", false},
        {"/Applications/AppTranslocation/A.app", false},
        {"/private/var/folders/xy/abc123/T/A.app", false},
    };
    for (const auto& row : rows) EXPECT_EQ(is_translocated(row.bundle), row.translocated) << row.bundle;
}

// The name needs at least three characters: "._." passes with one after the prefix, while "._"
// alone does not.
TEST(IsAppleDouble, DotUnderscoreAndSomethingAfterIt) {
    EXPECT_TRUE(is_apple_double("._Info.plist"));
    EXPECT_TRUE(is_apple_double("._."));
    EXPECT_FALSE(is_apple_double("._"));
    EXPECT_FALSE(is_apple_double("_.Info.plist"));
    EXPECT_FALSE(is_apple_double(".Info.plist"));
}

// Each row fills a Surroundings by hand and states which ids come out, in which order, and which
// path each one blames.
TEST(SurroundingsFindings, EachFactGivesItsIdAndOnlyIt) {
    const std::string bundle = "/Applications/A.app";
    const std::string moved = "/private/var/folders/xy/abc/T/AppTranslocation/1/d/A.app";
    const struct {
        const char* what;
        std::string bundle;
        // Stands for quarantine_checked, which gates the quarantine finding only: the stray files
        // row has it false and still gets its findings.
        bool checked;
        bool quarantined;
        std::vector<std::string> stray;
        std::vector<std::string> ids;
        // Paths in full. A stray file is given relative to the bundle, so "README" becomes
        // "/Applications/A.app/README".
        std::vector<std::string> subjects;
    } rows[] = {
        {"clean", bundle, true, false, {}, {}, {}},
        {"no bundle: nothing to say", "", true, true, {"README"}, {}, {}},
        {"quarantined", bundle, true, true, {}, {"quarantined"}, {bundle}},
        // Where the attribute cannot be asked for, its absence says nothing.
        {"not checked", bundle, false, true, {}, {}, {}},
        {"translocated and quarantined",
         moved,
         true,
         true,
         {},
         {"quarantined", "translocated"},
         {moved, moved}},
        {"stray files",
         bundle,
         false,
         false,
         {"Contents/._Info.plist", "README"},
         {"stray-bundle-file", "stray-bundle-file"},
         {bundle + "/Contents/._Info.plist", bundle + "/README"}},
    };
    for (const auto& row : rows) {
        Surroundings s;
        s.bundle = row.bundle;
        s.quarantine_checked = row.checked;
        s.quarantined = row.quarantined;
        // Set in every row, even where quarantined is false. The flag must decide and not the
        // presence of a value, or the clean row would give a finding.
        s.quarantine = "0083;5f000000;Safari;";
        s.stray_files = row.stray;
        const MacFindings found = surroundings_findings(s);
        EXPECT_EQ(ids(found), row.ids) << row.what;
        // The ids alone would not show a finding that blames the wrong path, so the subjects are
        // compared on their own.
        std::vector<std::string> subjects;
        for (const MacFinding& f : found) subjects.push_back(f.subject);
        EXPECT_EQ(subjects, row.subjects) << row.what;
        for (const MacFinding& f : found) {
            EXPECT_FALSE(f.text.empty() || f.fix.empty()) << row.what << ": " << f.id;
            // Translocation is the one note among these ids; quarantine and stray files are
            // warnings.
            EXPECT_EQ(f.severity, f.id == "translocated" ? Severity::kNote : Severity::kWarning) << f.id;
        }
    }
}

// Looks for key pieces and not whole sentences, so the wording may change as long as the
// attribute's value and all three remedies stay.
TEST(SurroundingsFindings, QuarantineNamesTheAttributeAndItsRemedies) {
    Surroundings s;
    s.bundle = "/Applications/A.app";
    // Both flags are needed, since an attribute that was not checked gives no finding.
    s.quarantine_checked = s.quarantined = true;
    s.quarantine = "0083;5f000000;Safari;";
    // at() throws on an empty list, which fails the test instead of reading past the end.
    const MacFinding f = surroundings_findings(s).at(0);
    EXPECT_NE(f.text.find("\"0083;5f000000;Safari;\""), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("macOS 15"), std::string::npos) << f.text;
    EXPECT_NE(f.fix.find("xattr -dr com.apple.quarantine"), std::string::npos) << f.fix;
    EXPECT_NE(f.fix.find("Notarise"), std::string::npos) << f.fix;
    EXPECT_NE(f.fix.find("Installer package"), std::string::npos) << f.fix;
}

// The count goes into the last finding that is kept, not into an extra one. With a limit of N and
// N + 5 files there are exactly N findings, and the last adds that 5 more exist.
TEST(SurroundingsFindings, ManyStrayFilesAreCutAndTheLastSaysHowManyMore) {
    Surroundings s;
    s.bundle = "/A.app";
    for (std::size_t i = 0; i < kMostStrayFindings + 5; ++i) s.stray_files.push_back("f" + std::to_string(i));
    const MacFindings found = surroundings_findings(s);
    // Has to be an ASSERT, because back() and front() below need a list that is not empty.
    ASSERT_EQ(found.size(), kMostStrayFindings);
    EXPECT_NE(found.back().text.find("5 more such files"), std::string::npos) << found.back().text;
    EXPECT_EQ(found.front().text.find("more such files"), std::string::npos);
}

// A directory of the test's own, removed with what is in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/mac-findings-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // Makes one level only, so parents must be made first. A failed ASSERT in these helpers leaves
    // the helper but not the test, which goes on and is marked as failed.
    void dir(const std::string& name) const {
        ASSERT_EQ(::mkdir((path_ + "/" + name).c_str(), 0755), 0) << name;
    }
    void file(const std::string& name) const {
        // O_EXCL makes a name that is already there an error, so a test cannot create the same
        // file twice unnoticed.
        const int fd = ::open((path_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    // The target is stored as written and need not exist. A relative one is resolved from the
    // directory the link is in, not from the test's own.
    void link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(::symlink(target.c_str(), (path_ + "/" + name).c_str()), 0) << name;
    }

private:
    std::string path_;
};

// The bundle must be set before the call: look_at_bundle reads it from the same struct into which
// it puts its answers.
Surroundings listed(const std::string& bundle) {
    Surroundings s;
    s.bundle = bundle;
    look_at_bundle(s);
    return s;
}

// The same tree is listed twice, first with only what belongs in a bundle and then with additions.
// What the second listing reports is therefore due to the additions.
TEST(LookAtBundle, FindsFilesBesideContentsAndAppleDoubleFilesAnywhere) {
    TempDir t;
    t.dir("A.app");
    t.dir("A.app/Contents");
    t.dir("A.app/Contents/MacOS");
    t.dir("A.app/Contents/Resources");
    t.file("A.app/Contents/Info.plist");
    t.file("A.app/Contents/Resources/launcher-target");
    EXPECT_EQ(listed(t.path() + "/A.app").stray_files, std::vector<std::string>{}) << "a clean bundle";

    t.file("A.app/README");
    t.dir("A.app/.git");
    t.file("A.app/Contents/._Info.plist");
    t.file("A.app/Contents/Resources/._launcher-target");
    t.file("A.app/Contents/Resources/_.not-apple-double");
    const Surroundings s = listed(t.path() + "/A.app");
    // Sorted by bytes and not in the order of creation: "." comes before "C", and "C" before "R".
    // The directory .git counts as well as files do, and "_.not-apple-double" is left out because
    // its first two characters are swapped.
    EXPECT_EQ(s.stray_files, (std::vector<std::string>{".git", "Contents/._Info.plist",
                                                       "Contents/Resources/._launcher-target", "README"}));
    // Empty means that the listing reached its end, so the list above is complete.
    EXPECT_EQ(s.listing_stopped, "");
}

// If the Resources link were followed, "Contents/Resources/._hidden" would show up as a file of
// the bundle, though it lies elsewhere.
TEST(LookAtBundle, FollowsNoLinkInsideTheBundle) {
    TempDir t;
    t.dir("elsewhere");
    t.file("elsewhere/._hidden");
    t.dir("A.app");
    t.dir("A.app/Contents");
    t.link(t.path() + "/elsewhere", "A.app/Contents/Resources");
    t.link("../elsewhere/._hidden", "A.app/Contents/._link");
    // The link named "._link" is itself an AppleDouble name; what the link
    // to a directory leads to is not listed.
    EXPECT_EQ(listed(t.path() + "/A.app").stray_files, std::vector<std::string>{"Contents/._link"});
    // The bundle's own name may be a link.
    t.link(t.path() + "/A.app", "B.app");
    EXPECT_EQ(listed(t.path() + "/B.app").stray_files, std::vector<std::string>{"Contents/._link"});
}

TEST(LookAtBundle, StopsAtItsDepthAndSaysWhere) {
    TempDir t;
    std::string deep = "A.app/Contents";
    t.dir("A.app");
    t.dir(deep);
    // Two levels more than the limit, each made inside the one before. The "._x" at the bottom
    // would be reported if the listing went that far, so an empty list shows that it stopped.
    for (std::size_t i = 0; i < kMostListingDepth + 2; ++i) {
        deep += "/d";
        t.dir(deep);
    }
    t.file(deep + "/._x");
    const Surroundings s = listed(t.path() + "/A.app");
    EXPECT_EQ(s.stray_files, std::vector<std::string>{});
    EXPECT_NE(s.listing_stopped.find("deeper than " + std::to_string(kMostListingDepth)), std::string::npos)
        << s.listing_stopped;
}

TEST(LookAtBundle, AMissingBundleGivesNothing) {
    const Surroundings s = listed("/nonexistent/A.app");
    EXPECT_EQ(s.stray_files, std::vector<std::string>{});
    EXPECT_FALSE(s.quarantine_checked);
}

// Two findings that differ in severity, one with quotes in its text and one with a byte in its
// subject that is not valid UTF-8. The third version part is left alone, which lets the reports
// show how they treat it.
Findings with_mac_findings() {
    Findings f;
    f.launcher_path = "/A.app/Contents/MacOS/A";
    f.resources_dir = "/A.app/Contents/Resources/";
    f.host.checked = true;
    f.host.cpu = "arm64";
    f.host.rosetta = true;
    f.host.macos[0] = 15;
    f.host.macos[1] = 1;
    f.mac_findings.push_back(
        {"quarantined", Severity::kWarning, "/A.app", "Gatekeeper \"asks\"", "Notarise."});
    f.mac_findings.push_back({"translocated", Severity::kNote, "/A.\xff.app", "read-only", "Move it."});
    return f;
}

TEST(MacFindingsWire, RoundTripsAndRefusesEveryTruncationAndEveryForgery) {
    const Findings f = with_mac_findings();
    const std::string bytes = encode_findings(f);
    Findings back;
    ASSERT_TRUE(decode_findings(bytes, back));
    ASSERT_EQ(back.mac_findings.size(), 2u);
    EXPECT_EQ(back.mac_findings[1].subject, "/A.\xff.app");
    EXPECT_EQ(back.mac_findings[1].severity, Severity::kNote);
    EXPECT_EQ(back.mac_findings[0].fix, "Notarise.");
    EXPECT_EQ(back.host.cpu, "arm64");
    EXPECT_TRUE(back.host.checked && back.host.rosetta);
    EXPECT_EQ(back.host.macos[0], 15);
    EXPECT_EQ(back.host.macos[1], 1);
    // Encoding the decoded copy again covers the fields that are not compared one by one above.
    EXPECT_EQ(encode_findings(back), bytes);

    // Tries every shorter length, from no bytes to all but one, so each field in turn is the one
    // cut off.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        Findings partial;
        EXPECT_FALSE(decode_findings(bytes.substr(0, cut), partial)) << "cut at " << cut;
    }
    EXPECT_FALSE(decode_findings(bytes + '\0', back)) << "a byte left over";

    // The last finding's severity, and the count of findings, forged.
    Findings forged = f;
    forged.mac_findings.back().severity = static_cast<Severity>(3);
    EXPECT_FALSE(decode_findings(encode_findings(forged), back)) << "severity out of range";
    Findings none = f;
    none.mac_findings.clear();
    std::string counted = encode_findings(none);
    // With no findings the encoding ends in their count, eight bytes of zero. Changing the first
    // of them promises a finding for which no bytes follow.
    const std::size_t count_at = counted.size() - 8;
    counted[count_at] = '\x01';
    EXPECT_FALSE(decode_findings(counted, back)) << "a count beyond the bytes left";
    // Starts again from the good findings, so that the version part is the only thing wrong and
    // the severity forged before cannot be the reason for the refusal.
    forged = f;
    forged.host.macos[2] = 1001;
    EXPECT_FALSE(decode_findings(encode_findings(forged), back)) << "a version part out of range";
}

// Here every promised finding is really in the bytes, so only the bound can cause the refusal:
// 1025 is one too many and 1024 still decodes.
TEST(MacFindingsWire, ACountAboveTheBoundIsMalformedEvenWithTheBytesForIt) {
    Findings f;
    f.mac_findings.assign(1025, MacFinding{});
    Findings back;
    EXPECT_FALSE(decode_findings(encode_findings(f), back));
    f.mac_findings.resize(1024);
    EXPECT_TRUE(decode_findings(encode_findings(f), back));
    EXPECT_EQ(back.mac_findings.size(), 1024u);
}

// Text leaves the section out when there is nothing to say. JSON keeps its keys, with an empty
// list and nulls, so a program reading it finds the same shape each time.
TEST(MacFindingsReport, ASectionOnlyWhenThereAreFindings) {
    Findings clean;
    clean.resources_dir = "/A.app/Contents/Resources/";
    const std::string text = format_text(clean);
    EXPECT_EQ(text.find("beyond the launcher's rules"), std::string::npos) << text;
    const std::string json = format_json(clean);
    EXPECT_NE(json.find("\"mac_findings\":[]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"host\":{\"checked\":false,\"cpu\":null,\"rosetta\":null,\"macos\":null}"),
              std::string::npos)
        << json;

    const Findings f = with_mac_findings();
    const std::string report = format_text(f);
    const std::string expected =
        "\nWhat the Mac does beyond the launcher's rules (host: arm64, macOS 15.1, Rosetta installed):\n"
        "   warning quarantined: \"/A.app\"\n"
        "      Gatekeeper \"asks\"\n"
        "      To fix: Notarise.\n"
        "   note translocated: \"/A.\\xFF.app\"\n"
        "      read-only\n"
        "      To fix: Move it.\n";
    // Without this, a report shorter than expected would make the unsigned subtraction below wrap
    // round to a huge offset.
    ASSERT_GE(report.size(), expected.size());
    EXPECT_EQ(report.substr(report.size() - expected.size()), expected) << report;
    Findings without = f;
    without.mac_findings.clear();
    // The section is only added at the end: take it away and the rest equals, byte for byte, the
    // report without findings.
    EXPECT_EQ(report.substr(0, report.size() - expected.size()), format_text(without));

    const std::string with_json = format_json(f);
    // subject_hex gives two digits for each byte of the subject, 2f for the slash and 41 for the
    // A, so a path that is not valid text can still be read exactly.
    EXPECT_NE(
        with_json.find("\"mac_findings\":[{\"id\":\"quarantined\",\"severity\":\"warning\",\"subject\":"
                       "\"/A.app\",\"subject_hex\":\"2f412e617070\",\"text\":\"Gatekeeper \\\"asks\\\"\","
                       "\"fix\":\"Notarise.\"},"
                       "{\"id\":\"translocated\",\"severity\":\"note\""),
        std::string::npos)
        << with_json;
    // JSON writes all three version parts, "15.1.0", where the text report above drops the zero
    // and says "macOS 15.1".
    EXPECT_NE(
        with_json.find("\"host\":{\"checked\":true,\"cpu\":\"arm64\",\"rosetta\":true,\"macos\":\"15.1.0\"}"),
        std::string::npos)
        << with_json;
}

// Rosetta is mentioned for arm64 only. The last step changes nothing but the cpu, and the words
// about Rosetta appear.
TEST(HostText, SaysWhatWasCheckedOrThatNothingWas) {
    HostFacts host;
    EXPECT_EQ(host_text(host), "not checked on this system");
    host.checked = true;
    host.cpu = "x86_64";
    host.macos[0] = 14;
    host.macos[1] = 6;
    host.macos[2] = 1;
    EXPECT_EQ(host_text(host), "x86_64, macOS 14.6.1");
    host.cpu = "arm64";
    EXPECT_EQ(host_text(host), "arm64, macOS 14.6.1, Rosetta not installed");
}

}  // namespace
