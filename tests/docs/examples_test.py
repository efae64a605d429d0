"""Every example of the documentation runs as a reader would paste it: the
blocks of one document in order, in one scratch directory, against the kit
users get (a plain build of these sources, its launcher the universal macOS
one, and its release archives); a block's output is held to what the text
shows of it. The marking check finds blocks nobody marked.

  examples_test.py -v MarkingTest        every document's blocks are marked
  examples_test.py -v ExamplesTest DOC   DOC's examples run (a path below the source tree)
"""

import glob
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from doc_examples import Unmarked, blocks_of, re_rooted, shown_lines_missing, substitute
from ctest_environment import required

SOURCE = required("LAUNCHER_SOURCE_DIR")
CMAKE = required("CMAKE_COMMAND")
CPACK = required("CPACK_COMMAND")
ICON = required("BUNDLE_ICON")
BLOCK_TIMEOUT = 1500
# What a packager brings to the examples: their program and its icon.
PROGRAM = b'#!/bin/sh\necho "korvane started as $0 with $# arguments"\n'
MACHO_MAGICS = (b"\xca\xfe\xba\xbe", b"\xcf\xfa\xed\xfe")  # universal, or one 64-bit slice


def kit_build():
    """The plain build of these sources that the examples' kit is installed
    from, or None where this build has none (no cross toolchain)."""
    path = os.environ.get("DOCS_KIT_BUILD", "")
    return path or None


def is_universal_launcher(path):
    with open(path, "rb") as f:
        return f.read(4) == MACHO_MAGICS[0]


def mode(path):
    return oct(stat.S_IMODE(os.stat(path).st_mode))


# What the text says a block makes, beyond its output: (document, the
# block's first line) -> (the umask it runs under, a check of the scratch
# directory afterwards, what the check holds). Each entry must find its block.
def made_universal_bundle(app):
    def check(scratch):
        name = os.path.basename(app)[: -len(".app")]
        executable = os.path.join(scratch, app, "Contents", "MacOS", name)
        return os.path.isfile(executable) and is_universal_launcher(executable)

    return check


def unpacked_for_everyone(scratch):
    top = os.path.join(scratch, "root", "opt", "korvane-launcher")
    return (mode(top), mode(os.path.join(top, "bin")), mode(os.path.join(top, "bin", "launcher-bundle"))) == (
        oct(0o755),
        oct(0o755),
        oct(0o755),
    )


def stages_the_mac_launcher_bundle(scratch):
    with open(os.path.join(scratch, "pkg", "scripts", "launcher-bundle"), "rb") as f:
        return f.read(4) in MACHO_MAGICS


CLAIMS = {
    ("docs/installing.md", "mkdir -p pkg/root/Applications pkg/root/opt/korvane"): (
        None,
        stages_the_mac_launcher_bundle,
        "the package's scripts get the macOS kit's launcher-bundle",
    ),
    ("README.md", "cmake -S myapp -B myapp/build"): (
        None,
        made_universal_bundle("myapp/build/Korvane.app"),
        "myapp/build/Korvane.app holds the universal launcher",
    ),
    ("README.md", "mkdir -p dist"): (
        None,
        made_universal_bundle("dist/Korvane.app"),
        "dist/Korvane.app holds the universal launcher",
    ),
    ("docs/installing.md", "cmake -S package -B package/build -DCMAKE_PREFIX_PATH=/usr/local"): (
        None,
        made_universal_bundle("package/build/Korvane.app"),
        "package/build/Korvane.app holds the universal launcher",
    ),
    ("docs/releasing.md", "mkdir -p -m 0755 /opt/korvane-launcher"): (
        0o077,
        unpacked_for_everyone,
        "unpacked under umask 077, the kit, its bin/ and its tools are 0755",
    ),
}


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

    def test_every_build_runs_several_jobs(self):
        # A plain `cmake --build` runs one job with make: the examples ask for more.
        single = []
        for document in documents():
            for block in blocks_of(document, read(document)):
                for line in block.text.split("\n"):
                    for command in re.findall(r"cmake --build [^&|;#]*", line):
                        if not re.search(r"(--parallel|-j)\b|--preset", command):
                            single.append(f"{block.where}: {command.strip()}")
        self.assertEqual(single, [], "builds of one job")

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


class ShownOutputTest(unittest.TestCase):
    def test_shown_lines_come_out_in_order(self):
        output = "configuring\nstatus 217\n  $0000000000402257\nAn error\n"
        rows = [
            ("every line, others between", "status 217\nAn error\n", ""),
            ("... for any text", "  $...\n", ""),
            ("a line that is not printed", "status 1\n", "status 1"),
            ("out of order", "An error\nstatus 217\n", "status 217"),
            ("part of a line is not the line", "status\n", "status"),
        ]
        for name, shown, missing in rows:
            with self.subTest(name):
                self.assertEqual(shown_lines_missing(shown, output), missing)


