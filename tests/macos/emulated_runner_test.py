"""What the Mach-O runner and the model refuse rather than run in part: each
row changes a few bytes of the launcher's slice (or the model's answer) and
expects the refusal that names what it met."""

import struct
import unittest

import emulated
import libsystem_model as model
import mach_o_runner
import macho
from emulated_launcher_test import ENV, LAUNCHER, LAUNCHER_PATH, START, World

LC_DYLD_INFO_ONLY = 0x80000022


def commands(data):
    image = macho.MachO(data)
    return image.commands


def with_command_renamed(data, old, new):
    for cmd, offset in commands(data):
        if cmd == old:
            return data[:offset] + struct.pack("<I", new) + data[offset + 4 :]
    raise AssertionError(f"no command {old:#x}")


def with_flags(data, flags):
    current = struct.unpack_from("<I", data, 24)[0]
    return data[:24] + struct.pack("<I", current | flags) + data[28:]


def with_symbol_renamed(data, old, new):
    """`old` renamed to `new` (same length) in the bind opcodes and the string table."""
    assert len(old) == len(new)
    count = data.count(old + b"\0")
    assert count >= 1, old
    return data.replace(old + b"\0", new + b"\0")


def load(data):
    world = World()
    m = model.Model(world.fs, START)
    return mach_o_runner.Machine(emulated.ARCH, data, m, dylibs=[("libunwind", emulated.unwinder())])


class RefusalTest(unittest.TestCase):
    def test_formats_the_runner_cannot_load(self):
        data = emulated.slice_of(LAUNCHER)
        cases = [
            (
                "chained fixups",
                with_command_renamed(data, LC_DYLD_INFO_ONLY, 0x80000034),
                "load command LC_DYLD_CHAINED_FIXUPS is not supported",
            ),
            (
                "an unknown load command",
                with_command_renamed(data, LC_DYLD_INFO_ONLY, 0x7F),
                "load command 0x7f is not supported",
            ),
            (
                "thread-local variables",
                with_flags(data, mach_o_runner.MH_HAS_TLV_DESCRIPTORS),
                "thread-local variables",
            ),
            (
                "an import the model lacks",
                with_symbol_renamed(data, b"_chdir", b"_chdiR"),
                "import _chdiR is not in the model of libSystem",
            ),
        ]
        for label, broken, message in cases:
            with self.subTest(label):
                with self.assertRaises(mach_o_runner.LoadError) as caught:
                    load(broken)
                self.assertIn(message, str(caught.exception))
        load(data)  # the unchanged slice loads

    def test_text_is_not_writable_after_the_fixups_and_page_zero_is_unmapped(self):
        machine = load(emulated.slice_of(LAUNCHER))
        start, end = machine.main.text_range()
        regions = {(s, e): p for s, e, p in machine.cpu.uc.mem_regions()}
        [perms] = [p for (s, e), p in regions.items() if s <= start < e]
        self.assertEqual(perms, 5, "__TEXT is not r-x")
        self.assertNotEqual(machine.main.slide, 0, "no rebase was exercised")
        self.assertFalse(
            [r for r in regions if r[0] < 0x1_0000_0000 + machine.main.slide and r[0] >= machine.main.slide],
            "__PAGEZERO is mapped",
        )

    def test_a_free_of_a_pointer_never_handed_out_fails_the_run(self):
        # free() gets a pointer into the middle of a block: the run stops.
        world = World()
        original = model.HANDLERS["_free"]

        def shifted_free(m):
            pointer = m.arg(0)
            if pointer:
                m.machine.cpu.set_reg(m.machine.arch.args[0], pointer + 8)
            return original(m)

        model.HANDLERS["_free"] = shifted_free
        try:
            with self.assertRaises(model.HeapFault) as caught:
                world.run()
        finally:
            model.HANDLERS["_free"] = original
        self.assertIn("which malloc never handed out", str(caught.exception))

    def test_waitpid_answers_only_for_the_child_it_names(self):
        # The launcher waits for the pid fork gave it; asked for another, the
        # model has no such child (ECHILD), as Darwin, and the run ends in
        # the report that no runner could be started.
        original = model.HANDLERS["_waitpid"]

        def other_pid(m):
            m.machine.cpu.set_reg(m.machine.arch.args[0], m.arg(0) + 1)
            return original(m)

        model.HANDLERS["_waitpid"] = other_pid
        try:
            run = World(None).run()
        finally:
            model.HANDLERS["_waitpid"] = original
        self.assertEqual((run.how, run.status), ("exit", 217), run.stderr)
        self.assertIn(b"error code: -1", run.stderr)
        [child] = run.children
        self.assertIn(("wait", child.pid + 1, "0", -1), run.main.calls)

    def test_a_call_the_model_does_not_implement_fails_with_its_name(self):
        world = World()
        saved = model.HANDLERS.pop("_chdir")
        model.NOT_MODELLED.add("_chdir")
        try:
            with self.assertRaises(mach_o_runner.EmulationFault) as caught:
                world.run()
        finally:
            model.NOT_MODELLED.discard("_chdir")
            model.HANDLERS["_chdir"] = saved
        self.assertIn("called _chdir, which the model of libSystem does not implement", str(caught.exception))

    def test_argv_envp_and_the_stack_as_the_kernel_lays_them_out(self):
        world = World()
        run = world.run()
        machine = run.machine
        self.assertEqual(machine.argv_address % 16, 0)
        cpu = machine.cpu
        self.assertEqual(cpu.c_string_array(machine.argv_address), [LAUNCHER_PATH, b"ignored argument"])
        self.assertEqual(run.handover.envp, ENV)


