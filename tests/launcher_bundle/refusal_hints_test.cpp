// Tables for the texts launcher-bundle builds for its refusals: the absolute
// path a relative program directory stands for, the bundle around a path
// inside it, and the message for a bundle this user may not write.
#include <gtest/gtest.h>

#include <string>

#include "launcher_bundle/refusal_hints.hpp"

namespace {

// An empty result means there is nothing to suggest: "~/p" needs a home and "opt" a current
// directory. Leading "./" parts go, together with extra slashes after them, but ".." stays,
// because folding it as text could name another directory where a symbolic link is involved. "~p"
// counts as an ordinary name, not as a home.
TEST(AbsoluteSuggestion, JoinsTheDirectoryItWasGivenIn) {
    const struct {
        const char* cwd;
        const char* home;
        const char* dir;
        const char* absolute;
    } cases[] = {
        {"/home/a", "", "opt/p", "/home/a/opt/p"},
        {"/home/a/", "", "opt/p", "/home/a/opt/p"},
        {"/home/a", "", "./opt/p", "/home/a/opt/p"},
        {"/home/a", "", "././opt", "/home/a/opt"},
        {"/home/a", "", ".//opt", "/home/a/opt"},
        {"/home/a", "", "./", "/home/a"},
        {"/home/a", "", ".", "/home/a"},
        {"/", "", ".", "/"},
        {"/", "", "opt", "/opt"},
        {"/home/a", "", "../b/p", "/home/a/../b/p"},
        {"/home/a", "", "opt/p/", "/home/a/opt/p/"},
        {"/tmp", "/home/a", "~/p", "/home/a/p"},
        {"/tmp", "", "~/p", ""},
        {"/tmp", "/home/a", "~p", "/tmp/~p"},
        {"", "", "opt", ""},
        {"", "/home/a", "~/p", "/home/a/p"},
    };
    for (const auto& c : cases) {
        // EXPECT lets the loop go on after a mismatch, so one run reports each failing row; the
        // streamed text tells which one it was.
        EXPECT_EQ(launcher_bundle::absolute_suggestion(c.cwd, c.home, c.dir), c.absolute)
            << c.cwd << " + " << c.dir;
    }
}

// A component counts when it has a name before ".app" and a slash after it. So "/A/K.app" alone
// gives nothing, as it is the bundle itself and not a path inside one, and of two nested bundles
// the outer one is given.
TEST(EnclosingBundle, IsThePathUpToTheFirstAppComponent) {
    const struct {
        const char* path;
        const char* bundle;
    } cases[] = {
        {"/A/K.app/Contents/MacOS/K", "/A/K.app"},
        {"K.app/Contents", "K.app"},
        {"/A/K.app/", "/A/K.app"},
        {"/A/K.app", ""},
        {"/A/.app/Contents", ""},
        {"/A/notes.application/x", ""},
        {"/Outer.app/Inner.app/Contents", "/Outer.app"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher_bundle::enclosing_bundle(c.path), c.bundle) << c.path;
    }
}

TEST(NotPermittedMessage, SaysWhoseBundleAndThatAnInstallerRunsAsRoot) {
    // The path arrives already quoted and the users already worded; the message takes them as they
    // are, so quoting is up to the caller.
    EXPECT_EQ(
        launcher_bundle::not_permitted_message("\"/Applications/K.app\"", "Permission denied",
                                               "the user root", "the user ann"),
        "cannot write launcher-target in \"/Applications/K.app\": Permission denied. The bundle belongs to "
        "the user root and this is the user ann: retarget it as its owner or as root (a package's "
        "post-install script runs as root).");
}

TEST(NoKorvaneMessage, SaysWhatIsMissingFirst) {
    // The three messages share this ending and differ only in the cause before it.
    const std::string force = ", or give --force to point the bundle there anyway.";
    // As the texts show, the first flag says that the directory exists and the second that korvane
    // is in it. With both true, what remains is a file this user may not execute.
    EXPECT_EQ(launcher_bundle::no_korvane_message("\"/opt/p\"", "\"/opt/p/korvane\"", false, false),
              "the program directory \"/opt/p\" does not exist: install the program first" + force);
    EXPECT_EQ(launcher_bundle::no_korvane_message("\"/opt/p\"", "\"/opt/p/korvane\"", true, false),
              "the program directory \"/opt/p\" holds no korvane: install the program first" + force);
    EXPECT_EQ(launcher_bundle::no_korvane_message("\"/opt/p\"", "\"/opt/p/korvane\"", true, true),
              "\"/opt/p/korvane\" is not executable for this user: make it executable (chmod 755)" + force);
}

}  // namespace
