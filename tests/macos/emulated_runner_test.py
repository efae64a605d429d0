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


if __name__ == "__main__":
    unittest.main()