class Calls:
    """The model's handlers called directly, as a slice's call would reach
    them: integer arguments in the argument registers, strings written to
    memory first. Gives (result, errno's name or None)."""

    def __init__(self, fs, **options):
        self.m = model.Model(fs, b"/", **options)
        mach_o_runner.Machine(
            emulated.ARCH, emulated.slice_of(LAUNCHER), self.m, dylibs=[("libunwind", emulated.unwinder())]
        )
        self.cpu = self.m.machine.cpu
        self.buffer = self.m._data(0x400)
        # Variadic arguments are read from the stack on arm64.
        self.cpu.set_reg(self.m.machine.arch.sp, mach_o_runner.STACK_TOP - 0x1000)

    def __call__(self, name, *args):
        m, regs = self.m, self.m.machine.arch.args
        for reg, value in zip(regs, args):
            if value is BUFFER:
                value = self.buffer
            elif isinstance(value, bytes):
                value = m._data(len(value) + 1, value + b"\0")
            self.cpu.set_reg(reg, value & 0xFFFFFFFFFFFFFFFF)
        self.cpu.write_u32(m.errno_at, 0)
        result = model.HANDLERS[name](m)
        errno = self.cpu.read_u32(m.errno_at)
        return result, model.ERRNO_NAME[errno] if errno else None

    def string_at(self, address):
        return self.cpu.c_string(address)


BUFFER = object()  # the argument that is a buffer of the caller's
O_WRONLY, O_APPEND, O_CREAT, O_TRUNC = 0x1, 0x8, 0x200, 0x400
O_NOFOLLOW, O_DIRECTORY, O_CLOEXEC = 0x100, 0x100000, 0x1000000
AT_FDCWD = -2


def darwin_world(**options):
    fs = model.FileSystem(**options)
    fs.mkdirs(b"/Dir/Sub")
    fs.file(b"/Dir/File", b"data")
    fs.symlink(b"/link", b"Dir")
    fs.symlink(b"/empty", b"")
    fs.add(b"/dev/null", "chr", mode=0o666, device="null")
    fs.mount(b"/Volumes/Old", kind="hfs", read_only=True)
    return fs


