"""Runs one slice of a macOS executable from the cross build under CPU
emulation, in a world laid out for one case: the model's file system, its
environment and working directory, its faults. What a test reads afterwards
is a `Run`: the calls of each process in the form of the Linux strace tests,
the execve that ended the run, stdout and stderr byte for byte, the status.
"""

import os
import re
import sys
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
for _relative in ("../faults", "../fixtures"):
    sys.path.insert(0, os.path.normpath(os.path.join(HERE, _relative)))
sys.path.insert(0, HERE)

import libsystem_model as model  # noqa: E402
import mach_o_runner  # noqa: E402
import macho  # noqa: E402

BUILD_DIR = os.environ.get("MACOS_BUILD_DIR", "")
ARCH = os.environ.get("EMULATED_ARCH", "")
UNWINDER_DIR = os.environ.get("UNWINDER_DIR", "")

_slices = {}


def slice_of(path, arch=None):
    arch = arch or ARCH
    key = (path, arch)
    if key not in _slices:
        with open(path, "rb") as f:
            _slices[key] = macho.slices(f.read())[arch]
    return _slices[key]


def unwinder(arch=None):
    """The unwinder dylib for `arch`, built from the LLVM libunwind that
    ships with zig; it stands in for the one inside libSystem."""
    arch = arch or ARCH
    path = os.path.join(UNWINDER_DIR, f"libunwind-{arch}.dylib")
    with open(path, "rb") as f:
        return f.read()


@dataclass
class Run:
    how: str              # "exit", "signal" or "execve"
    status: int           # exit status, signal, or the started program's own end
    main: model.Process
    children: list
    stdout: bytes
    stderr: bytes
    handover: object      # the ExecRecord of the execve that replaced the process
    execs: list           # every ExecRecord, the children's too
    machine: object
    model: object


def run(executable, argv, envp, fs, cwd, faults=(), heap_limit=64 << 20, arch=None,
        count_instructions=False, stop_at_exec=None):
    """Runs `executable` (a universal file) as `arch` in the world `fs`."""
    m = model.Model(fs, cwd, faults=faults, heap_limit=heap_limit)
    machine = mach_o_runner.Machine(arch or ARCH, slice_of(executable, arch), m,
                                    dylibs=[("libunwind", unwinder(arch))])
    if count_instructions:
        machine.count_instructions()
    try:
        machine.start(list(argv), list(envp))
        raise AssertionError("the process never ended")
    except mach_o_runner.ProcessEnded as end:
        main = m.processes[0]
        main.end = end
        return Run(end.how, end.value, main, m.processes[1:], bytes(m.stdout), bytes(m.stderr),
                   end.record if end.how == "execve" else None, m.execs, machine, m)


def joined(calls):
    """Consecutive writes to one descriptor as one, as the Linux tests join them."""
    out = []
    for item in calls:
        if item[0] == "write" and out and out[-1][0] == "write" and out[-1][1] == item[1]:
            out[-1] = ("write", item[1], out[-1][2] + item[2], out[-1][3] + item[3])
        else:
            out.append(item)
    return out


ADDRESS = re.compile(rb"[0-9A-F]{16}")


def report_addresses(stderr):
    """The failure address and the caller addresses of a report, as ints."""
    lines = stderr.split(b"\n")
    failure = int(lines[0][len(b"An unhandled exception occurred at $"):-1], 16)
    callers = [int(line[3:], 16) for line in lines[2:] if line.startswith(b"  $")]
    return failure, callers
