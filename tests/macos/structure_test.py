"""The macOS build, taken apart on Linux: what macOS checks before it runs a
bundle's executable, and what the launcher asks of the system.

Nothing here can run the executables. What it proves is their shape: one
Mach-O slice for each architecture, built for macOS 11, linked only against
the system's libraries, the arm64 slice signed so that the kernel accepts it,
and the launcher importing the calls it is meant to make and no others."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import bundle_checks
import macho
from ctest_environment import required
from zig_driver import LLVM_PACKAGE, llvm_tool


BUILD_DIR = required("MACOS_BUILD_DIR")
ARCHITECTURES = sorted(required("MACOS_ARCHITECTURES").split(","))
DIALOG_RUNNER = b"/usr/bin/osascript"
LLVM_NM = llvm_tool("nm")
LLVM_OBJDUMP = llvm_tool("objdump")

DIALOG_SCRIPT = (
    b'display dialog "KORVANE konnte nicht gestartet werden, weil das '
    b'Programmverzeichnis nicht gefunden wurde." buttons {"OK"} default button "OK" '
    b"with icon caution"
)

# What the launcher's own code asks of the system: the file and process calls
# of its sequence, stdio for the crash report and the clean-up at exit, errno,
# and the unwinder for the report's addresses. x86_64 binds stat to the
# 64-bit-inode variant, as every macOS build for Intel does.
LAUNCHER_CALLS = {
    "_access",
    "_stat",
    "_open",
    "_read",
    "_close",
    "_chdir",
    "_execve",
    "_fork",
    "_waitpid",
    "_getcwd",
    "_getenv",
    "_fwrite",
    "_fflush",
    "___stderrp",
    "___stdoutp",
    "_exit",
    "__exit",
    "___error",
    "__Unwind_Backtrace",
    "__Unwind_GetIP",
    "_sigaction",
}
LAUNCHER_CALLS_BY_ARCH = {"x86_64": {"_stat": "_stat$INODE64"}}

# What the statically linked C++ runtime (libc++, libc++abi) brings: memory,
# strings, its locks and once-flags, exception unwinding, number parsing and
# printing for the standard library's strings, and dyld's own binder.
RUNTIME_CALLS = {
    "__DefaultRuneLocale",
    "__Unwind_DeleteException",
    "__Unwind_GetLanguageSpecificData",
    "__Unwind_GetRegionStart",
    "__Unwind_RaiseException",
    "__Unwind_Resume",
    "__Unwind_SetGR",
    "__Unwind_SetIP",
    "___cxa_atexit",
    "__availability_version_check",
    "_abort",
    "_aligned_alloc",
    "_calloc",
    "_dlopen",
    "_dlsym",
    "_fputc",
    "_free",
    "_malloc",
    "_memchr",
    "_pthread_cond_broadcast",
    "_pthread_cond_wait",
    "_pthread_getspecific",
    "_pthread_key_create",
    "_pthread_mach_thread_np",
    "_pthread_mutex_lock",
    "_pthread_mutex_unlock",
    "_pthread_once",
    "_pthread_self",
    "_pthread_setspecific",
    "_realloc",
    "_snprintf",
    "_strcmp",
    "_strlen",
    "_strncmp",
    "_strtod",
    "_strtof",
    "_strtol",
    "_strtold",
    "_strtoll",
    "_strtoul",
    "_strtoull",
    "_swprintf",
    "_vfprintf",
    "_wcslen",
    "_wcstod",
    "_wcstof",
    "_wcstol",
    "_wcstold",
    "_wcstoll",
    "_wcstoul",
    "_wcstoull",
    "_wmemchr",
    "_wmemcmp",
    "dyld_stub_binder",
}
RUNTIME_CALLS_BY_ARCH = {"arm64": {"_bzero", "_sys_icache_invalidate"}, "x86_64": {"___bzero"}}

LIBSYSTEM = "/usr/lib/libSystem.B.dylib"


def expected_launcher_imports(arch):
    renamed = LAUNCHER_CALLS_BY_ARCH.get(arch, {})
    return {renamed.get(name, name) for name in LAUNCHER_CALLS} | RUNTIME_CALLS | RUNTIME_CALLS_BY_ARCH[arch]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tool(*command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True, timeout=60).stdout


def built(*parts):
    return os.path.join(BUILD_DIR, *parts)


def launcher_executables():
    return {
        "launcher": built("launcher", "launcher"),
        "Demo.app": built("demo", "Demo.app", "Contents", "MacOS", "Demo"),
        # The bundles of the Linux bundle tests, through the Apple branch.
        "Plain.app": built("tests", "macos", "Plain.app", "Contents", "MacOS", "Plain"),
        "Tom's Korvane & Söhne.app": built(
            "tests", "macos", "Tom's Korvane & Söhne.app", "Contents", "MacOS", "Tom's Korvane & Söhne"
        ),
    }


def other_executables():
    return {
        "launcher-check": built("tools", "launcher-check", "launcher-check"),
        "launcher-bundle": built("tools", "launcher-bundle", "launcher-bundle"),
        "demo korvane": built("demo", "program", "korvane"),
    }


def every_slice(executables=None):
    """(label, path, architecture, slice bytes) of every slice of `executables`."""
    if executables is None:
        executables = {**launcher_executables(), **other_executables()}
    return [
        (label, path, arch, data)
        for label, path in executables.items()
        for arch, data in sorted(macho.slices(read(path)).items())
    ]


def signature_problems(slice_data, name):
    """What keeps macOS from accepting this slice's ad-hoc signature, if anything."""
    found = macho.MachO(slice_data).code_signature()
    if found is None:
        return ["no LC_CODE_SIGNATURE"]
    offset, size = found
    if offset + size > len(slice_data):
        return ["the signature runs past the end of the slice"]
    directory = macho.code_directory(slice_data, offset)
    problems = []
    if not directory.flags & macho.CS_ADHOC:
        problems.append(f"flags {directory.flags:#x} lack the ad-hoc bit")
    if directory.code_limit != offset:
        problems.append(f"code limit {directory.code_limit} is not the signature's offset {offset}")
    if directory.identifier != name:
        problems.append(f"identifier {directory.identifier!r} is not {name!r}")
    wrong = macho.mismatched_pages(slice_data, directory)
    if wrong:
        problems.append(f"page hashes differ: {wrong}")
    return problems


