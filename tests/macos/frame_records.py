"""Which functions of a Mach-O slice break the chain of frame records that
macOS's crash reporter, `sample` and profilers walk.

Apple's arm64 ABI wants x29 to address a valid frame record at all times: a
function that saves x29 and x30 must point x29 at that pair (`mov x29, sp`
or `add x29, sp, #n`) before it calls anything. On x86_64 the record is
rbp's: `push rbp` then `mov rbp, rsp`. A function that calls out without
setting its record hides its caller from every walk; one that makes no call
(a leaf) or only tail-calls needs no record."""

import os
import re
import subprocess
import tempfile

import macho
from zig_driver import llvm_tool

LLVM_OBJDUMP = llvm_tool("objdump")
_LABEL = re.compile(r"^[0-9a-f]+ <(.*)>:$")
_INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(.*)$")


def functions(thin_path, arch):
    """{symbol: [instruction text]} of __TEXT,__text."""
    options = ["-M", "intel"] if arch == "x86_64" else []
    listing = subprocess.run(
        [LLVM_OBJDUMP, "-d", "--no-show-raw-insn", *options, thin_path],
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout
    found, name = {}, None
    for line in listing.splitlines():
        label = _LABEL.match(line)
        if label:
            name = label.group(1)
            found[name] = []
            continue
        instruction = _INSTRUCTION.match(line)
        if instruction and name is not None:
            text = re.split(r"\s(//|##)", instruction.group(1))[0]
            found[name].append(re.sub(r"\s+", " ", text.strip()))
    return found


def breaks_the_chain(arch, instructions):
    if arch == "arm64":
        calls = any(re.match(r"blr? ", i) for i in instructions)
        saves = any(re.match(r"stp x29, x30, \[sp", i) for i in instructions)
        sets = any(re.match(r"(mov x29, sp|add x29, sp, #)", i) for i in instructions)
        return (calls or saves) and not sets
    calls = any(i.startswith("call") for i in instructions)
    pushes = "push rbp" in instructions
    sets = any(a == "push rbp" and b == "mov rbp, rsp" for a, b in zip(instructions, instructions[1:]))
    return (calls or pushes) and not sets


def chain_breakers(slice_data, arch):
    """The names of the functions of one slice that break the chain."""
    with tempfile.TemporaryDirectory() as directory:
        thin = os.path.join(directory, "slice")
        with open(thin, "wb") as f:
            f.write(slice_data)
        return sorted(
            name
            for name, instructions in functions(thin, arch).items()
            if breaks_the_chain(arch, instructions)
        )


def every_slice_of(path):
    with open(path, "rb") as f:
        return sorted(macho.slices(f.read()).items())
