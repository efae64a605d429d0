"""One table of bundle values run against both routes: `launcher-bundle
create` and add_launcher_bundle. A refused row must be refused by both with
the same KEY and reason; an accepted row must give both the same bundle,
byte for byte, through a LANGUAGES NONE project using the installed kit, with
an Info.plist that plistlib reads to exactly the expected keys. A second
table does the same for INFO_PLIST_EXTRA files."""

import os
import re
import subprocess
import tempfile
import unittest
from ctest_environment import required

import bundle_checks as checks
from tool_harness import run_tool, tree_of

CMAKE = required("CMAKE_COMMAND")
PROGRAM_DIR = b"/opt/table prog"
OPTION = {
    "IDENTIFIER": "--identifier",
    "VERSION": "--version",
    "BUNDLE_VERSION": "--bundle-version",
    "COPYRIGHT": "--copyright",
    "CATEGORY": "--category",
    "ICON": "--icon",
    "INFO_PLIST_EXTRA": "--info-plist-extra",
}

LONGEST_ARGUMENT = 128 * 1024 - 1

# (row, NAME, {KEY: value}, None when accepted or the KEY and reason both must give)
VALUES = [
    ("plain", b"Korvane", {}, None),
    ("utf8 quote ampersand", "Tom's Korvane & Söhne".encode(), {}, None),
    ("blanks at sign percent", b"My App @2 100%", {}, None),
    (
        "every packager key",
        b"Packaged",
        {
            "IDENTIFIER": b"org.korvane.app-1",
            "VERSION": b"10.0",
            "BUNDLE_VERSION": b"42",
            "COPYRIGHT": "© 2026 Tom's & Co".encode(),
            "CATEGORY": b"public.app-category.developer-tools",
        },
        None,
    ),
    ("copyright with markers", b"Markers", {"COPYRIGHT": b"@NAME@ ${HOME} $x"}, None),
    ("icon", b"Iconic", {"ICON": b"korvane icon.icns"}, None),
    ("semicolon", b"Kor;vane", {}, ("NAME", "must be a file name without")),
    ("backslash", b"a\\b", {}, ("NAME", "must be a file name without")),
    ("hash", b"Kor#vane", {}, ("NAME", "must be a file name without")),
    ("angle", b"Kor<vane", {}, ("NAME", "must be a file name without")),
    ("double quote", b'Kor"vane', {}, ("NAME", "must be a file name without")),
    ("dollar", b"Kor$vane", {}, ("NAME", "must be a file name without")),
    ("not utf8", b"Kor\xffvane", {}, ("NAME", "must be UTF-8")),
    ("truncated utf8", b"Kor\xc3", {}, ("NAME", "must be UTF-8")),
    ("overlong utf8", b"Kor\xc0\xafvane", {}, ("NAME", "must be UTF-8")),
    ("surrogate", b"Kor\xed\xa0\x80", {}, ("NAME", "must be UTF-8")),
    ("overlong three-byte", b"Kor\xe0\x9f\xbf", {}, ("NAME", "must be UTF-8")),
    ("above the largest code point", b"Kor\xf4\x90\x80\x80", {}, ("NAME", "must be UTF-8")),
    ("last before the surrogates", b"Kor\xed\x9f\xbf", {}, None),
    ("largest code point", b"Kor\xf4\x8f\xbf\xbf", {}, None),
    ("tab", b"Kor\tvane", {}, ("NAME", "must not hold control characters")),
    ("delete", b"Kor\x7fvane", {}, ("NAME", "must not hold control characters")),
    ("dot", b".", {}, ("NAME", 'must not be "." or ".."')),
    ("dot dot", b"..", {}, ("NAME", 'must not be "." or ".."')),
    ("empty name", b"", {}, ("NAME", "is required")),
    ("one-part identifier", b"A", {"IDENTIFIER": b"korvane"}, ("IDENTIFIER", "must be reverse-DNS")),
    ("empty identifier part", b"A", {"IDENTIFIER": b"org..korvane"}, ("IDENTIFIER", "must be reverse-DNS")),
    ("blank in identifier", b"A", {"IDENTIFIER": b"org.korvane app"}, ("IDENTIFIER", "must be reverse-DNS")),
    ("empty identifier", b"A", {"IDENTIFIER": b""}, ("IDENTIFIER", "is required")),
    # As long as one argument of a command line can be on Linux (128 KiB with
    # its NUL); CMake's own expressions read a run of this length too.
    ("identifier as long as an argument", b"A", {"IDENTIFIER": b"a" * (LONGEST_ARGUMENT - 2) + b".b"}, None),
    (
        "identifier as long as an argument, ending in a dot",
        b"A",
        {"IDENTIFIER": b"a" * (LONGEST_ARGUMENT - 1) + b"."},
        ("IDENTIFIER", "must be reverse-DNS"),
    ),
    ("four-part version", b"A", {"VERSION": b"1.2.3.4"}, ("VERSION", "must be x, x.y or x.y.z")),
    ("suffixed version", b"A", {"VERSION": b"1.2-beta"}, ("VERSION", "must be x, x.y or x.y.z")),
    ("empty version", b"A", {"VERSION": b""}, ("VERSION", "is required")),
    (
        "lettered bundle version",
        b"A",
        {"BUNDLE_VERSION": b"42b"},
        ("BUNDLE_VERSION", "must be x, x.y or x.y.z"),
    ),
    (
        "category without prefix",
        b"A",
        {"CATEGORY": b"developer-tools"},
        ("CATEGORY", "must be public.app-category."),
    ),
    (
        "category in capitals",
        b"A",
        {"CATEGORY": b"public.app-category.Games"},
        ("CATEGORY", "must be public.app-category."),
    ),
    ("empty category", b"A", {"CATEGORY": b""}, ("CATEGORY", "is required")),
    ("copyright not utf8", b"A", {"COPYRIGHT": b"\xa9 2026"}, ("COPYRIGHT", "must be UTF-8")),
    (
        "copyright line break",
        b"A",
        {"COPYRIGHT": b"2026\nTom"},
        ("COPYRIGHT", "must not hold control characters"),
    ),
    (
        "icon named launcher-target",
        b"A",
        {"ICON": b"launcher-target"},
        ("ICON", "must not be called launcher-target"),
    ),
    ("icon with semicolon", b"A", {"ICON": b"a;b.icns"}, ("ICON", "file name must not hold")),
]

