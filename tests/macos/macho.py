"""A reader for the parts of Mach-O files that decide whether macOS will load
and run them: universal slices, load commands, sections, the symbol table
and the ad-hoc code signature. Bytes in, plain values out."""

import hashlib
import struct
from dataclasses import dataclass, field

FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 0x2

CPU_TYPES = {"arm64": 0x0100000C, "x86_64": 0x01000007}

LC_SEGMENT_64 = 0x19
LC_SYMTAB = 0x2
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_CODE_SIGNATURE = 0x1D
LC_MAIN = 0x80000028
LC_BUILD_VERSION = 0x32
DYLIB_COMMANDS = (
    LC_LOAD_DYLIB,
    LC_LOAD_WEAK_DYLIB,
    LC_REEXPORT_DYLIB,
    LC_LAZY_LOAD_DYLIB,
    LC_LOAD_UPWARD_DYLIB,
)

PLATFORM_MACOS = 1

CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_HASHTYPE_SHA256 = 2
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000


class MachOError(Exception):
    pass


def slices(data):
    """{architecture name: bytes of that slice}; a thin file is one slice."""
    if len(data) < 8:
        raise MachOError("too short for a Mach-O file")
    magic = struct.unpack_from(">I", data)[0]
    names = {v: k for k, v in CPU_TYPES.items()}
    if magic in (FAT_MAGIC, FAT_MAGIC_64):
        count = struct.unpack_from(">I", data, 4)[0]
        result = {}
        offset = 8
        for _ in range(count):
            if magic == FAT_MAGIC:
                cputype, _sub, start, size, _align = struct.unpack_from(">iiIII", data, offset)
                offset += 20
            else:
                cputype, _sub, start, size, _align, _res = struct.unpack_from(">iiQQII", data, offset)
                offset += 32
            name = names.get(cputype & 0xFFFFFFFF, f"cpu {cputype:#x}")
            if start + size > len(data):
                raise MachOError(f"slice {name} runs past the end of the file")
            result[name] = data[start : start + size]
        return result
    thin = MachO(data)
    return {names.get(thin.cputype, f"cpu {thin.cputype:#x}"): data}


@dataclass
class Section:
    segment: str
    name: str
    offset: int
    size: int


