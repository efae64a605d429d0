"""Real Mach-O files for the reader's and the checks' tests, built here with
the cross toolchain (zig, LLVM's lipo): a signed arm64+x86_64 korvane, an
x86_64-only one, an arm64 one without a signature, one with a flipped byte in
__TEXT, one whose minimum macOS is 14, an ELF and a script."""

import os
import shutil
import struct
import subprocess
import sys

from zig_driver import llvm_tool

SOURCE = os.environ.get(
    "LAUNCHER_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
)
LC_CODE_SIGNATURE = 0x1D
LC_SEGMENT_64 = 0x19
PROGRAM = b"int main(void) { return 0; }\n"


def zig():
    """The zig that the cross build uses, or None where it is not installed."""
    try:
        found = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "cmake", "macos", "zig_driver.py"), "--print-zig"],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired):
        return None
    path = found.stdout.strip()
    if found.returncode != 0 or not path or not os.access(path, os.X_OK):
        return None
    return path


def missing_tools():
    """Why the fixtures cannot be built here, or ''."""
    if zig() is None:
        return "zig is not installed (script/macos installs it)"
    for tool in (llvm_tool("lipo"), llvm_tool("otool")):
        if shutil.which(tool) is None:
            return tool + " is not installed (script/macos installs it)"
    return ""


def load_commands(data):
    """(offset, cmd, cmdsize) of each load command of a thin 64-bit file."""
    ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
    at, found = 32, []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        found.append((at, cmd, size))
        at += size
    return found


def without_signature(data):
    """The file as a linker that signs nothing leaves it: the
    LC_CODE_SIGNATURE command gone, the signature's bytes cut off."""
    data = bytearray(data)
    ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
    for at, cmd, size in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            dataoff = struct.unpack_from("<I", data, at + 8)[0]
            end = 32 + sizeofcmds
            data[at:end] = data[at + size : end] + bytes(size)
            struct.pack_into("<II", data, 16, ncmds - 1, sizeofcmds - size)
            del data[dataoff:]
            # __LINKEDIT no longer holds the signature.
            for seg_at, seg_cmd, _ in load_commands(data):
                if seg_cmd == LC_SEGMENT_64 and data[seg_at + 8 : seg_at + 18] == b"__LINKEDIT":
                    fileoff, filesize = struct.unpack_from("<QQ", data, seg_at + 40)
                    struct.pack_into("<Q", data, seg_at + 48, dataoff - fileoff)
            return bytes(data)
    raise AssertionError("no LC_CODE_SIGNATURE to take out")


def text_section_offset(data):
    """The file offset of __TEXT,__text in a thin 64-bit file."""
    for at, cmd, _ in load_commands(data):
        if cmd == LC_SEGMENT_64 and data[at + 8 : at + 14] == b"__TEXT":
            nsects = struct.unpack_from("<I", data, at + 64)[0]
            for i in range(nsects):
                sect = at + 72 + i * 80
                if data[sect : sect + 6] == b"__text":
                    return struct.unpack_from("<I", data, sect + 48)[0]
    raise AssertionError("no __TEXT,__text")


def build(directory, program=PROGRAM):
    """Builds the fixtures into `directory`; returns {name: path}."""
    compiler = zig()
    source = os.path.join(directory, "korvane.c")
    with open(source, "wb") as f:
        f.write(program)
    paths = {}

    def link(name, target):
        path = os.path.join(directory, name)
        subprocess.run(
            [compiler, "cc", "-target", target, "-O1", "-o", path, source], check=True, timeout=300
        )
        paths[name] = path

    link("arm64", "aarch64-macos.11.0")
    link("x86_64", "x86_64-macos.10.13")
    link("arm64-minos14", "aarch64-macos.14.0")
    paths["universal"] = os.path.join(directory, "universal")
    subprocess.run(
        [llvm_tool("lipo"), "-create", paths["arm64"], paths["x86_64"], "-output", paths["universal"]],
        check=True,
        timeout=60,
    )
    with open(paths["arm64"], "rb") as f:
        signed = f.read()

    def write(name, data, mode=0o755):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        paths[name] = path

    write("arm64-unsigned", without_signature(signed))
    flipped = bytearray(signed)
    flipped[text_section_offset(signed) + 1] ^= 0x01
    write("arm64-flipped", bytes(flipped))
    write("script", b"#!/bin/sh\nexec true\n")
    with open("/bin/true", "rb") as f:
        write("elf", f.read())
    return paths