DOC_TYPES = b"""\t<key>CFBundleDocumentTypes</key>
\t<array>
\t\t<dict>
\t\t\t<key>CFBundleTypeName</key>
\t\t\t<string>Korvane $document @ 100% &amp; more</string>
\t\t\t<key>CFBundleTypeExtensions</key>
\t\t\t<array><string>kor</string><string/></array>
\t\t\t<key>LSHandlerRank</key>
\t\t\t<string>Owner</string>
\t\t</dict>
\t</array>
\t<key>KorvaneBuild</key>
\t<integer>7</integer>
\t<key>KorvaneBeta</key>
\t<false/>
\t<key>KorvaneData</key>
\t<data>AAEC</data>"""

# (row, file bytes, None when accepted or the reason both must give)
EXTRAS = [
    ("document types", DOC_TYPES, None),
    ("blanks only", b" \n\t\n", None),
    ("one pair without a final line feed", b"<key>KorvaneFlag</key><true/>", None),
    (
        "sets an owned key",
        b"<key>CFBundleExecutable</key><string>x</string>",
        "it sets CFBundleExecutable, which the bundle's own values set",
    ),
    (
        "sets an optional owned key",
        b"<key>NSHumanReadableCopyright</key><string>x</string>",
        "it sets NSHumanReadableCopyright, which the bundle's own values set",
    ),
    (
        "sets the key the launcher's architectures give",
        b"<key>LSArchitecturePriority</key><array><string>x86_64</string></array>",
        "it sets LSArchitecturePriority, which the bundle's own values set",
    ),
    ("key twice", b"<key>K</key><true/><key>K</key><false/>", "it gives the key K twice"),
    (
        "key twice in an inner dictionary",
        b"<key>D</key><dict><key>K</key><true/><key>K</key><false/></dict>",
        "it gives the key K twice",
    ),
    ("one key in two dictionaries", b"<key>K</key><dict><key>K</key><true/></dict>", None),
    (
        "key with a reference",
        b"<key>CFBundle&#73;dentifier</key><string>x</string>",
        'the key "CFBundle&#73;dentifier" is written with a reference',
    ),
    (
        "unknown reference",
        b"<key>K</key><string>&nbsp;</string>",
        'a reference other than &amp; &lt; &gt; &quot; &apos; &#N; &#xH; in "&nbsp;"',
    ),
    (
        "bare ampersand",
        b"<key>K</key><string>A & B</string>",
        'a reference other than &amp; &lt; &gt; &quot; &apos; &#N; &#xH; in "A & B"',
    ),
    ("unclosed string", b"<key>K</key><string>x", "it ends inside <string>"),
    ("unclosed array", b"<key>K</key><array><string>x</string>", "it ends inside <array>"),
    ("unclosed tag", b"<key>K</key><string", 'a "<" is not closed by ">"'),
    ("wrong closing tag", b"<key>K</key><array></dict>", "</dict> closes <array>"),
    ("closes nothing", b"</dict>", "</dict> closes nothing"),
    ("key without value", b"<key>K</key>", "<key> without a value after it"),
    ("value without key", b"<string>x</string>", "<string> without a <key> before it"),
    ("key in an array", b"<key>K</key><array><key>L</key></array>", "<key> where a value belongs"),
    ("text outside a value", b"<key>K</key>oops<true/>", 'text outside a value: "oops"'),
    (
        "attribute",
        b'<key>K</key><string id="1">x</string>',
        '<string id="1"> is not an element of a property list',
    ),
    ("comment", b"<!-- note --><key>K</key><true/>", "<!-- note --> is not an element of a property list"),
    ("unknown element", b"<key>K</key><plist/>", "<plist/> is not an element of a property list"),
    ("element inside a string", b"<key>K</key><string><true/></string>", "<string> holds an element"),
    ("true with content", b"<key>K</key><true>yes</true>", "<true> must be written <true/>"),
    ("not utf8", b"<key>K</key><string>\xff</string>", "it is not UTF-8"),
    (
        "control character",
        b"<key>K</key><string>\x01</string>",
        "it holds a control character other than tab and line end",
    ),
    (
        "references to tab, line feed, return and the last code point",
        b"<key>K</key><string>&#9;&#xA;&#13;&#x10FFFF;</string>",
        None,
    ),
    ("references by the surrogates", b"<key>K</key><string>&#xD7FF;&#xE000;&#xFFFD;&#x10000;</string>", None),
    (
        "references with leading zeros",
        b"<key>K</key><string>&#0000000000000000000000065;&#x00000000000000042;</string>",
        None,
    ),
    ("brackets without the closing", b"<key>K</key><string>]]&gt;]></string>", None),
    (
        "reference to NUL",
        b"<key>K</key><string>&#0;</string>",
        'a reference to a character that XML does not allow in "&#0;"',
    ),
    (
        "reference to NUL in hex",
        b"<key>K</key><string>a&#x0000;</string>",
        'a reference to a character that XML does not allow in "a&#x0000;"',
    ),
    (
        "reference to a control character",
        b"<key>K</key><string>&#9;&#x1;</string>",
        'a reference to a character that XML does not allow in "&#9;&#x1;"',
    ),
    (
        "reference to a surrogate",
        b"<key>K</key><string>&#xD800;</string>",
        'a reference to a character that XML does not allow in "&#xD800;"',
    ),
    (
        "reference to a non-character",
        b"<key>K</key><string>&#xFFFE;</string>",
        'a reference to a character that XML does not allow in "&#xFFFE;"',
    ),
    (
        "reference above the last code point",
        b"<key>K</key><string>&#1114112;</string>",
        'a reference to a character that XML does not allow in "&#1114112;"',
    ),
    (
        "hex reference above the last code point",
        b"<key>K</key><string>&#x110000;</string>",
        'a reference to a character that XML does not allow in "&#x110000;"',
    ),
    (
        "reference past any integer",
        b"<key>K</key><string>&#184467440737095516170;</string>",
        'a reference to a character that XML does not allow in "&#184467440737095516170;"',
    ),
    (
        "hex reference past any integer",
        b"<key>K</key><string>&#x10000000000000041;</string>",
        'a reference to a character that XML does not allow in "&#x10000000000000041;"',
    ),
    (
        "disallowed reference in a key",
        b"<key>K&#xFFFF;</key><true/>",
        'a reference to a character that XML does not allow in "K&#xFFFF;"',
    ),
    ("CDATA end in a value", b"<key>K</key><string>a]]>b</string>", '"]]>" in "a]]>b"'),
    ("CDATA end in a key", b"<key>K]]></key><true/>", '"]]>" in "K]]>"'),
    ("CDATA end in a nested value", b"<key>K</key><array><string>;]]></string></array>", '"]]>" in ";]]>"'),
]


