"""Loads one slice of a Mach-O executable, and the dylibs that stand in for
parts of libSystem, into an emulated CPU (Unicorn) and runs it the way dyld
and the kernel start a process on macOS.

What it does, as dyld does it: segments mapped at a non-zero slide with 4 KiB
granularity (16 KiB rounding makes x86_64's segments overlap), rebases, binds,
lazy binds through __stub_helper and dyld_stub_binder, each segment's initprot
set after the fixups (a write to __TEXT faults), __mod_init_func run, then
main(argc, argv, envp, apple) on a 16-byte aligned stack and exit(main()).

Every imported symbol is bound to a slot of a page that is readable but not
executable: a call through it stops the CPU with a fetch fault, and the model
(libsystem_model) handles the call in Python. A format this loader does not
know is refused with what it met, never run in part.
"""

import struct
from dataclasses import dataclass, field

from unicorn import (
    UC_ARCH_ARM64,
    UC_ARCH_X86,
    UC_ERR_FETCH_PROT,
    UC_HOOK_BLOCK,
    UC_HOOK_CODE,
    UC_MODE_64,
    UC_MODE_ARM,
    UC_PROT_READ,
    UC_PROT_WRITE,
    Uc,
    UcError,
)
from unicorn import arm64_const as A
from unicorn import x86_const as X

import macho

PAGE = 0x1000
MH_DYLIB = 0x6
MH_HAS_TLV_DESCRIPTORS = 0x800000

LC_SEGMENT_64 = 0x19
LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_LOAD_DYLIB = 0xC
LC_ID_DYLIB = 0xD
LC_LOAD_DYLINKER = 0xE
LC_UUID = 0x1B
LC_CODE_SIGNATURE = 0x1D
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x80000022
LC_FUNCTION_STARTS = 0x26
LC_DATA_IN_CODE = 0x29
LC_SOURCE_VERSION = 0x2A
LC_BUILD_VERSION = 0x32
LC_MAIN = 0x80000028

# Commands that carry nothing a loader acts on.
INERT_COMMANDS = {
    LC_DYSYMTAB,
    LC_LOAD_DYLINKER,
    LC_UUID,
    LC_CODE_SIGNATURE,
    LC_FUNCTION_STARTS,
    LC_DATA_IN_CODE,
    LC_SOURCE_VERSION,
    LC_BUILD_VERSION,
}
HANDLED_COMMANDS = {
    LC_SEGMENT_64,
    LC_SYMTAB,
    LC_LOAD_DYLIB,
    LC_ID_DYLIB,
    LC_DYLD_INFO,
    LC_DYLD_INFO_ONLY,
    LC_MAIN,
}
KNOWN_NAMES = {
    0x80000034: "LC_DYLD_CHAINED_FIXUPS",
    0x80000033: "LC_DYLD_EXPORTS_TRIE",
    0x80000018: "LC_LOAD_WEAK_DYLIB",
    0x8000001F: "LC_REEXPORT_DYLIB",
    0x8000001C: "LC_RPATH",
    0x80000023: "LC_LOAD_UPWARD_DYLIB",
    0x20: "LC_LAZY_LOAD_DYLIB",
    0x5: "LC_UNIXTHREAD",
    0x2C: "LC_ENCRYPTION_INFO_64",
    0x24: "LC_VERSION_MIN_MACOSX",
    0x1: "LC_SEGMENT",
}

SECTION_TYPE = 0xFF
S_MOD_INIT_FUNC_POINTERS = 0x9
S_MOD_TERM_FUNC_POINTERS = 0xA
S_INIT_FUNC_OFFSETS = 0x16
THREAD_LOCAL_TYPES = {0x11, 0x12, 0x13, 0x14, 0x15}

N_STAB = 0xE0
N_TYPE = 0x0E
N_SECT = 0xE
N_EXT = 0x01


class LoadError(Exception):
    """The file uses something this loader cannot do as dyld would."""


class EmulationFault(Exception):
    """The guest did something no process on macOS survives: a fault, a hang."""