class ExamplesTest(unittest.TestCase):
    document = None

    def setUp(self):
        build = kit_build()
        if build is None:
            self.skipTest(
                "the examples' kit holds the universal launcher, and the macOS cross toolchain that "
                "builds it was not installed when this build was configured (script/test installs it)"
            )
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="doc-examples-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.kit = os.path.join(self.scratch, "kit")
        installed = subprocess.run(
            [CMAKE, "--install", build, "--prefix", self.kit], capture_output=True, text=True, timeout=120
        )
        self.assertEqual(installed.returncode, 0, installed.stderr)
        launcher = os.path.join(self.kit, "libexec", "korvane-launcher", "launcher")
        self.assertTrue(is_universal_launcher(launcher), f"{launcher} is not the universal launcher")
        text = read(self.document)
        if ".tar.gz" in text:
            # The release archives, as a packager downloads them.
            packed = os.path.join(self.scratch, "packed")
            done = subprocess.run(
                [CPACK, "--config", os.path.join(build, "CPackConfig.cmake"), "-B", packed],
                capture_output=True,
                text=True,
                timeout=600,
            )
            self.assertEqual(done.returncode, 0, done.stdout[-3000:] + done.stderr[-3000:])
            for name in glob.glob("*.tar.gz", root_dir=packed):
                os.rename(os.path.join(packed, name), os.path.join(self.scratch, name))
            shutil.rmtree(packed)
        self.clone = os.path.join(self.scratch, "korvane-launcher")
        copy_source(self.clone)
        os.mkdir(os.path.join(self.scratch, "home"))
        with open(os.path.join(self.scratch, "korvane"), "wb") as f:
            f.write(PROGRAM)
        os.chmod(os.path.join(self.scratch, "korvane"), 0o755)
        shutil.copyfile(ICON, os.path.join(self.scratch, "korvane.icns"))
        # A bundle's executable is the universal launcher, cross-built with
        # the zig that script/macos installed for the real HOME.
        driver = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")
        zig = subprocess.run(
            [sys.executable, driver, "--print-zig"], capture_output=True, text=True, check=True
        )
        self.env = {
            "PATH": os.path.join(self.kit, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.scratch, "home"),
            "LANG": "C.UTF-8",
            "TERM": "dumb",
            "PYTHONDONTWRITEBYTECODE": "1",
            "LAUNCHER_ZIG": zig.stdout.strip(),
        }

    def run_block(self, block, text, cwd, umask):
        return subprocess.run(
            ["bash", "-euo", "pipefail", "-c", text],
            cwd=cwd,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            timeout=BLOCK_TIMEOUT,
            preexec_fn=None if umask is None else lambda: os.umask(umask),
        )

    def test_examples_run(self):
        blocks = blocks_of(self.document, read(self.document))
        for block in blocks:
            for root in re_rooted(block):
                os.makedirs(os.path.join(self.scratch, "root" + root), exist_ok=True)
        claims = {first: claim for (document, first), claim in CLAIMS.items() if document == self.document}
        found = {first for first in claims if any(b.text.startswith(first) for b in blocks)}
        self.assertEqual(found, set(claims), "a claim of CLAIMS finds no block of the document")
        failed = []
        last_output = None  # of the block before, for a shown output
        for block in blocks:
            if failed:
                break  # what follows builds on this block
            with self.subTest(block.where):
                if block.language == "text" and block.attributes.get("output"):
                    self.assertIsNotNone(last_output, f"{block.where}: an output block follows no example")
                    missing = shown_lines_missing(block.text, last_output)
                    if missing:
                        failed.append(block)
                        self.fail(
                            f"{block.where}: the example before does not print what is shown; from "
                            f"{missing!r} on it is missing\n--- its output (end):\n{last_output[-3000:]}"
                        )
                    continue
                if block.language not in ("sh", "cmake"):
                    continue
                last_output = None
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
                claim = next((c for first, c in claims.items() if block.text.startswith(first)), None)
                result = self.run_block(block, text, cwd, claim[0] if claim else None)
                print(
                    f"{block.where}: {block.language} example ended with status {result.returncode}",
                    flush=True,
                )
                if result.returncode != 0:
                    failed.append(block)
                    self.fail(
                        f"{block.where}: the example ended with status {result.returncode}\n"
                        f"--- as run, in {cwd}:\n{text}--- its output (end):\n{result.stdout[-6000:]}"
                    )
                # As on the reader's machine: the re-rooted paths are theirs.
                last_output = result.stdout.replace(os.path.join(self.scratch, "root") + "/", "/")
                if claim is not None and not claim[1](self.scratch):
                    failed.append(block)
                    self.fail(f"{block.where}: the text says {claim[2]}, and it does not")


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[-2] == "ExamplesTest":
        ExamplesTest.document = sys.argv.pop()
    unittest.main()