class SliceTest(unittest.TestCase):
    """Every executable the build makes, installed or bundled."""

    def test_every_executable_is_universal(self):
        for label, path in {**launcher_executables(), **other_executables()}.items():
            with self.subTest(label):
                self.assertEqual(sorted(macho.slices(read(path))), ARCHITECTURES, f"{path}: not universal")

    def test_each_slice_is_a_macos_11_executable_for_its_cpu(self):
        for label, _path, arch, data in every_slice():
            with self.subTest(f"{label} {arch}"):
                image = macho.MachO(data)
                self.assertEqual(image.cputype, macho.CPU_TYPES[arch])
                self.assertEqual(image.filetype, macho.MH_EXECUTE)
                self.assertEqual(image.build_version(), [(macho.PLATFORM_MACOS, "11.0.0")])
                self.assertTrue(image.has_main(), "no LC_MAIN")

    def test_links_only_system_libraries_and_binds_every_symbol_to_libsystem(self):
        for label, path, arch, data in every_slice():
            with self.subTest(f"{label} {arch}"):
                image = macho.MachO(data)
                dylibs = image.dylibs()
                self.assertEqual([d for d in dylibs if not d.startswith("/usr/lib/")], [])
                ordinal = dylibs.index(LIBSYSTEM) + 1
                unbound = {name: o for name, o in image.undefined_symbols().items() if o != ordinal}
                self.assertEqual(unbound, {})
                # The same answer from LLVM's reader of the bind and lazy-bind
                # tables, whose rows end in the library and the symbol.
                libraries = set()
                for table in ("--bind", "--lazy-bind"):
                    rows = tool(LLVM_OBJDUMP, "--macho", "--arch", arch, table, path).splitlines()
                    libraries |= {row.split()[-2] for row in rows if row.startswith("__")}
                self.assertEqual(libraries, {"libSystem"})

    def test_arm64_slices_carry_a_valid_ad_hoc_signature(self):
        # macOS on Apple silicon refuses arm64 code without a signature; the
        # linker signs it ad hoc, as Apple's own does. x86_64 slices are left
        # unsigned, as Apple's linker leaves them.
        for label, path, arch, data in every_slice():
            with self.subTest(f"{label} {arch}"):
                if arch == "arm64":
                    self.assertEqual(signature_problems(data, os.path.basename(path)), [])
                else:
                    self.assertIsNone(macho.MachO(data).code_signature())

    def test_a_flipped_byte_fails_the_signature(self):
        data = macho.slices(read(built("launcher", "launcher")))["arm64"]
        image = macho.MachO(data)
        page_size = macho.code_directory(data, image.code_signature()[0]).page_size
        text = next(s for s in image.sections() if (s.segment, s.name) == ("__TEXT", "__text"))
        at = text.offset + text.size // 2
        broken = data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1 :]
        self.assertEqual(signature_problems(data, "launcher"), [])
        self.assertEqual(signature_problems(broken, "launcher"), [f"page hashes differ: [{at // page_size}]"])


