"""Runs one slice of a macOS executable from the cross build under CPU
emulation, in a world laid out for one case: the model's file system, its
environment and working directory, its faults. What a test reads afterwards
is a `Run`: the calls of each process in the form of the Linux strace tests,
the execve that ended the run, stdout and stderr byte for byte, the status.
"""

import os
import re
from dataclasses import dataclass

import libsystem_model as model
import mach_o_runner
import macho
from ctest_environment import required


BUILD_DIR = required("MACOS_BUILD_DIR")
ARCH = required("EMULATED_ARCH")
UNWINDER_DIR = required("UNWINDER_DIR")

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
    how: str  # "exit", "signal" or "execve"
    status: int  # exit status, signal, or the started program's own end
    main: model.Process
    children: list
    stdout: bytes
    stderr: bytes
    handover: object  # the ExecRecord of the execve that replaced the process
    execs: list  # every ExecRecord, the children's too
    machine: object
    model: object


def run(
    executable,
    argv,
    envp,
    fs,
    cwd,
    faults=(),
    heap_limit=64 << 20,
    arch=None,
    count_instructions=False,
    walk_frames_at=(),
    uid=model.USER_UID,
    **process,
):
    """Runs `executable` (a universal file) as `arch` in the world `fs`.
    `walk_frames_at`: prefixes of symbols at whose entry the chain of frame
    records is walked, into machine.frame_walks; `process`: what the
    process inherits, as model.Model takes it (signals, closed descriptors)
    and how the system answers (directory_link_error)."""
    m = model.Model(fs, cwd, faults=faults, heap_limit=heap_limit, uid=uid, **process)
    machine = mach_o_runner.Machine(
        arch or ARCH, slice_of(executable, arch), m, dylibs=[("libunwind", unwinder(arch))]
    )
    machine.frame_walks = []
    for prefix in walk_frames_at:
        for name, address, _external in machine.main.symbols:
            if name.startswith(prefix):
                machine.watch(
                    address + machine.main.slide, lambda mach: mach.frame_walks.append(mach.frame_walk())
                )
    if count_instructions:
        machine.count_instructions()
    try:
        machine.start(list(argv), list(envp))
        raise AssertionError("the process never ended")
    except mach_o_runner.ProcessEnded as end:
        main = m.processes[0]
        main.end = end
        return Run(
            end.how,
            end.value,
            main,
            m.processes[1:],
            bytes(m.stdout),
            bytes(m.stderr),
            end.record if end.how == "execve" else None,
            m.execs,
            machine,
            m,
        )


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
    failure = int(lines[0][len(b"An unhandled exception occurred at $") : -1], 16)
    callers = [int(line[3:], 16) for line in lines[2:] if line.startswith(b"  $")]
    return failure, callers


class SymbolTable:
    """The routine an address of a slice lies in, from the slice's own symbol
    table (nlist), demangled with llvm-cxxfilt."""

    def __init__(self, image):
        text = image.section("__TEXT", "__text")
        start, end = text.addr + image.slide, text.addr + image.slide + text.size
        named = sorted(
            {
                (address + image.slide, name)
                for name, address, _ in image.symbols
                if start <= address + image.slide < end
            }
        )
        demangled = demangle([name[1:] for _, name in named])
        self.starts = [address for address, _ in named]
        self.names = [readable(d) for d in demangled]
        self.end = end

    def routine_at(self, address):
        import bisect

        i = bisect.bisect_right(self.starts, address) - 1
        if i < 0 or address >= self.end:
            return f"<no routine at {address:#x}>"
        return self.names[i]

    def call_chain(self, addresses):
        """The routines of return addresses, innermost first, up to main: the
        call before a return address is at address - 1."""
        chain = []
        for address in addresses:
            chain.append(self.routine_at(address - 1))
            if chain[-1] == "main":
                break
        return chain


def demangle(names):
    import subprocess

    from zig_driver import llvm_tool

    out = subprocess.run(
        [llvm_tool("cxxfilt")], input="\n".join(names), capture_output=True, text=True, check=True, timeout=60
    ).stdout
    return out.split("\n")[: len(names)]


_ABI_TAG = re.compile(r"\[abi:[^\]]*\]")


def readable(name):
    return _ABI_TAG.sub("", name)
