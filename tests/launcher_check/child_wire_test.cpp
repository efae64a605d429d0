// The one wire between root's check and its children: what a subverted
// child could send is refused whole, and what an honest child sends, hostile
// bytes of the bundle's names included, comes through exactly.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher_check/findings_wire.hpp"
#include "launcher_check/owner_check.hpp"

namespace {

using namespace launcher_check;
using namespace std::string_literals;

// Findings as an honest child sends them: a hand-over, a check, a warning,
// a note and a Mac finding, the paths holding an escape sequence and 0xA0,
// which every report quotes.
Findings honest() {
    Findings f;
    // The byte 0xA0 alone is not valid UTF-8. Paths may hold it, since they name real files and
    // must arrive unchanged, while texts such as notes may not.
    const std::string bundle = "/Users/a/E\x1b[31m\xa0.app";
    f.launcher_path = bundle + "/Contents/MacOS/E";
    f.launcher_path_note = "A bundle directory: \"E\\x1B[31m\".";
    f.resources_dir = bundle + "/Contents/Resources/";
    f.start_directory = "/";
    f.dialog_runner = "/usr/bin/osascript";
    f.dialog_directory = "/";
    f.launcher_target = f.resources_dir + "launcher-target";
    f.launcher_target_passes = true;
    f.launcher_target_detail = "exists, a regular file.";
    Content& c = f.content.emplace();
    c.bytes_read = 12;
    c.blocks_read = 1;
    FirstLine& l = c.first_line.emplace();
    l.line = "/opt/p\x07";
    // The sizes tell the length of the whole line and value, of which the kept bytes may be a part
    // but never more; here they are equal.
    l.line_size = l.line.size();
    l.line_end = "\n";
    l.line_end_name = "LF";
    l.value = l.line;
    l.value_size = l.value.size();
    l.target_path = l.value + "/korvane";
    // Goes together with the verdict kHandOver set below: decode_findings refuses one without the
    // other unless the content is withheld.
    c.hand_over = HandOver{"/opt/p\x07", l.target_path, {l.target_path, l.target_path}};
    f.checks.push_back({"existence test on \"launcher-target\"", true, "exists"});
    f.warnings.push_back("The value holds control bytes inside it (shown escaped above).");
    f.notes.push_back("café: a note in UTF-8");
    f.outcome.verdict = Verdict::kHandOver;
    // Of these fields only the subject, a path, may hold a raw control byte; the id, the text and
    // the advice may not.
    f.mac_findings.push_back(
        {"stray-bundle-file", Severity::kWarning, bundle + "/st\x07ray", "A file.", "Move it."});
    return f;
}

TEST(ChildWire, AnHonestChildsFindingsComeThroughExactly) {
    Findings back;
    const std::string sent = encode_findings(honest());
    ASSERT_TRUE(decode_findings(sent, back));
    // Comparing the encodings covers all that is encoded at once. The subject and the working
    // directory are then compared directly, because a field that the encoder dropped would be
    // missing from both encodings.
    EXPECT_EQ(encode_findings(back), sent);
    EXPECT_EQ(back.mac_findings.at(0).subject, honest().mac_findings.at(0).subject);
    EXPECT_EQ(back.hand_over()->working_directory, "/opt/p\x07");
}

// A single departure from honest(), so that a refusal can be put down to it.
struct Tampering {
    const char* what;
    std::function<void(Findings&)> change;
};

TEST(ChildWire, ASubvertedChildsFindingsAreRefusedWhole) {
    // Written to a terminal, these sequences would set its title and clear its screen.
    const std::string escape = "\x1b]0;owned\x07\x1b[2J";
    // This is well-formed UTF-8 for U+009B, so checking the encoding is not enough: the character
    // itself must be refused. The literal is split because "2" would otherwise be read as part of
    // the hex escape.
    const std::string c1 =
        "\xc2\x9b"
        "2J";  // CSI as a C1 control
    // Three kinds of row: control characters or malformed UTF-8 in fields meant as text, lengths
    // and counts one past their bound, and fields that contradict each other. In the last kind, a
    // line_size of 1 cannot go with the seven bytes kept of "/opt/p" and BEL.
    const std::vector<Tampering> rows = {
        {"a warning holding ESC and BEL", [&](Findings& f) { f.warnings[0] += escape; }},
        {"a note holding a C1 control", [&](Findings& f) { f.notes[0] += c1; }},
        {"a note of malformed UTF-8", [&](Findings& f) { f.notes[0] += "\xa0"; }},
        {"a check's detail", [&](Findings& f) { f.checks[0].detail += escape; }},
        {"a check's name", [&](Findings& f) { f.checks[0].what += "\n"; }},
        {"the reason", [&](Findings& f) { f.outcome.reason = escape; }},
        {"the fix", [&](Findings& f) { f.outcome.fix = escape; }},
        {"the report line", [&](Findings& f) { f.outcome.report_line = escape; }},
        {"the failed step", [&](Findings& f) { f.outcome.failed_step = escape; }},
        {"the launcher path's note", [&](Findings& f) { f.launcher_path_note += escape; }},
        {"a resources note", [&](Findings& f) { f.resources_notes.push_back(escape); }},
        {"launcher-target's detail", [&](Findings& f) { f.launcher_target_detail += escape; }},
        {"why the content is withheld", [&](Findings& f) { f.withheld = escape; }},
        {"the line end's name", [&](Findings& f) { f.content->first_line->line_end_name = escape; }},
        {"a Mac finding's text", [&](Findings& f) { f.mac_findings[0].text += escape; }},
        {"a Mac finding's fix", [&](Findings& f) { f.mac_findings[0].fix += escape; }},
        {"a Mac finding's id", [&](Findings& f) { f.mac_findings[0].id += escape; }},
        {"the host's processor", [&](Findings& f) { f.host.cpu = escape; }},
        {"a path past its bound",
         [](Findings& f) { f.launcher_path.assign(wire::kMostFieldBytes + 1, 'a'); }},
        {"more warnings than any bundle gives",
         [](Findings& f) { f.warnings.assign(wire::kMostListItems + 1, "w"); }},
        {"more Mac findings than any bundle gives",
         [](Findings& f) { f.mac_findings.assign(wire::kMostMacFindings + 1, f.mac_findings[0]); }},
        {"a hand-over with another verdict", [](Findings& f) { f.outcome.verdict = Verdict::kDialog; }},
        {"a hand-over verdict with none shown, nothing withheld",
         [](Findings& f) { f.content->hand_over.reset(); }},
        {"a kept line longer than the line", [](Findings& f) { f.content->first_line->line_size = 1; }},
        {"a kept value longer than the value", [](Findings& f) { f.content->first_line->value_size = 1; }},
    };
    for (const Tampering& row : rows) {
        Findings f = honest();
        row.change(f);
        Findings back;
        // A mark that must survive: a refused message may not leave part of its findings in the
        // caller's object.
        back.notes.push_back("untouched");
        EXPECT_FALSE(decode_findings(encode_findings(f), back)) << row.what;
        EXPECT_EQ(back.notes, std::vector<std::string>{"untouched"}) << row.what;
    }
    // A withheld content keeps the verdict it decided.
    Findings withheld = honest();
    // The verdict is still kHandOver with no hand-over to show. The table refuses that when
    // nothing is withheld; here the stated reason makes it acceptable.
    withheld.content.reset();
    withheld.withheld = "this check runs as root, and so on.";
    Findings back;
    EXPECT_TRUE(decode_findings(encode_findings(withheld), back));
}

TEST(ChildWire, BytesCutOrAddedAreNoAnswer) {
    const std::string sent = encode_findings(honest());
    Findings back;
    // Samples every seventh length, starting with the empty message, instead of trying them all.
    for (std::size_t cut = 0; cut < sent.size(); cut += 7) {
        EXPECT_FALSE(decode_findings(sent.substr(0, cut), back)) << cut;
    }
    EXPECT_FALSE(decode_findings(sent + "x", back));
}

TEST(ChildWire, RecordsAreStepsThenOneAnswer) {
    struct Row {
        const char* what;
        std::string stream;
        bool taken;
    };
    const std::string answer = wire::record(wire::kAnswer, "A");
    // The oversized answer consists of a kind and an announced length with no body behind it, so
    // it has to be refused on the announcement, before any such amount is awaited. The rows with a
    // late step or a second answer show that the answer ends the stream.
    const std::vector<Row> rows = {
        {"steps, then the answer", wire::record(wire::kStep, "looking at \"x\"") + answer, true},
        {"a step holding BEL", wire::record(wire::kStep, "looking\x07"), false},
        {"a step holding ESC", wire::record(wire::kStep, "\x1b[2J"), false},
        {"a step past its bound", wire::record(wire::kStep, std::string(wire::kMostStepBytes + 1, 's')),
         false},
        {"an answer past its bound", std::string(1, wire::kAnswer) + "\x01\x00\x00\x00\x00\x00\x40\x00"s,
         false},
        {"a record of no known kind", wire::record('x', ""), false},
        {"out of memory, with bytes", wire::record(wire::kOutOfMemory, "m"), false},
        {"a step after the answer", answer + wire::record(wire::kStep, "late"), false},
        {"a second answer", answer + answer, false},
    };
    for (const Row& row : rows) {
        // A copy, as take_records removes what it has read; after an accepted stream the buffer
        // must be empty. Heard is new for each row too, because it remembers that an answer has
        // come.
        std::string buffer = row.stream;
        wire::Heard heard;
        EXPECT_EQ(wire::take_records(buffer, heard), row.taken) << row.what;
        if (row.taken) {
            EXPECT_TRUE(heard.answered && heard.answer == "A" && buffer.empty()) << row.what;
        }
    }
}

TEST(ChildWire, TheFirstChildsLook) {
    Look look;
    look.given.directory = true;
    look.whole = true;
    // Owners must be in strictly ascending order, so a set of owners has just one accepted form;
    // the first two rows below break this by order and by repetition.
    look.owners = {501, 65534};
    Look back;
    ASSERT_TRUE(decode_look(encode_look(look), back));
    EXPECT_EQ(back.owners, look.owners);
    EXPECT_TRUE(back.whole && back.given.directory);

    const std::vector<std::pair<const char*, std::function<void(Look&)>>> rows = {
        {"owners out of order",
         [](Look& l) {
             l.owners = {65534, 501};
         }},
        {"an owner twice",
         [](Look& l) {
             l.owners = {501, 501};
         }},
        {"Resources inside what is no directory",
         [](Look& l) {
             l.given.directory = false;
             l.given.resources = true;
         }},
        {"a directory that could not be looked at", [](Look& l) { l.given.error = 2; }},
        {"an errno out of range",
         [](Look& l) {
             // Cleared first, since an error beside a directory that was seen is already refused
             // by the row above, and the range of the errno would go untested.
             l.given.directory = false;
             l.given.error = 100000;
         }},
    };
    for (const auto& [what, change] : rows) {
        Look bad = look;
        change(bad);
        EXPECT_FALSE(decode_look(encode_look(bad), back)) << what;
    }
    EXPECT_FALSE(decode_look(encode_look(look) + "x", back));
}

// The owners listed are those besides root, so an empty list means root alone, but only if the
// look was whole. An incomplete look gives kNobody whatever it lists, as an owner may have been
// missed. The uid is 0 for kRoot and kNobody alike, so callers must go by the viewer and not by
// the uid.
TEST(ViewerRule, OneOwnerBesidesRootOrRootAloneElseNobody) {
    struct Row {
        const char* what;
        bool whole;
        std::vector<uid_t> owners;
        Viewer viewer;
        uid_t uid;
    };
    const std::vector<Row> rows = {
        {"one user's way", true, {501}, Viewer::kOwner, 501},
        {"root's alone", true, {}, Viewer::kRoot, 0},
        {"two users' way", true, {501, 502}, Viewer::kNobody, 0},
        {"one user's, not seen whole", false, {501}, Viewer::kNobody, 0},
        {"root's alone, not seen whole (a name vanished)", false, {}, Viewer::kNobody, 0},
    };
    for (const Row& row : rows) {
        Look look;
        look.whole = row.whole;
        look.owners = row.owners;
        const ViewerChoice chosen = choose_viewer(look);
        EXPECT_EQ(chosen.viewer, row.viewer) << row.what;
        EXPECT_EQ(chosen.uid, row.uid) << row.what;
        // Each choice must come with a reason, the ordinary ones included.
        EXPECT_FALSE(chosen.why.empty()) << row.what;
    }
}

}  // namespace