class LauncherImageTest(unittest.TestCase):
    """The launcher as built for the kit and inside a bundle."""

    def test_holds_the_dialog_runner_and_the_dialog_script_as_c_strings(self):
        self.assertEqual(len(DIALOG_SCRIPT), 159)
        for label, _path, arch, data in every_slice(launcher_executables()):
            with self.subTest(f"{label} {arch}"):
                strings = macho.MachO(data).c_strings()
                self.assertTrue(DIALOG_RUNNER in strings, f"{DIALOG_RUNNER!r} is not a C string of the image")
                self.assertTrue(DIALOG_SCRIPT in strings, "the dialog script is not a C string of the image")

    def test_imports_exactly_the_expected_functions(self):
        # A call outside both lists shows here first: the macOS counterpart
        # of the traced system-call contract on Linux. A call the runtime
        # already imports (malloc, say) cannot show.
        for label, path, arch, data in every_slice(launcher_executables()):
            with self.subTest(f"{label} {arch}"):
                imported = set(macho.MachO(data).undefined_symbols())
                expected = expected_launcher_imports(arch)
                self.assertEqual(
                    (sorted(imported - expected), sorted(expected - imported)),
                    ([], []),
                    "(imported but not expected, expected but not imported)",
                )
                self.assertIn("__Unwind_Backtrace", imported)
                nm = set(
                    tool(LLVM_NM, "--arch", arch, "--undefined-only", "--just-symbol-name", path).split()
                )
                self.assertEqual(nm, imported)


class DemoBundleTest(unittest.TestCase):
    """Demo.app, the bundle a user tries first, laid out as on Linux."""

    def test_tree_plist_and_launcher_target(self):
        bundle = built("demo", "Demo.app")
        self.assertEqual(bundle_checks.entries(bundle), bundle_checks.expected_entries("Demo"))
        plist = bundle_checks.read_plist(os.path.join(bundle, "Contents", "Info.plist"))
        expected = bundle_checks.expected_plist(
            "Demo",
            "org.korvane.demo",
            required("LAUNCHER_PROJECT_VERSION"),
            architectures=["arm64", "x86_64"],
        )
        self.assertEqual(bundle_checks.typed(plist), bundle_checks.typed(expected))
        self.assertEqual(read(os.path.join(bundle, "Contents", "PkgInfo")), b"APPL????")
        self.assertEqual(
            read(os.path.join(bundle, "Contents", "Resources", "launcher-target")),
            os.fsencode(built("demo", "program")) + b"\n",
        )


class KitTest(unittest.TestCase):
    """What `cmake --install` gives: every executable in it universal and
    signed as the build left it."""

    def test_every_installed_executable_is_universal_and_signed(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(
                [required("CMAKE_COMMAND"), "--install", BUILD_DIR, "--prefix", prefix],
                check=True,
                stdout=subprocess.DEVNULL,
                timeout=120,
            )
            executables = []
            for parent, _dirs, files in os.walk(prefix):
                for name in files:
                    path = os.path.join(parent, name)
                    if os.access(path, os.X_OK):
                        executables.append(path)
            relative = sorted(os.path.relpath(p, prefix) for p in executables)
            self.assertIn("libexec/korvane-launcher/launcher", relative)
            self.assertEqual(
                sorted(r for r in relative if r.startswith("bin/")),
                ["bin/launcher-bundle", "bin/launcher-check"],
            )
            self.assertIn("bin/launcher-check", relative)
            self.assertIn("bin/launcher-bundle", relative)
            for path in executables:
                with self.subTest(os.path.relpath(path, prefix)):
                    slices = macho.slices(read(path))
                    self.assertEqual(sorted(slices), ARCHITECTURES)
                    self.assertEqual(signature_problems(slices["arm64"], os.path.basename(path)), [])


if __name__ == "__main__":
    for command in (LLVM_NM, LLVM_OBJDUMP):
        if shutil.which(command) is None:
            sys.exit(f"{command} not found: run script/macos to install it (Debian: {LLVM_PACKAGE})")
    unittest.main()