@dataclass
class Segment:
    name: str
    vmaddr: int
    vmsize: int
    fileoff: int
    filesize: int
    initprot: int
    sections: list = field(default_factory=list)


@dataclass
class Section:
    segment: str
    name: str
    addr: int
    size: int
    offset: int
    flags: int


def read_uleb(data, at, signed=False):
    """The LEB128 number at `at` in `data`, and where the next one starts."""
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            if signed and b & 0x40:
                value -= 1 << shift
            return value, at


def _cstr(data, at):
    return data[at : data.index(b"\0", at)].decode()


class Image:
    """One thin Mach-O file as laid out in memory at `slide`."""

    def __init__(self, data, name, slide):
        self.data, self.name, self.slide = data, name, slide
        (
            magic,
            self.cputype,
            _sub,
            self.filetype,
            ncmds,
            sizeofcmds,
            self.flags,
            _reserved,
        ) = struct.unpack_from("<IIIIIIII", data)
        if magic != macho.MH_MAGIC_64:
            raise LoadError(f"{name}: not a 64-bit little-endian Mach-O slice")
        if self.flags & MH_HAS_TLV_DESCRIPTORS:
            raise LoadError(f"{name}: thread-local variables (MH_HAS_TLV_DESCRIPTORS)")
        self.segments, self.dylibs = [], []
        self.dyld_info = None
        self.symtab = None
        self.entryoff = None
        at = 32
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, at)
            if cmd not in HANDLED_COMMANDS | INERT_COMMANDS:
                raise LoadError(f"{name}: load command {KNOWN_NAMES.get(cmd, hex(cmd))} is not supported")
            if cmd == LC_SEGMENT_64:
                self._segment(at)
            elif cmd == LC_SYMTAB:
                self.symtab = struct.unpack_from("<IIII", data, at + 8)
            elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
                self.dyld_info = struct.unpack_from("<10I", data, at + 8)
            elif cmd == LC_MAIN:
                self.entryoff = struct.unpack_from("<Q", data, at + 8)[0]
            elif cmd == LC_LOAD_DYLIB:
                self.dylibs.append(_cstr(data, at + struct.unpack_from("<I", data, at + 8)[0]))
            at += size
        if at - 32 != sizeofcmds:
            raise LoadError(f"{name}: load commands do not fill sizeofcmds")
        if self.dyld_info is None:
            raise LoadError(f"{name}: no LC_DYLD_INFO: only classic dyld opcodes are supported")
        if self.filetype == macho.MH_EXECUTE and self.entryoff is None:
            raise LoadError(f"{name}: no LC_MAIN")
        self.symbols = self._symbols()

    def _segment(self, at):
        segname, vmaddr, vmsize, fileoff, filesize, _maxprot, initprot, nsects, _flags = struct.unpack_from(
            "<16sQQQQiiII", self.data, at + 8
        )
        segment = Segment(segname.rstrip(b"\0").decode(), vmaddr, vmsize, fileoff, filesize, initprot)
        s = at + 72
        for _ in range(nsects):
            sectname, sseg, addr, size, offset, _align, _reloff, _nreloc, flags = struct.unpack_from(
                "<16s16sQQIIIII", self.data, s
            )
            section = Section(
                sseg.rstrip(b"\0").decode(), sectname.rstrip(b"\0").decode(), addr, size, offset, flags
            )
            kind = flags & SECTION_TYPE
            if kind in THREAD_LOCAL_TYPES:
                raise LoadError(f"{self.name}: thread-local section {section.segment},{section.name}")
            if kind in (S_MOD_TERM_FUNC_POINTERS, S_INIT_FUNC_OFFSETS) and size:
                raise LoadError(f"{self.name}: section type {kind:#x} ({section.name}) is not supported")
            segment.sections.append(section)
            s += 80
        self.segments.append(segment)

    def _symbols(self):
        """(name, unslid address, external) of every defined symbol."""
        result = []
        if self.symtab is None:
            return result
        symoff, nsyms, stroff, _strsize = self.symtab
        for i in range(nsyms):
            strx, n_type, _sect, _desc, value = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * i)
            if n_type & N_STAB or n_type & N_TYPE != N_SECT:
                continue
            result.append((_cstr(self.data, stroff + strx), value, bool(n_type & N_EXT)))
        return result

    def exports(self):
        return {name: value + self.slide for name, value, external in self.symbols if external}

    def section(self, segment, name):
        for seg in self.segments:
            for s in seg.sections:
                if (s.segment, s.name) == (segment, name):
                    return s
        return None

    def text_range(self):
        text = next(s for s in self.segments if s.name == "__TEXT")
        return text.vmaddr + self.slide, text.vmaddr + self.slide + text.vmsize

    def header_address(self):
        return self.text_range()[0]

    def init_functions(self, read_pointer):
        found = []
        for seg in self.segments:
            for s in seg.sections:
                if s.flags & SECTION_TYPE == S_MOD_INIT_FUNC_POINTERS:
                    found += [read_pointer(s.addr + self.slide + 8 * i) for i in range(s.size // 8)]
        return found

    def entry(self):
        return self.header_address() + self.entryoff

    # --- dyld info opcodes ------------------------------------------------

    def rebases(self):
        """Addresses of the pointers to slide."""
        rebase_off, rebase_size = self.dyld_info[0], self.dyld_info[1]
        ops = self.data[rebase_off : rebase_off + rebase_size]
        i, seg, off, out = 0, 0, 0, []
        kind = 0

        def uleb():
            nonlocal i
            value, i = read_uleb(ops, i)
            return value

        while i < len(ops):
            byte = ops[i]
            i += 1
            op, imm = byte & 0xF0, byte & 0x0F
            if op == 0x00:  # DONE
                break
            if op == 0x10:  # SET_TYPE_IMM
                kind = imm
                if kind != 1:
                    raise LoadError(f"{self.name}: rebase type {kind} is not a pointer")
            elif op == 0x20:  # SET_SEGMENT_AND_OFFSET_ULEB
                seg, off = imm, uleb()
            elif op == 0x30:  # ADD_ADDR_ULEB
                off += uleb()
            elif op == 0x40:  # ADD_ADDR_IMM_SCALED
                off += imm * 8
            elif op == 0x50:  # DO_REBASE_IMM_TIMES
                for _ in range(imm):
                    out.append(self.segments[seg].vmaddr + off)
                    off += 8
            elif op == 0x60:  # DO_REBASE_ULEB_TIMES
                for _ in range(uleb()):
                    out.append(self.segments[seg].vmaddr + off)
                    off += 8
            elif op == 0x70:  # DO_REBASE_ADD_ADDR_ULEB
                out.append(self.segments[seg].vmaddr + off)
                off += 8 + uleb()
            elif op == 0x80:  # DO_REBASE_ULEB_TIMES_SKIPPING_ULEB
                count, skip = uleb(), uleb()
                for _ in range(count):
                    out.append(self.segments[seg].vmaddr + off)
                    off += 8 + skip
            else:
                raise LoadError(f"{self.name}: rebase opcode {byte:#x}")
        return out

    def binds(self, which, start=0, one=False):
        """(address, symbol, ordinal, addend) of the binds in table `which`
        ("bind", "weak", "lazy"); a lazy bind from `start` when `one`."""
        offsets = {"bind": (2, 3), "weak": (4, 5), "lazy": (6, 7)}[which]
        base, size = self.dyld_info[offsets[0]], self.dyld_info[offsets[1]]
        ops = self.data[base : base + size]
        i, seg, off, out = start, 0, 0, []
        symbol, ordinal, addend = None, 0, 0

        def uleb():
            nonlocal i
            value, i = read_uleb(ops, i)
            return value

        def sleb():
            nonlocal i
            value, i = read_uleb(ops, i, signed=True)
            return value

        while i < len(ops):
            byte = ops[i]
            i += 1
            op, imm = byte & 0xF0, byte & 0x0F
            if op == 0x00:  # DONE
                if one or which != "lazy":
                    break
                continue  # the lazy table is a run of single binds
            if op == 0x10:
                ordinal = imm
            elif op == 0x20:
                ordinal = uleb()
            elif op == 0x30:
                ordinal = imm - 16 if imm else 0  # special: self, main, flat
            elif op == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM
                end = ops.index(b"\0", i)
                symbol = ops[i:end].decode()
                i = end + 1
            elif op == 0x50:  # SET_TYPE_IMM
                if imm != 1:
                    raise LoadError(f"{self.name}: bind type {imm} is not a pointer")
            elif op == 0x60:
                addend = sleb()
            elif op == 0x70:
                seg, off = imm, uleb()
            elif op == 0x80:
                off += uleb()
            elif op == 0x90:  # DO_BIND
                out.append((self.segments[seg].vmaddr + off, symbol, ordinal, addend))
                off += 8
            elif op == 0xA0:  # DO_BIND_ADD_ADDR_ULEB
                out.append((self.segments[seg].vmaddr + off, symbol, ordinal, addend))
                off += 8 + uleb()
            elif op == 0xB0:  # DO_BIND_ADD_ADDR_IMM_SCALED
                out.append((self.segments[seg].vmaddr + off, symbol, ordinal, addend))
                off += 8 + imm * 8
            elif op == 0xC0:  # DO_BIND_ULEB_TIMES_SKIPPING_ULEB
                count, skip = uleb(), uleb()
                for _ in range(count):
                    out.append((self.segments[seg].vmaddr + off, symbol, ordinal, addend))
                    off += 8 + skip
            else:
                raise LoadError(f"{self.name}: bind opcode {byte:#x}")
        return out


class Arch:
    """The parts of a CPU's calling convention that the runner needs."""


class Arm64(Arch):
    name = "arm64"
    uc_arch, uc_mode = UC_ARCH_ARM64, UC_MODE_ARM
    pc, sp = A.UC_ARM64_REG_PC, A.UC_ARM64_REG_SP
    args = [getattr(A, f"UC_ARM64_REG_X{i}") for i in range(8)]
    ret = A.UC_ARM64_REG_X0
    fp, lr = A.UC_ARM64_REG_X29, A.UC_ARM64_REG_X30
    # Darwin arm64 passes every variadic argument on the stack, 8 bytes each.
    variadic_in_registers = False

    def return_address(self, cpu):
        return cpu.reg(self.lr)

    def do_return(self, cpu):
        cpu.set_reg(self.pc, cpu.reg(self.lr))

    def set_up_call(self, cpu, function, args, return_to):
        sp = (cpu.reg(self.sp) - 512) & ~0xF
        cpu.set_reg(self.sp, sp)
        for reg, value in zip(self.args, args):
            cpu.set_reg(reg, value)
        cpu.set_reg(self.lr, return_to)
        cpu.set_reg(self.pc, function)

    def stack_args_base(self, cpu):
        return cpu.reg(self.sp)


class X86_64(Arch):
    name = "x86_64"
    uc_arch, uc_mode = UC_ARCH_X86, UC_MODE_64
    pc, sp = X.UC_X86_REG_RIP, X.UC_X86_REG_RSP
    args = [
        X.UC_X86_REG_RDI,
        X.UC_X86_REG_RSI,
        X.UC_X86_REG_RDX,
        X.UC_X86_REG_RCX,
        X.UC_X86_REG_R8,
        X.UC_X86_REG_R9,
    ]
    ret = X.UC_X86_REG_RAX
    fp, lr = X.UC_X86_REG_RBP, None
    variadic_in_registers = True

    def return_address(self, cpu):
        return cpu.read_u64(cpu.reg(self.sp))

    def do_return(self, cpu):
        sp = cpu.reg(self.sp)
        cpu.set_reg(self.pc, cpu.read_u64(sp))
        cpu.set_reg(self.sp, sp + 8)

    def set_up_call(self, cpu, function, args, return_to):
        sp = ((cpu.reg(self.sp) - 512) & ~0xF) - 8
        cpu.write_u64(sp, return_to)
        cpu.set_reg(self.sp, sp)
        for reg, value in zip(self.args, args):
            cpu.set_reg(reg, value)
        cpu.set_reg(self.pc, function)

    def stack_args_base(self, cpu):
        return cpu.reg(self.sp) + 8  # above the return address


ARCHES = {"arm64": Arm64(), "x86_64": X86_64()}

# Where things live in the emulated address space.
MAIN_SLIDE = 0x7_0000_0000  # the executable: 0x1_0000_0000 + slide
DYLIB_BASE = 0x20_0000_0000
TRAP_BASE = 0x30_0000_0000  # one 16-byte slot per modelled symbol; readable, never executable
TRAP_SIZE = 0x10_0000
DATA_BASE = 0x31_0000_0000  # the model's own data: errno, FILE objects, locale tables
DATA_SIZE = 0x10_0000
HEAP_BASE = 0x40_0000_0000
STACK_TOP = 0x7F_F000_0000
STACK_SIZE = 0x10_0000


class Cpu:
    """A Unicorn instance with the few memory and register helpers we use."""

    def __init__(self, arch):
        self.arch = arch
        self.uc = Uc(arch.uc_arch, arch.uc_mode)

    def reg(self, r):
        return self.uc.reg_read(r)

    def set_reg(self, r, value):
        self.uc.reg_write(r, value & 0xFFFFFFFFFFFFFFFF)

    def read(self, address, size):
        return bytes(self.uc.mem_read(address, size))

    def write(self, address, data):
        self.uc.mem_write(address, bytes(data))

    def read_u64(self, address):
        return struct.unpack("<Q", self.read(address, 8))[0]

    def write_u64(self, address, value):
        self.write(address, struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF))

    def read_u32(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def write_u32(self, address, value):
        self.write(address, struct.pack("<I", value & 0xFFFFFFFF))

    def c_string(self, address, limit=1 << 20):
        out = bytearray()
        while len(out) < limit:
            chunk = self.read(address + len(out), 64 - (address + len(out)) % 64)
            end = chunk.find(b"\0")
            if end >= 0:
                return bytes(out + chunk[:end])
            out += chunk
        raise EmulationFault(f"no NUL within {limit} bytes at {address:#x}")

    def c_string_array(self, address):
        out = []
        while True:
            p = self.read_u64(address + 8 * len(out))
            if p == 0:
                return out
            out.append(self.c_string(p))


class ProcessEnded(Exception):
    """The emulated process is gone: it exited, was killed or became another program."""

    def __init__(self, how, value, record=None):
        super().__init__(f"{how} {value}")
        self.how, self.value, self.record = how, value, record  # "exit"/"signal"/"execve"

    def wait_status(self):
        if self.how == "exit":
            return (self.value & 0xFF) << 8
        if self.how == "signal":
            return self.value & 0x7F
        raise ValueError(self.how)


class Machine:
    """One emulated process: the images, the CPU, and the model that answers
    its calls into libSystem."""

    def __init__(self, arch_name, executable, model, dylibs=()):
        self.arch = ARCHES[arch_name]
        self.cpu = Cpu(self.arch)
        self.model = model
        self.trap_names, self.trap_addresses = {}, {}
        self.instructions = None
        self.cpu.uc.mem_map(TRAP_BASE, TRAP_SIZE, UC_PROT_READ)
        self.cpu.uc.mem_map(DATA_BASE, DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.cpu.uc.mem_map(STACK_TOP - STACK_SIZE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.heap_mapped = HEAP_BASE
        self.return_to_model = self.trap("<return to the model>")
        self.main_returned = self.trap("<main returned>")
        model.attach(self)
        self.dylibs = []
        base = DYLIB_BASE
        for name, data in dylibs:
            image = Image(data, name, base)
            self._map(image)
            self.dylibs.append(image)
            base += 0x1_0000_0000
        self.main = Image(executable, "executable", MAIN_SLIDE)
        self._map(self.main)
        self.images = [self.main, *self.dylibs]
        self.exports = {}
        for image in self.dylibs:
            self.exports.update(image.exports())
        for image in self.images:
            self._fix_up(image)
        for image in self.images:
            self._protect(image)

    # --- loading ------------------------------------------------------------

    def trap(self, name):
        if name not in self.trap_addresses:
            address = TRAP_BASE + 16 * len(self.trap_addresses)
            self.trap_addresses[name] = address
            self.trap_names[address] = name
        return self.trap_addresses[name]

    def _map(self, image):
        for seg in image.segments:
            if seg.vmsize == 0 or (seg.initprot == 0 and seg.filesize == 0):
                continue  # __PAGEZERO: left unmapped, so a null pointer faults
            start = (seg.vmaddr + image.slide) & ~(PAGE - 1)
            end = (seg.vmaddr + image.slide + seg.vmsize + PAGE - 1) & ~(PAGE - 1)
            self.cpu.uc.mem_map(start, end - start, UC_PROT_READ | UC_PROT_WRITE)
            self.cpu.write(seg.vmaddr + image.slide, image.data[seg.fileoff : seg.fileoff + seg.filesize])

    def _protect(self, image):
        for seg in image.segments:
            if seg.vmsize == 0 or (seg.initprot == 0 and seg.filesize == 0):
                continue
            start = (seg.vmaddr + image.slide) & ~(PAGE - 1)
            end = (seg.vmaddr + image.slide + seg.vmsize + PAGE - 1) & ~(PAGE - 1)
            self.cpu.uc.mem_protect(start, end - start, seg.initprot & 7)

    def resolve(self, image, symbol, ordinal):
        """Where a bound symbol of `image` lives: in a dylib that stands in for
        part of libSystem (the unwinder), or in the model."""
        if ordinal <= 0:
            raise LoadError(f"{image.name}: bind of {symbol} with special ordinal {ordinal}")
        library = image.dylibs[ordinal - 1]
        if library != "/usr/lib/libSystem.B.dylib":
            raise LoadError(f"{image.name}: {symbol} is bound to {library}, not libSystem")
        if symbol in self.exports:
            return self.exports[symbol]
        return self.model.address_of(symbol)

    def _fix_up(self, image):
        for address in image.rebases():
            a = address + image.slide
            self.cpu.write_u64(a, self.cpu.read_u64(a) + image.slide)
        for address, symbol, ordinal, addend in image.binds("bind"):
            self.cpu.write_u64(address + image.slide, self.resolve(image, symbol, ordinal) + addend)
        if image.binds("weak"):
            raise LoadError(f"{image.name}: weak binds are not supported")
        # Every lazy bind must name something there is: dyld itself would
        # only find out at the first call.
        for _address, symbol, ordinal, _addend in image.binds("lazy"):
            self.resolve(image, symbol, ordinal)

    def lazy_bind(self, image, offset):
        [(address, symbol, ordinal, addend)] = image.binds("lazy", start=offset, one=True)
        target = self.resolve(image, symbol, ordinal) + addend
        self.cpu.write_u64(address + image.slide, target)
        return target

    def image_at(self, address):
        for image in self.images:
            start, end = image.text_range()
            if start <= address < end:
                return image
        return None

    # --- running --------------------------------------------------------------

    def watch(self, address, callback):
        """Calls `callback(machine)` each time the CPU enters a basic block at
        `address` (a function's entry always starts one)."""

        def entered(_uc, at, _size, _data):
            if at == address:
                callback(self)

        self.cpu.uc.hook_add(UC_HOOK_BLOCK, entered, begin=address, end=address)

    def frame_walk(self):
        """The return addresses that the chain of frame records gives, read
        at the entry of a function: the link register's (or the pushed one),
        then each record's saved return address, until a null frame pointer."""
        cpu, arch = self.cpu, self.arch
        chain = [arch.return_address(cpu)]
        fp = cpu.reg(arch.fp)
        while fp and STACK_TOP - STACK_SIZE <= fp < STACK_TOP and len(chain) < 64:
            chain.append(cpu.read_u64(fp + 8))
            fp = cpu.read_u64(fp)
        return chain

    def count_instructions(self):
        self.instructions = 0

        def count(_uc, _address, _size, _data):
            self.instructions += 1

        self.cpu.uc.hook_add(UC_HOOK_CODE, count)

    def run(self, pc, stop):
        """Runs from `pc` until the CPU reaches the trap `stop`, handling every
        call into the model on the way."""
        cpu = self.cpu
        while True:
            try:
                # No time limit here: Unicorn's starts a timer thread per
                # start, which made a run of 2000 calls 60 times slower.
                # ctest's timeout ends a guest that hangs.
                cpu.uc.emu_start(pc, 0)
                raise EmulationFault(
                    f"stopped at {cpu.reg(self.arch.pc):#x} without a fault " "(a jump to 0)"
                )
            except UcError as error:
                pc = cpu.reg(self.arch.pc)
                if error.errno != UC_ERR_FETCH_PROT or pc not in self.trap_names:
                    raise EmulationFault(f"{error} at pc {pc:#x}{self.where(pc)}") from None
            if pc == stop:
                return
            self.model.call(self.trap_names[pc])
            pc = cpu.reg(self.arch.pc)

    def where(self, pc):
        image = self.image_at(pc)
        if image is None:
            return ""
        return f" ({image.name}+{pc - image.header_address():#x})"

    def call_guest(self, function, *args):
        """Calls a guest function from inside a model call and gives its
        result; the caller's registers are as they were afterwards."""
        saved = self.cpu.uc.context_save()
        self.arch.set_up_call(self.cpu, function, args, self.return_to_model)
        self.run(function, self.return_to_model)
        result = self.cpu.reg(self.arch.ret)
        self.cpu.uc.context_restore(saved)
        return result

    def start(self, argv, envp, apple=None):
        """Runs the process: initializers, then main; ends with ProcessEnded.
        The first apple string is the path the kernel was given, as
        "executable_path=PATH" (here argv[0], which the tests give as that
        path)."""
        cpu = self.cpu
        if apple is None:
            apple = (b"executable_path=" + (argv[0] if argv else b""),)
        sp = STACK_TOP - 0x100
        strings = {}
        for s in [*argv, *envp, *apple]:
            sp -= len(s) + 1
            cpu.write(sp, s + b"\0")
            strings.setdefault(s, sp)
        pointers = (
            [strings[a] for a in argv]
            + [0]
            + [strings[e] for e in envp]
            + [0]
            + [strings[a] for a in apple]
            + [0]
        )
        sp = (sp - 8 * len(pointers)) & ~0xF
        self.argv_address = sp
        for i, p in enumerate(pointers):
            cpu.write_u64(sp + 8 * i, p)
        cpu.set_reg(self.arch.sp, sp - 64)
        argv_at = sp
        envp_at = sp + 8 * (len(argv) + 1)
        apple_at = envp_at + 8 * (len(envp) + 1)
        self.model.started(argc=len(argv), argv=argv_at, envp=envp_at)
        program_vars = self._program_vars(sp - 64 - 0x80, len(argv), argv_at, envp_at)
        for image in [*self.dylibs, self.main]:
            for function in image.init_functions(cpu.read_u64):
                self.call_guest(function, len(argv), argv_at, envp_at, apple_at, program_vars)
        self.instructions_before_entry = self.instructions
        cpu.set_reg(self.arch.sp, sp - 64)
        cpu.set_reg(self.arch.fp, 0)  # the end of the chain of frame records
        self.arch.set_up_call(
            cpu, self.main.entry(), (len(argv), argv_at, envp_at, apple_at), self.main_returned
        )
        self.run(self.main.entry(), None)

    def _program_vars(self, at, argc, argv_at, envp_at):
        """dyld's struct ProgramVars, the fifth argument of an initializer:
        the image's header and where argc, argv, environ and the program's
        name are kept."""
        cpu = self.cpu
        argc_at, argv_cell, environ_cell, progname_cell = at, at + 8, at + 16, at + 24
        cpu.write_u64(argc_at, argc)
        cpu.write_u64(argv_cell, argv_at)
        environ_at = getattr(self.model, "data_symbols", {}).get("_environ")
        if environ_at is None:
            cpu.write_u64(environ_cell, envp_at)
            environ_at = environ_cell
        argv0 = cpu.read_u64(argv_at)
        name = argv0
        if argv0:
            path = cpu.c_string(argv0)
            name = argv0 + path.rfind(b"/") + 1
        cpu.write_u64(progname_cell, name)
        vars_at = at + 32
        for i, value in enumerate(
            (self.main.header_address(), argc_at, argv_cell, environ_at, progname_cell)
        ):
            cpu.write_u64(vars_at + 8 * i, value)
        return vars_at

    # --- fork ----------------------------------------------------------------

    def snapshot(self):
        regions = [
            (start, end, perms, self.cpu.read(start, end - start + 1))
            for start, end, perms in self.cpu.uc.mem_regions()
            if not TRAP_BASE <= start < TRAP_BASE + TRAP_SIZE
        ]
        return regions, self.cpu.uc.context_save(), self.heap_mapped

    def restore(self, snapshot):
        regions, context, heap_mapped = snapshot
        while self.heap_mapped > heap_mapped:  # the child's heap growth goes
            self.heap_mapped -= PAGE * 256
            self.cpu.uc.mem_unmap(self.heap_mapped, PAGE * 256)
        for start, _end, perms, data in regions:
            self.cpu.uc.mem_protect(start, len(data), perms | UC_PROT_WRITE)
            self.cpu.write(start, data)
            self.cpu.uc.mem_protect(start, len(data), perms)
        self.cpu.uc.context_restore(context)

    def grow_heap(self, end):
        while self.heap_mapped < end:
            self.cpu.uc.mem_map(self.heap_mapped, PAGE * 256, UC_PROT_READ | UC_PROT_WRITE)
            self.heap_mapped += PAGE * 256

    # --- arguments and results of model calls -------------------------------

    def argument(self, i):
        return self.cpu.reg(self.arch.args[i])

    def variadic(self, fixed):
        """A reader of the variadic arguments after `fixed` named ones."""
        if self.arch.variadic_in_registers:
            return VariadicRegisters(self, fixed)
        return VariadicStack(self.cpu, self.arch.stack_args_base(self.cpu))

    def va_list(self, address):
        if self.arch.variadic_in_registers:
            return VaListX86(self.cpu, address)
        return VariadicStack(self.cpu, address)

    def set_result(self, value):
        self.cpu.set_reg(self.arch.ret, value)

    def return_from_call(self):
        self.arch.do_return(self.cpu)

    def caller(self):
        return self.arch.return_address(self.cpu)


class VariadicStack:
    def __init__(self, cpu, address):
        self.cpu, self.address = cpu, address

    def next(self):
        value = self.cpu.read_u64(self.address)
        self.address += 8
        return value


class VariadicRegisters:
    """x86_64: the integer arguments after the named ones in registers, then on the stack."""

    def __init__(self, machine, fixed):
        self.machine, self.index = machine, fixed
        self.stack = machine.arch.stack_args_base(machine.cpu)

    def next(self):
        if self.index < 6:
            self.index += 1
            return self.machine.argument(self.index - 1)
        value = self.machine.cpu.read_u64(self.stack)
        self.stack += 8
        return value


class VaListX86:
    """x86_64's va_list: {gp_offset, fp_offset, overflow_arg_area, reg_save_area}."""

    def __init__(self, cpu, address):
        self.cpu, self.address = cpu, address

    def next(self):
        gp_offset = self.cpu.read_u32(self.address)
        if gp_offset < 48:
            value = self.cpu.read_u64(self.cpu.read_u64(self.address + 16) + gp_offset)
            self.cpu.write_u32(self.address, gp_offset + 8)
            return value
        overflow = self.cpu.read_u64(self.address + 8)
        value = self.cpu.read_u64(overflow)
        self.cpu.write_u64(self.address + 8, overflow + 8)
        return value
