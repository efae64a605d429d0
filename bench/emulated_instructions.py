#!/usr/bin/env python3
"""Benchmark, not a test: the instructions each macOS slice of the launcher
executes from its entry point to its execve of korvane, under CPU emulation,
against the bench's minimal C launcher cross-built the same way (the cross
toolchain's driver, Release flags, both architectures, macOS 11).

Emulated counts are deterministic, so the ratio is one number per slice.
What runs inside libSystem is the model's Python and is not counted: the
numbers are the shipped code's own instructions (ours, libc++, libc++abi).

    /usr/bin/python3 bench/emulated_instructions.py [BUILD_DIR]   (default build/macos)
"""

import os
import subprocess
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What ctest gives the tests on PYTHONPATH, for a script run by hand.
for _folder in (("tests", "macos"), ("tests", "fixtures"), ("cmake", "macos")):
    sys.path.insert(0, os.path.join(SOURCE, *_folder))

BUILD_DIR = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "macos"))
os.environ.setdefault("MACOS_BUILD_DIR", BUILD_DIR)
os.environ.setdefault("UNWINDER_DIR", os.path.join(BUILD_DIR, "tests", "macos", "unwinder"))
# The tables' default slice; each count below names its own.
os.environ.setdefault("EMULATED_ARCH", "arm64")

import emulated  # noqa: E402
from emulated_launcher_test import ENV, LAUNCHER_PATH, START, World  # noqa: E402

# CMake's Release flags plus what the toolchain adds, through the same driver.
FLAGS = ["-O3", "-DNDEBUG", "-fno-omit-frame-pointer", "-mmacosx-version-min=11.0"]


def build_minimal_launcher():
    out = os.path.join(BUILD_DIR, "bench", "minimal-launcher")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(
        [
            os.path.join(SOURCE, "cmake", "macos", "zig-cc"),
            *FLAGS,
            "-arch",
            "arm64",
            "-arch",
            "x86_64",
            os.path.join(SOURCE, "bench", "minimal_launcher.c"),
            "-o",
            out,
        ],
        check=True,
    )
    return out


def count(executable, arch):
    """(instructions before main: initializers; from the entry point to execve;
    calls into libSystem, which the model answers and which are not counted)."""
    world = World()
    run = emulated.run(executable, [LAUNCHER_PATH], ENV, world.fs, START, arch=arch, count_instructions=True)
    if run.how != "execve":
        raise SystemExit(f"{executable} {arch}: no hand-over ({run.how} {run.status}): {run.stderr!r}")
    calls = sum(run.model.calls_made.values())
    return (
        run.machine.instructions_before_entry,
        run.machine.instructions - run.machine.instructions_before_entry,
        calls,
    )


def main():
    minimal = build_minimal_launcher()
    launcher = os.path.join(BUILD_DIR, "launcher", "launcher")
    print(
        "slice   | launcher: initializers, entry to execve, libSystem calls "
        "| minimal C launcher: the same | ratio (entry to execve)"
    )
    for arch in ("arm64", "x86_64"):
        init, ours, our_calls = count(launcher, arch)
        minimal_init, theirs, their_calls = count(minimal, arch)
        print(
            f"{arch:7} | {init:>6} {ours:>8} {our_calls:>5} | {minimal_init:>6} {theirs:>8} {their_calls:>5} "
            f"| {ours / theirs:.2f}"
        )


if __name__ == "__main__":
    main()