def cmake_quoted(value):
    """`value` as a quoted CMake argument that means exactly these bytes."""
    escaped = value.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"$", b"\\$").replace(b";", b"\\;")
    return b'"' + escaped.replace(b"\t", b"\\t").replace(b"\n", b"\\n").replace(b"\r", b"\\r") + b'"'


def call_arguments(name, values, files_in):
    arguments = [b"NAME", cmake_quoted(name), b"PROGRAM_DIR", cmake_quoted(PROGRAM_DIR)]
    for key, value in values.items():
        if key in ("ICON", "INFO_PLIST_EXTRA"):
            value = os.path.join(files_in, value)
        arguments += [key.encode(), cmake_quoted(value)]
    return b" ".join(arguments)


def reason_of(stderr, prefix):
    """(KEY, reason) from a refusal; the tool writes "KEY (--option) reason:
    value", CMake "KEY reason: value", each on one line once its wrapping is
    undone."""
    said = b" ".join(stderr.split()).decode(errors="replace")
    found = re.search(prefix + r": ([A-Z_]+)(?: \([^)]*\))? (.*?): (\"|')", said)
    if found is None:
        return ("no refusal found", said)
    return (found.group(1), found.group(2))


class ValueTableTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = os.fsencode(cls.scratch.name)
        os.chmod(cls.root, 0o755)
        cls.kit = os.path.join(cls.root, b"kit")
        result = subprocess.run(
            [CMAKE, "--install", required("LAUNCHER_BUILD_DIR"), "--prefix", cls.kit],
            capture_output=True,
            timeout=120,
        )
        if result.returncode != 0:
            raise AssertionError(result)
        for icon in (b"korvane icon.icns", b"launcher-target", b"a;b.icns"):
            with open(os.path.join(cls.root, icon), "wb") as f:
                f.write(b"icns\0\0\0\x08")
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def fresh_dir(self):
        type(self).count += 1
        directory = os.path.join(self.root, b"case-%d" % self.count)
        os.mkdir(directory)
        return directory

    def tool_arguments(self, values):
        arguments = []
        for key, value in values.items():
            arguments += [
                OPTION[key],
                value if key not in ("ICON", "INFO_PLIST_EXTRA") else os.path.join(self.root, value),
            ]
        return arguments

    def by_tool(self, name, values):
        made = os.path.join(self.fresh_dir(), name + b".app")
        result = run_tool(
            "create",
            made,
            "--program-dir",
            PROGRAM_DIR,
            "--launcher",
            os.path.join(self.kit, b"libexec", b"korvane-launcher", b"launcher"),
            *self.tool_arguments(values),
        )
        return result, made

    def by_cmake(self, name, values, build):
        """A LANGUAGES NONE project using the kit, configured and built."""
        source = os.path.join(self.fresh_dir(), b"source")
        os.mkdir(source)
        with open(os.path.join(source, b"CMakeLists.txt"), "wb") as f:
            f.write(
                b"cmake_minimum_required(VERSION 3.25)\nproject(table_row LANGUAGES NONE)\n"
                b"find_package(korvane_launcher CONFIG REQUIRED)\n"
                b"add_launcher_bundle(" + call_arguments(name, values, self.root) + b")\n"
            )
        binary = os.path.join(os.path.dirname(source), b"build")
        configured = subprocess.run(
            [CMAKE, "-S", source, "-B", binary, b"-DCMAKE_PREFIX_PATH=" + self.kit],
            capture_output=True,
            timeout=120,
            cwd=self.root,
        )
        if configured.returncode != 0 or not build:
            return configured, os.path.join(binary, name + b".app")
        built = subprocess.run([CMAKE, "--build", binary], capture_output=True, timeout=120)
        self.assertEqual(built.returncode, 0, built)
        return built, os.path.join(binary, name + b".app")

    def expected_plist(self, name, values, extra=None):
        text = {key: value.decode() for key, value in values.items() if key != "INFO_PLIST_EXTRA"}
        default_identifier = "com.example." + re.sub(rb"[^A-Za-z0-9-]", b"-", name).decode()
        plist = checks.expected_plist(
            name.decode(),
            text.get("IDENTIFIER", default_identifier),
            text.get("VERSION", "1.0.0"),
            icon=text.get("ICON"),
        )
        plist["CFBundleVersion"] = text.get("BUNDLE_VERSION", plist["CFBundleShortVersionString"])
        if "COPYRIGHT" in text:
            plist["NSHumanReadableCopyright"] = text["COPYRIGHT"]
        if "CATEGORY" in text:
            plist["LSApplicationCategoryType"] = text["CATEGORY"]
        plist.update(extra or {})
        return plist

    def check_same_bundle(self, name, values, extra=None):
        if "VERSION" not in values:
            values = {**values, "VERSION": b"1.0.0"}  # CMake's default is the project's, which has none
        result, made = self.by_tool(name, values)
        self.assertEqual(result.returncode, 0, result)
        _built, laid_out = self.by_cmake(name, values, build=True)
        by_tool, by_cmake = tree_of(made), tree_of(laid_out)
        self.assertEqual(sorted(by_tool), sorted(by_cmake))
        for entry, (content, mode) in by_cmake.items():
            self.assertTrue(by_tool[entry][0] == content, f"{entry!r} differs")
            self.assertEqual(by_tool[entry][1], mode, entry)
        plist = checks.read_plist(os.path.join(laid_out, b"Contents", b"Info.plist"))
        self.assertEqual(checks.typed(plist), checks.typed(self.expected_plist(name, values, extra)))

    def check_same_refusal(self, name, values, expected):
        result, made = self.by_tool(name, values)
        self.assertIn(result.returncode, (64, 65), result)
        self.assertFalse(os.path.lexists(made))
        configured, _bundle = self.by_cmake(name, values, build=False)
        self.assertNotEqual(configured.returncode, 0)
        by_tool = reason_of(result.stderr, "launcher-bundle")
        by_cmake = reason_of(configured.stderr, "add_launcher_bundle")
        self.assertEqual(by_tool, by_cmake)
        self.assertEqual(by_tool[0], expected[0])
        self.assertTrue(by_tool[1].startswith(expected[1]), by_tool)

    def test_values_accepted_and_refused_alike_by_both_routes(self):
        for row, name, values, refusal in VALUES:
            with self.subTest(row):
                if refusal is None:
                    self.check_same_bundle(name, values)
                else:
                    self.check_same_refusal(name, values, refusal)

    def test_info_plist_extra_files_accepted_and_refused_alike_by_both_routes(self):
        parsed_extra = {
            "document types": {
                "CFBundleDocumentTypes": [
                    {
                        "CFBundleTypeName": "Korvane $document @ 100% & more",
                        "CFBundleTypeExtensions": ["kor", ""],
                        "LSHandlerRank": "Owner",
                    }
                ],
                "KorvaneBuild": 7,
                "KorvaneBeta": False,
                "KorvaneData": b"\0\1\2",
            },
            "blanks only": {},
            "one pair without a final line feed": {"KorvaneFlag": True},
            "references to tab, line feed, return and the last code point": {"K": "\t\n\r\U0010FFFF"},
            "references by the surrogates": {"K": "\ud7ff\ue000\ufffd\U00010000"},
            "references with leading zeros": {"K": "AB"},
            "brackets without the closing": {"K": "]]>]>"},
            "one key in two dictionaries": {"K": {"K": True}},
        }
        for number, (row, content, problem) in enumerate(EXTRAS):
            with self.subTest(row):
                file_name = b"extra-%d.plist-part" % number
                with open(os.path.join(self.root, file_name), "wb") as f:
                    f.write(content)
                values = {"INFO_PLIST_EXTRA": file_name}
                if problem is None:
                    self.check_same_bundle(b"Extra", values, parsed_extra[row])
                    continue
                result, made = self.by_tool(b"Extra", values)
                self.assertEqual(result.returncode, 65, result)
                self.assertFalse(os.path.lexists(made))
                configured, _bundle = self.by_cmake(b"Extra", values, build=False)
                self.assertNotEqual(configured.returncode, 0)
                for said, prefix in (
                    (result.stderr, "launcher-bundle"),
                    (configured.stderr, "add_launcher_bundle"),
                ):
                    said = b" ".join(said.split()).decode(errors="replace")
                    self.assertRegex(
                        said, prefix + r": INFO_PLIST_EXTRA .*is refused: " + re.escape(problem) + r"\."
                    )


if __name__ == "__main__":
    unittest.main()
