"""The function of a built launcher that a code address of its crash report
lies in, read from the executable's own symbol table with nm (binutils).

This works only for a launcher linked statically at a fixed address, where
the addresses the report prints are the addresses the file gives: no loader
moved it and no shared library holds part of its code."""

import bisect
import re
import shutil
import struct
import subprocess

NM = shutil.which("nm")

_ET_EXEC = 2
_PT_INTERP = 3
_CLONE = re.compile(r" \[clone [^\]]*\]")
_ABI_TAG = re.compile(r"\[abi:[^\]]*\]")
# The same for a name that is not mangled, such as "main.cold".
_PLAIN_CLONE = re.compile(r"(\.(cold|part|constprop|isra)(\.\d+)?)+$")


def fixed_and_static(path):
    """True for a 64-bit little-endian ELF executable that is not position
    independent and names no dynamic loader."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    if data[:6] != b"\x7fELF\x02\x01":
        return False
    (e_type,) = struct.unpack_from("<H", data, 16)
    (e_phoff,) = struct.unpack_from("<Q", data, 32)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 54)
    headers = [struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0] for i in range(e_phnum)]
    return e_type == _ET_EXEC and _PT_INTERP not in headers


def readable_name(demangled):
    """ "launcher::RESOURCEDIR[abi:cxx11]() [clone .cold]" -> "launcher::RESOURCEDIR()",
    "main.cold" -> "main": the compiler's split-off parts count as the
    function they came from."""
    return _PLAIN_CLONE.sub("", _ABI_TAG.sub("", _CLONE.sub("", demangled)))


class SymbolTable:
    def __init__(self, executable):
        listing = subprocess.run(
            [NM, "--demangle", "--print-size", "--defined-only", executable], capture_output=True, check=True
        ).stdout.decode()
        functions = []
        for line in listing.splitlines():
            # "<start> <size> <type> <name>"; symbols without a size have no
            # extent to look an address up in.
            parts = line.split(" ", 3)
            if len(parts) == 4 and parts[2] in ("t", "T", "w", "W"):
                start, size = int(parts[0], 16), int(parts[1], 16)
                if size > 0:
                    functions.append((start, start + size, readable_name(parts[3])))
        functions.sort()
        self._functions = functions
        self._starts = [start for start, _, _ in functions]

    def function_at(self, address):
        """The name of the function whose code holds `address`, or a
        placeholder naming the address when none does."""
        i = bisect.bisect_right(self._starts, address) - 1
        if i >= 0:
            start, end, name = self._functions[i]
            if start <= address < end:
                return name
        return f"<no function at {address:#x}>"

    def call_chain(self, addresses):
        """The functions the report's addresses lie in, innermost first, up to
        and including main. Each address is one where execution would go on
        (a return address): the call before it is at address - 1, which for a
        call that never returns may be the last byte of its function."""
        chain = []
        for address in addresses:
            chain.append(self.function_at(address - 1))
            if chain[-1] == "main":
                break
        return chain
