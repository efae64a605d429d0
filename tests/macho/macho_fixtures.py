"""Real Mach-O files for the reader's and the checks' tests, built here with
the cross toolchain (zig, LLVM's lipo): a signed arm64+x86_64 korvane, an
x86_64-only one, an arm64 one without a signature, one with a flipped byte in
__TEXT, one whose minimum macOS is 14, an ELF and a script."""

import hashlib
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


def changed(data, at):
    """`data` with the byte at `at` changed."""
    data = bytearray(data)
    data[at] ^= 0x01
    return bytes(data)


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
    subprocess.run(
        [
            compiler,
            "cc",
            "-target",
            "aarch64-macos.11.0",
            "-shared",
            "-O1",
            "-o",
            os.path.join(directory, "dylib"),
            source,
        ],
        check=True,
        timeout=300,
    )
    paths["dylib"] = os.path.join(directory, "dylib")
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
    # Signed again here by the published layout: two directories and the
    # three bound blobs, intact and with one part changed.
    resigned = resign(signed, hash_types=(1, 2), cms=b"")
    offsets = blob_offsets(resigned)
    write("arm64-resigned", resigned)
    write("arm64-entitlements-changed", changed(resigned, offsets[5] + 40))
    write(
        "arm64-sha1-page-changed",
        changed(resigned, offsets[0] + struct.unpack_from(">I", resigned, offsets[0] + 16)[0]),
    )
    write("arm64-exec-segment-zero", resign(signed, cms=b"", exec_seg=(0, 0)))
    write("script", b"#!/bin/sh\nexec true\n")
    with open("/bin/true", "rb") as f:
        write("elf", f.read())
    return paths


# What a signer writes, in its own words (written here from the published
# layout): every field big-endian.
CD_MAGIC, SUPER_MAGIC, REQ_SET_MAGIC = 0xFADE0C02, 0xFADE0CC0, 0xFADE0C01
ENT_MAGIC, DER_MAGIC, CMS_MAGIC = 0xFADE7171, 0xFADE7172, 0xFADE0B01
HASH_NAMES = {1: ("sha1", 20), 2: ("sha256", 32), 4: ("sha384", 48)}
ENTITLEMENTS = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
    b"\t<key>com.apple.security.cs.allow-jit</key>\n\t<true/>\n</dict>\n</plist>\n"
)
DER_ENTITLEMENTS = bytes.fromhex("7014020101b00f300d0c08616c6c6f772d6a69740101ff")


def segment(data, name):
    """(command offset, fileoff, filesize) of a thin 64-bit file's segment."""
    for at, cmd, _ in load_commands(data):
        if cmd == LC_SEGMENT_64 and data[at + 8 : at + 24].rstrip(b"\0") == name:
            fileoff, filesize = struct.unpack_from("<QQ", data, at + 40)
            return at, fileoff, filesize
    raise AssertionError("no segment " + name.decode())


def code_directory(code, identifier, hash_type, special, flags, exec_seg, page_log2=12):
    """A code directory of version 0x20400 over `code`, with `special`
    ({slot number: hash}) in its special slots."""
    name, size = HASH_NAMES[hash_type]
    page = 1 << page_log2
    hashes = b"".join(hashlib.new(name, code[i : i + page]).digest() for i in range(0, len(code), page))
    n_special = max(special, default=0)
    slots = b"".join(special.get(n, bytes(size)) for n in range(n_special, 0, -1))
    ident = identifier.encode() + b"\0"
    hash_offset = 88 + len(ident) + len(slots)
    length = hash_offset + len(hashes)
    head = struct.pack(
        ">9I4B4IQQQQ",
        CD_MAGIC,
        length,
        0x20400,
        flags,
        hash_offset,
        88,
        n_special,
        len(hashes) // size,
        len(code),
        size,
        hash_type,
        0,
        page_log2,
        0,
        0,
        0,
        0,
        0,
        exec_seg[0],
        exec_seg[1],
        1,
    )
    return head + ident + slots + hashes


def blob(magic, payload):
    return struct.pack(">II", magic, 8 + len(payload)) + payload


def superblob(entries):
    """A SuperBlob of (type, blob bytes) in order."""
    at = 12 + 8 * len(entries)
    index, body = b"", b""
    for kind, data in entries:
        index += struct.pack(">II", kind, at + len(body))
        body += data
    return struct.pack(">III", SUPER_MAGIC, at + len(body), len(entries)) + index + body