@dataclass
class MachO:
    data: bytes
    cputype: int = 0
    filetype: int = 0
    commands: list = field(default_factory=list)  # (cmd, offset of the command)

    def __post_init__(self):
        if len(self.data) < 32 or struct.unpack_from("<I", self.data)[0] != MH_MAGIC_64:
            raise MachOError("not a 64-bit little-endian Mach-O slice")
        (
            _magic,
            self.cputype,
            _sub,
            self.filetype,
            ncmds,
            sizeofcmds,
            _flags,
            _reserved,
        ) = struct.unpack_from("<IIIIIIII", self.data)
        offset = 32
        end = offset + sizeofcmds
        for _ in range(ncmds):
            cmd, cmdsize = struct.unpack_from("<II", self.data, offset)
            if cmdsize < 8 or offset + cmdsize > end:
                raise MachOError(f"load command {cmd:#x} at {offset} has a bad size")
            self.commands.append((cmd, offset))
            offset += cmdsize

    def _find(self, cmd):
        return [offset for c, offset in self.commands if c == cmd]

    def build_version(self):
        """(platform, minimum OS as "x.y.z") of each LC_BUILD_VERSION."""
        result = []
        for offset in self._find(LC_BUILD_VERSION):
            platform, minos = struct.unpack_from("<II", self.data, offset + 8)
            result.append((platform, f"{minos >> 16}.{(minos >> 8) & 0xFF}.{minos & 0xFF}"))
        return result

    def has_main(self):
        return len(self._find(LC_MAIN)) == 1

    def dylibs(self):
        """Install names of the linked libraries, in load-command order: the
        order that two-level namespace library ordinals count in."""
        names = []
        for cmd, offset in self.commands:
            if cmd in DYLIB_COMMANDS:
                name_offset = struct.unpack_from("<I", self.data, offset + 8)[0]
                raw = self.data[offset + name_offset :]
                names.append(raw[: raw.index(b"\0")].decode())
        return names

    def sections(self):
        result = []
        for offset in self._find(LC_SEGMENT_64):
            nsects = struct.unpack_from("<I", self.data, offset + 64)[0]
            at = offset + 72
            for _ in range(nsects):
                sectname, segname = struct.unpack_from("<16s16s", self.data, at)
                _addr, size, file_offset = struct.unpack_from("<QQI", self.data, at + 32)
                result.append(
                    Section(
                        segname.rstrip(b"\0").decode(), sectname.rstrip(b"\0").decode(), file_offset, size
                    )
                )
                at += 80
        return result

    def c_strings(self):
        """Every NUL-terminated string of __TEXT,__cstring."""
        found = set()
        for section in self.sections():
            if (section.segment, section.name) == ("__TEXT", "__cstring"):
                body = self.data[section.offset : section.offset + section.size]
                found.update(body.split(b"\0"))
        return found

    def undefined_symbols(self):
        """{name: library ordinal} of the symbols bound at load time."""
        result = {}
        for offset in self._find(LC_SYMTAB):
            symoff, nsyms, stroff, _strsize = struct.unpack_from("<IIII", self.data, offset + 8)
            for i in range(nsyms):
                strx, n_type, _sect, n_desc, _value = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * i)
                if n_type & 0xE0:  # debugging entry
                    continue
                if n_type & 0x0E == 0 and n_type & 0x01:
                    raw = self.data[stroff + strx :]
                    result[raw[: raw.index(b"\0")].decode()] = (n_desc >> 8) & 0xFF
        return result

    def code_signature(self):
        """(offset, size) of the embedded signature, or None when unsigned."""
        found = self._find(LC_CODE_SIGNATURE)
        if not found:
            return None
        return struct.unpack_from("<II", self.data, found[0] + 8)


@dataclass
class CodeDirectory:
    flags: int
    identifier: str
    hash_type: int
    page_size: int
    code_limit: int
    hashes: list


def code_directory(slice_data, signature_offset):
    blob = slice_data[signature_offset:]
    magic, _length, count = struct.unpack_from(">III", blob)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise MachOError(f"signature magic {magic:#x} is not an embedded signature")
    for i in range(count):
        slot, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if slot != CSSLOT_CODEDIRECTORY:
            continue
        cd = blob[at:]
        (
            magic,
            _length,
            _version,
            flags,
            hash_offset,
            ident_offset,
            _n_special,
            n_code,
            code_limit,
            hash_size,
            hash_type,
            _platform,
            page_log2,
        ) = struct.unpack_from(">IIIIIIIIIBBBB", cd)
        if magic != CSMAGIC_CODEDIRECTORY:
            raise MachOError(f"code directory magic {magic:#x}")
        identifier = cd[ident_offset : cd.index(b"\0", ident_offset)].decode()
        hashes = [cd[hash_offset + k * hash_size : hash_offset + (k + 1) * hash_size] for k in range(n_code)]
        return CodeDirectory(flags, identifier, hash_type, 1 << page_log2, code_limit, hashes)
    raise MachOError("the signature has no code directory")


def mismatched_pages(slice_data, directory):
    """Indices of the pages whose SHA-256 differs from the code directory's,
    plus the page count the code limit calls for when the counts differ."""
    if directory.hash_type != CS_HASHTYPE_SHA256:
        raise MachOError(f"hash type {directory.hash_type} is not SHA-256")
    pages = (directory.code_limit + directory.page_size - 1) // directory.page_size
    wrong = []
    if pages != len(directory.hashes):
        wrong.append(("page count", pages, len(directory.hashes)))
    for k, expected in enumerate(directory.hashes):
        start = k * directory.page_size
        page = slice_data[start : min(start + directory.page_size, directory.code_limit)]
        if hashlib.sha256(page).digest() != expected:
            wrong.append(k)
    return wrong
