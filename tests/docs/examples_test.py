"""Every example of the documentation runs as a reader would paste it: the
blocks of one document in order, in one scratch directory, against the kit
installed from this build. The marking check finds blocks nobody marked.

  examples_test.py -v MarkingTest        every document's blocks are marked
  examples_test.py -v ExamplesTest DOC   DOC's examples run (a path below the source tree)
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from doc_examples import Unmarked, blocks_of, re_rooted, substitute
from ctest_environment import required

SOURCE = required("LAUNCHER_SOURCE_DIR")
BUILD = required("LAUNCHER_BUILD_DIR")
CMAKE = required("CMAKE_COMMAND")
ICON = required("BUNDLE_ICON")
BLOCK_TIMEOUT = 1500
# What a packager brings to the examples: their program and its icon.
PROGRAM = b'#!/bin/sh\necho "korvane started as $0 with $# arguments"\n'


def documents():
    """README.md, docs/*.md and man/*.1, relative to the source tree."""
    found = (
        ["README.md"]
        + sorted(glob.glob("docs/*.md", root_dir=SOURCE))
        + sorted(glob.glob("man/*.1", root_dir=SOURCE))
    )
    return [path for path in found if os.path.isfile(os.path.join(SOURCE, path))]


def read(document):
    with open(os.path.join(SOURCE, document), encoding="utf-8") as f:
        return f.read()


def copy_source(to):
    """The source tree as a fresh clone has it: no build trees, no .git."""

    def ignored(directory, names):
        top = os.path.samefile(directory, SOURCE)
        return [
            n
            for n in names
            if (top and (n == "build" or n.startswith("build-") or n == ".git")) or n == "__pycache__"
        ]

    shutil.copytree(SOURCE, to, ignore=ignored, symlinks=True)


class MarkingTest(unittest.TestCase):
    def test_every_block_is_marked(self):
        problems = []
        for document in documents():
            try:
                blocks_of(document, read(document))
            except Unmarked as unmarked:
                problems.append(str(unmarked))
        self.assertEqual(problems, [], "\n".join(problems))

    def test_each_kind_of_unmarked_block_is_found(self):
        rows = [
            ("bare fence", "x.md", "text\n\n```\nls\n```\n"),
            ("indented", "x.md", "text\n\n    ls\n"),
            ("unknown language", "x.md", "```bash\nls\n```\n"),
            ("unknown word", "x.md", "```sh rootx=/a\nls\n```\n"),
            ("cmake without its file", "x.md", "```cmake\nproject(x)\n```\n"),
            ("not-run without a reason", "x.md", "```sh not-run:\nls\n```\n"),
            ("man page example unmarked", "x.1", ".SH EXAMPLES\n.RS\n.nf\nls\n.fi\n.RE\n"),
        ]
        for name, path, text in rows:
            with self.subTest(name), self.assertRaises(Unmarked):
                blocks_of(path, text)


class ExamplesTest(unittest.TestCase):
    document = None

    def setUp(self):
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="doc-examples-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.kit = os.path.join(self.scratch, "kit")
        installed = subprocess.run(
            [CMAKE, "--install", BUILD, "--prefix", self.kit], capture_output=True, text=True, timeout=120
        )
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.clone = os.path.join(self.scratch, "korvane-launcher")
        copy_source(self.clone)
        os.mkdir(os.path.join(self.scratch, "home"))
        with open(os.path.join(self.scratch, "korvane"), "wb") as f:
            f.write(PROGRAM)
        os.chmod(os.path.join(self.scratch, "korvane"), 0o755)
        shutil.copyfile(ICON, os.path.join(self.scratch, "korvane.icns"))
        self.env = {
            "PATH": os.path.join(self.kit, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.scratch, "home"),
            "LANG": "C.UTF-8",
            "TERM": "dumb",
            "CMAKE_BUILD_PARALLEL_LEVEL": "8",
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        # A bundle's executable is the universal launcher, cross-built with
        # the zig that script/macos installed for the real HOME.
        driver = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")
        if subprocess.run([sys.executable, driver, "--check"], capture_output=True).returncode == 0:
            self.env["LAUNCHER_ZIG"] = subprocess.run(
                [sys.executable, driver, "--print-zig"], capture_output=True, text=True, check=True
            ).stdout.strip()
        else:
            self.skipTest("the macOS cross toolchain is not installed (script/macos installs it)")

    def test_examples_run(self):
        blocks = blocks_of(self.document, read(self.document))
        for block in blocks:
            for root in re_rooted(block):
                os.makedirs(os.path.join(self.scratch, "root" + root), exist_ok=True)
        failed = []
        for block in blocks:
            if failed:
                break  # what follows builds on this block
            if block.language not in ("sh", "cmake"):
                continue
            with self.subTest(block.where):
                if block.not_run:
                    self.skipTest(f"{block.where} not run: {block.not_run}")
                cwd = self.clone if block.attributes.get("in") == "clone" else self.scratch
                text = substitute(block, self.scratch, self.clone)
                if "file" in block.attributes:
                    path = os.path.join(cwd, block.attributes["file"])
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    print(f"{block.where}: {block.language} example written to {path}", flush=True)
                    continue
                result = subprocess.run(
                    ["bash", "-euo", "pipefail", "-c", text],
                    cwd=cwd,
                    env=self.env,
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    text=True,
                    timeout=BLOCK_TIMEOUT,
                )
                print(
                    f"{block.where}: {block.language} example ended with status {result.returncode}",
                    flush=True,
                )
                if result.returncode != 0:
                    failed.append(block)
                    self.fail(
                        f"{block.where}: the example ended with status {result.returncode}\n"
                        f"--- as run, in {cwd}:\n{text}--- standard output (end):\n{result.stdout[-3000:]}"
                        f"--- standard error (end):\n{result.stderr[-3000:]}"
                    )


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[-2] == "ExamplesTest":
        ExamplesTest.document = sys.argv.pop()
    unittest.main()
