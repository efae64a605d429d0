"""The manual pages render: groff formats each page, as the source tree has
it and as the build installs it, without a warning; no placeholder of the
build shows; and no alternating-font macro (.BR, .RB, ...) glues two words
into one, which groff does without a word of warning."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from ctest_environment import required

SOURCE = required("LAUNCHER_SOURCE_DIR")
BUILD = required("LAUNCHER_BUILD_DIR")
GROFF = shutil.which("groff")
ALTERNATING = (".BR", ".RB", ".BI", ".IB", ".IR", ".RI")


def arguments(line):
    """A macro line's arguments as roff splits them: at spaces, with
    double quotes around an argument that holds spaces ("" a quote inside)."""
    found = re.findall(r'"((?:[^"]|"")*)"?|(\S+)', line)
    return [quoted.replace('""', '"') if quoted or not bare else bare for quoted, bare in found]


def glued_words(text):
    """(line number, line) of each alternating-font macro whose arguments put
    a word right after a word: they are printed with no space between."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split(None, 1)
        if not words or words[0] not in ALTERNATING or len(words) == 1:
            continue
        # Escapes (\(lq, \-, \fB) print no word of their own.
        args = [re.sub(r"\\(\(..|\[[^]]*\]|f.|.)", "", a) for a in arguments(words[1])]
        for left, right in zip(args, args[1:]):
            if left and right and left[-1].isalnum() and right[0].isalnum():
                found.append((number, line))
                break
    return found


def pages():
    """The source pages and the pages this build made of them."""
    source = sorted(glob.glob(os.path.join(SOURCE, "man", "*.1")))
    built = [os.path.join(BUILD, "man", os.path.basename(page)) for page in source]
    return source + built


class ManPagesTest(unittest.TestCase):
    def setUp(self):
        if GROFF is None:
            self.skipTest("groff is not installed (apt-get install groff-base)")

    def render(self, page):
        return subprocess.run(
            [GROFF, "-ww", "-man", "-Tutf8", "-P-cbou", page],
            capture_output=True,
            timeout=60,
            env=dict(os.environ, LC_ALL="C.UTF-8"),
        )

    def test_each_page_renders_without_a_warning_or_a_placeholder(self):
        self.assertEqual(len(pages()), 4, pages())
        for page in pages():
            with self.subTest(page):
                done = self.render(page)
                self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
                text = done.stdout.decode("utf-8")
                self.assertEqual(re.findall(r"@[A-Za-z_]+@", text), [])
                self.assertIn("EXIT STATUS", text)
                with open(page, encoding="utf-8") as f:
                    self.assertEqual(glued_words(f.read()), [])

    def test_the_built_pages_name_the_version_and_the_source_pages_none(self):
        version = required("LAUNCHER_PROJECT_VERSION")
        for page in pages():
            with self.subTest(page), open(page, encoding="utf-8") as f:
                header = f.readline()
            built = page.startswith(os.path.join(BUILD, ""))
            self.assertIn('"korvane launcher %s"' % version if built else '"korvane launcher"', header)

    def test_groff_and_the_glue_check_see_a_broken_page(self):
        rows = [
            ("words after a closing parenthesis", '.RB ( "out of memory" ). Up to the final rename', True),
            ("punctuation between", '.IR x ", " x.y " or " x.y.z :', False),
            ("a quoted argument with a space", '.BR "cannot write the usage: " ...', False),
            ("two words", ".BR word word", True),
            ("an escape's letters are no word", '.RB \\(lq "launcher-bundle 1.0" \\(rq,', False),
        ]
        for name, line, glued in rows:
            with self.subTest(name):
                self.assertEqual(bool(glued_words(line)), glued)
        with tempfile.TemporaryDirectory(prefix="man-pages-") as scratch:
            broken = os.path.join(scratch, "broken.1")
            with open(broken, "w", encoding="utf-8") as f:
                f.write(".TH X 1\n.SH NAME\nx\n.ZZ unknown macro\n")
            self.assertIn(b"ZZ", self.render(broken).stderr)


if __name__ == "__main__":
    unittest.main()