def cms_over(directory, scratch):
    """A detached CMS SignedData over `directory` by a self-signed test
    certificate, as openssl writes it (no Apple attributes)."""
    key, cert = os.path.join(scratch, "key.pem"), os.path.join(scratch, "cert.pem")
    if not os.path.exists(cert):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
            + ["-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Test Signer/OU=TESTTEAM01"],
            check=True,
            capture_output=True,
            timeout=60,
        )
    content = os.path.join(scratch, "cd.bin")
    with open(content, "wb") as f:
        f.write(directory)
    return subprocess.run(
        ["openssl", "cms", "-sign", "-binary", "-nosmimecap", "-md", "sha256", "-in", content]
        + ["-signer", cert, "-inkey", key, "-outform", "DER"],
        check=True,
        capture_output=True,
        timeout=60,
    ).stdout


def resign(
    data, identifier="org.example.fixture", hash_types=(2,), flags=0x2, blobs=True, cms=None, exec_seg=None
):
    """The thin 64-bit `data` signed anew in its signature's place: one code
    directory a hash type (the first the primary, the others alternates),
    with the requirement set and both entitlements blobs bound in slots -2,
    -5, -7 when `blobs`, and a CMS blob (b"" for the empty one ad-hoc
    signers write, or a directory for cms_over's scratch files) when `cms`
    is not None."""
    data = bytearray(data)
    for at, cmd, _ in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            sig_at = at
            dataoff = struct.unpack_from("<I", data, at + 8)[0]
    _, text_off, text_size = segment(data, b"__TEXT")
    if exec_seg is not None:
        text_off, text_size = exec_seg
    extra = []
    if blobs:
        extra = [(2, blob(REQ_SET_MAGIC, struct.pack(">I", 0))), (5, blob(ENT_MAGIC, ENTITLEMENTS))]
        extra.append((7, blob(DER_MAGIC, DER_ENTITLEMENTS)))

    def sign(code):
        directories = []
        for hash_type in hash_types:
            name, size = HASH_NAMES[hash_type]
            special = {kind: hashlib.new(name, b).digest()[:size] for kind, b in extra}
            directories.append(
                code_directory(code, identifier, hash_type, special, flags, (text_off, text_size))
            )
        entries = [(0, directories[0])] + extra
        entries += [(0x1000 + i, d) for i, d in enumerate(directories[1:])]
        if cms is not None:
            entries.append((0x10000, blob(CMS_MAGIC, cms_over(directories[0], cms) if cms else b"")))
        signature = superblob(entries)
        return signature + bytes(-len(signature) % 16)

    # The load commands name the signature's size, and are signed: sized
    # first with a CMS blob of room to spare, then signed over the final
    # header.
    size = len(sign(bytes(data[:dataoff]))) + (4096 if cms else 0)
    struct.pack_into("<I", data, sig_at + 12, size)
    link_at, link_off, _ = segment(data, b"__LINKEDIT")
    struct.pack_into("<Q", data, link_at + 48, dataoff + size - link_off)
    struct.pack_into("<Q", data, link_at + 32, (dataoff + size - link_off + 0x3FFF) & ~0x3FFF)
    signature = sign(bytes(data[:dataoff]))
    assert len(signature) <= size
    signature += bytes(size - len(signature))
    return bytes(data[:dataoff]) + signature


def blob_offsets(data):
    """{SuperBlob type: file offset of its blob} of a thin file's signature."""
    for at, cmd, _ in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            dataoff = struct.unpack_from("<I", data, at + 8)[0]
    count = struct.unpack_from(">I", data, dataoff + 8)[0]
    found = {}
    for i in range(count):
        kind, offset = struct.unpack_from(">II", data, dataoff + 12 + 8 * i)
        found[kind] = dataoff + offset
    return found


def huge_code_limit(data, path, limit=1 << 40):
    """A file of a few KiB on disk, sparse to `limit` bytes, whose one code
    directory claims all of them as one page of code: a check that trusted
    it would hash all of it."""
    data = bytearray(data)
    for at, cmd, _ in load_commands(data):
        if cmd == LC_CODE_SIGNATURE:
            sig_at = at
            dataoff = struct.unpack_from("<I", data, at + 8)[0]
    ident = b"huge\0"
    fields = (CD_MAGIC, 64 + len(ident) + 32, 0x20300, 0x2, 64 + len(ident), 64, 0, 1, 0, 32, 2, 0, 0)
    head = struct.pack(">9I4B4IQ", *fields, 0, 0, 0, 0, limit)
    signature = superblob([(0, head + ident + bytes(32))])
    struct.pack_into("<I", data, sig_at + 12, len(signature))
    with open(path, "wb") as f:
        f.write(data[:dataoff] + signature)
        f.truncate(limit + 4096)
    os.chmod(path, 0o755)