class DarwinAnswersTest(unittest.TestCase):
    """The model answers as Darwin does where Darwin differs from Linux or
    from what a model would simply do."""

    def test_calls_that_darwin_answers_its_own_way(self):
        # (row, call, arguments, expected result, expected errno)
        cases = [
            (
                "openat of a link, O_DIRECTORY|O_NOFOLLOW",
                "_openat",
                (AT_FDCWD, b"/link", O_DIRECTORY | O_NOFOLLOW),
                -1,
                "ENOTDIR",
            ),
            ("openat of a link, O_NOFOLLOW alone", "_openat", (AT_FDCWD, b"/link", O_NOFOLLOW), -1, "ELOOP"),
            ("open of a directory with O_TRUNC", "_open", (b"/Dir", O_TRUNC), -1, "EISDIR"),
            (
                "open of a missing name, O_CREAT|O_DIRECTORY",
                "_openat",
                (AT_FDCWD, b"/Dir/new", O_CREAT | O_DIRECTORY, 0o755),
                -1,
                "EINVAL",
            ),
            ("open of an empty link", "_open", (b"/empty", 0), -1, "ENOENT"),
            ("open in another case", "_open", (b"/dir/FILE", 0), 3, None),
            ("a directory renamed onto a file", "_rename", (b"/Dir/Sub", b"/Dir/File"), -1, "ENOTDIR"),
            ("a directory renamed into its own subtree", "_rename", (b"/Dir", b"/Dir/Sub/Dir"), -1, "EINVAL"),
            ("a rename to another volume", "_rename", (b"/Dir/File", b"/Volumes/Old/File"), -1, "EXDEV"),
            ("unlinkat with an unknown flag", "_unlinkat", (AT_FDCWD, b"/Dir/File", 0x1), -1, "EINVAL"),
            ("signal of SIGKILL", "_signal", (9, 1), -1, "EINVAL"),
            ("getcwd into a buffer of size 0", "_getcwd", (0x1000, 0), 0, "EINVAL"),
        ]
        for label, name, args, result, errno in cases:
            with self.subTest(label):
                self.assertEqual(Calls(darwin_world())(name, *args), (result, errno))

    def test_the_answer_to_a_link_opened_as_a_directory_is_chosen_per_test(self):
        calls = Calls(darwin_world(), directory_link_error="ELOOP")
        self.assertEqual(calls("_openat", AT_FDCWD, b"/link", O_DIRECTORY | O_NOFOLLOW), (-1, "ELOOP"))

    def test_descriptors(self):
        calls = Calls(darwin_world())
        fd, _ = calls("_open", b"/Dir/File", O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
        directory, _ = calls("_open", b"/Dir", 0)
        null, _ = calls("_open", b"/dev/null", 0)
        old, _ = calls("_open", b"/Volumes/Old", 0)
        cases = [
            (
                "F_GETFL: the access mode and status flags only",
                ("_fcntl", fd, 3),
                (O_WRONLY | O_APPEND, None),
            ),
            ("F_GETFD after O_CLOEXEC", ("_fcntl", fd, 1), (1, None)),
            ("F_GETFD without", ("_fcntl", directory, 1), (0, None)),
            ("F_FULLFSYNC of a file", ("_fcntl", fd, 51), (0, None)),
            ("F_FULLFSYNC of a device", ("_fcntl", null, 51), (-1, "ENOTTY")),
            ("F_FULLFSYNC on a read-only HFS+ volume", ("_fcntl", old, 51), (-1, "EROFS")),
            ("lseek of a directory", ("_lseek", directory, 0, 0), (0, None)),
            ("lseek of /dev/null", ("_lseek", null, 0, 0), (0, None)),
            ("SEEK_DATA in an APFS file", ("_lseek", fd, 0, 4), (0, None)),
            (
                "fstatat of an empty path beside a directory",
                ("_fstatat", directory, b"", BUFFER, 0),
                (-1, "ENOENT"),
            ),
        ]
        for label, call, expected in cases:
            with self.subTest(label):
                self.assertEqual(calls(*call), expected)

    def test_volumes_and_names(self):
        calls = Calls(darwin_world())
        real, _ = calls("_realpath", b"/LINK/file/..", 0)
        self.assertEqual(calls.string_at(real), b"/Dir")
        real, _ = calls("_realpath", b"/dir/SUB/", 0)
        self.assertEqual(calls.string_at(real), b"/Dir/Sub")
        devices = []
        for path in (b"/Dir", b"/Volumes/Old"):
            self.assertEqual(calls("_stat", path, BUFFER), (0, None))
            devices.append(struct.unpack("<i", calls.cpu.read(calls.buffer, 4))[0])
        self.assertNotEqual(devices[0], devices[1], "a mount without its own st_dev")
        self.assertEqual(Calls(darwin_world(case_sensitive=True))("_open", b"/dir/FILE", 0), (-1, "ENOENT"))

    def test_extended_attributes(self):
        fs = darwin_world()
        fs.lookup_plain(b"/Dir").xattrs[b"com.apple.quarantine"] = b"0083;1;Safari;"
        calls = Calls(fs)
        directory, _ = calls("_open", b"/Dir", 0)
        name = b"com.apple.quarantine"
        # (row, call, arguments, expected result, expected errno)
        cases = [
            ("a size query: NULL buffer", "_getxattr", (b"/Dir", name, 0, 0, 0, 0), 14, None),
            ("the value", "_fgetxattr", (directory, name, BUFFER, 0x400, 0, 0), 14, None),
            ("a buffer too small", "_fgetxattr", (directory, name, BUFFER, 13, 0, 0), -1, "ERANGE"),
            ("a buffer of size 0", "_getxattr", (b"/Dir", name, BUFFER, 0, 0, 0), -1, "ERANGE"),
            (
                "a buffer of size 0 on a descriptor: a size query",
                "_fgetxattr",
                (directory, name, BUFFER, 0, 0, 0),
                14,
                None,
            ),
            ("no such attribute", "_getxattr", (b"/Dir/File", name, 0, 0, 0, 0), -1, "ENOATTR"),
            ("through a link", "_getxattr", (b"/link", name, 0, 0, 0, 0), 14, None),
            ("the link's own, XATTR_NOFOLLOW", "_getxattr", (b"/link", name, 0, 0, 0, 1), -1, "ENOATTR"),
            ("XATTR_NOFOLLOW on a descriptor", "_fgetxattr", (directory, name, 0, 0, 0, 1), -1, "EINVAL"),
            ("XATTR_NOSECURITY", "_getxattr", (b"/Dir", name, 0, 0, 0, 8), -1, "EINVAL"),
            ("a descriptor never opened", "_fgetxattr", (9, name, 0, 0, 0, 0), -1, "EBADF"),
            ("a missing file", "_getxattr", (b"/Dir/none", name, 0, 0, 0, 0), -1, "ENOENT"),
        ]
        for label, call, args, result, errno in cases:
            with self.subTest(label):
                self.assertEqual(calls(call, *args), (result, errno))
        # getxattr takes a size of (size_t)-1 as a size query whatever the
        # buffer, and copies nothing; fgetxattr takes it as room and copies.
        calls.cpu.write(calls.buffer, b"\xee" * 14)
        self.assertEqual(calls("_getxattr", b"/Dir", name, BUFFER, -1, 0, 0), (14, None))
        self.assertEqual(calls.cpu.read(calls.buffer, 14), b"\xee" * 14)
        self.assertEqual(calls("_fgetxattr", directory, name, BUFFER, -1, 0, 0), (14, None))
        self.assertEqual(calls.cpu.read(calls.buffer, 14), b"0083;1;Safari;")
        calls.cpu.write(calls.buffer, b"\xee" * 14)
        # The number the slice sees is Darwin's, not Linux's ENODATA (61).
        calls("_getxattr", b"/Dir/File", name, 0, 0, 0, 0)
        self.assertEqual(calls.cpu.read_u32(calls.m.errno_at), 93)
        calls("_fgetxattr", directory, name, BUFFER, 0x400, 0, 0)
        self.assertEqual(calls.cpu.read(calls.buffer, 14), b"0083;1;Safari;")

    def test_sysctlbyname(self):
        calls = Calls(darwin_world(), sysctls={"hw.optional.arm64": 1, "kern.osproductversion": b"15.1"})
        size_at = calls.buffer + 0x200

        def ask(name, room, old=True, new=0):
            calls.cpu.write_u64(size_at, room)
            calls.cpu.write(calls.buffer, b"\xee" * 8)
            result = calls("_sysctlbyname", name, BUFFER if old else 0, size_at, new, 0)
            return result, calls.cpu.read_u64(size_at), calls.cpu.read(calls.buffer, 8)

        # (row, name, room in the buffer, a buffer given, a new value given,
        #  the answer, *oldlenp afterwards, the buffer's first bytes)
        cases = [
            ("an int", b"hw.optional.arm64", 4, True, 0, (0, None), 4, b"\x01\0\0\0" + b"\xee" * 4),
            (
                "an int into more room",
                b"hw.optional.arm64",
                8,
                True,
                0,
                (0, None),
                4,
                b"\x01\0\0\0" + b"\xee" * 4,
            ),
            (
                "a string with its NUL",
                b"kern.osproductversion",
                8,
                True,
                0,
                (0, None),
                5,
                b"15.1\0" + b"\xee" * 3,
            ),
            ("a size query: NULL buffer", b"kern.osproductversion", 0, False, 0, (0, None), 5, b"\xee" * 8),
            # What fits is copied; *oldlenp keeps the buffer's size.
            ("too little room", b"kern.osproductversion", 2, True, 0, (-1, "ENOMEM"), 2, b"15" + b"\xee" * 6),
            ("a name this Mac lacks", b"sysctl.proc_translated", 4, True, 0, (-1, "ENOENT"), 4, b"\xee" * 8),
            ("a new value", b"hw.optional.arm64", 4, True, 1, (-1, "EPERM"), 4, b"\xee" * 8),
        ]
        for label, name, room, old, new, answer, size, first in cases:
            with self.subTest(label):
                self.assertEqual(ask(name, room, old, new), (answer, size, first))

    def test_strerror_has_darwins_texts(self):
        calls = Calls(darwin_world())
        for number, text in [
            (45, b"Operation not supported"),
            (25, b"Inappropriate ioctl for device"),
            (27, b"File too large"),
            (29, b"Illegal seek"),
            (32, b"Broken pipe"),
            (3, b"No such process"),
            (84, b"Value too large to be stored in data type"),
            (200, b"Unknown error: 200"),
        ]:
            with self.subTest(number):
                at, _ = calls("_strerror", number)
                self.assertEqual(calls.string_at(at), text)


if __name__ == "__main__":
    unittest.main()
