"""Starts a bundle made on this machine (by `launcher-bundle create` or
add_launcher_bundle, from a kit or an archive) the way a Mac would: each
slice of its Contents/MacOS executable under CPU emulation against the model
of libSystem, the bundle placed in /Applications with its own Info.plist and
launcher-target, the program directory that launcher-target names holding
korvane. What it returns is the emulated run (emulated.Run) per slice.

Needs Unicorn's Python binding and zig (for the unwinder that libSystem holds
on a Mac); `missing()` says which is not there, for a test to skip."""

import os
import plistlib
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
DRIVER = os.path.join(SOURCE, "cmake", "macos", "zig_driver.py")
CPUS = {"arm64": "aarch64", "x86_64": "x86_64"}
ENV = (b"HOME=/Users/u", b"PATH=/usr/bin:/bin")
RUNNER = b"/usr/bin/osascript"


def missing():
    """Why bundles cannot be started here, or None."""
    try:
        import unicorn  # noqa: F401
    except ImportError as problem:
        return (
            f"Unicorn's Python binding cannot be imported ({problem}): script/macos installs python3-unicorn"
        )
    if subprocess.run([sys.executable, DRIVER, "--check"], capture_output=True).returncode != 0:
        return "the macOS cross toolchain is not installed (script/macos installs it)"
    return None


def build_unwinders(into):
    """LLVM's libunwind from zig's own package, one dylib per slice, as
    tests/macos/CMakeLists.txt builds it for the emulated tests."""
    zig = subprocess.run(
        [sys.executable, DRIVER, "--print-zig"], capture_output=True, text=True, check=True
    ).stdout.strip()
    libunwind = os.path.join(os.path.dirname(zig), "lib", "libunwind")
    sources = [
        os.path.join(libunwind, "src", name)
        for name in (
            "libunwind.cpp",
            "UnwindLevel1.c",
            "UnwindLevel1-gcc-ext.c",
            "UnwindRegistersSave.S",
            "UnwindRegistersRestore.S",
            "Unwind_AppleExtras.cpp",
        )
    ]
    os.makedirs(into, exist_ok=True)
    for arch, cpu in CPUS.items():
        dylib = os.path.join(into, f"libunwind-{arch}.dylib")
        if not os.path.exists(dylib):
            subprocess.run(
                [
                    zig,
                    "c++",
                    "-target",
                    f"{cpu}-macos.11.0",
                    "-shared",
                    "-O2",
                    "-fno-exceptions",
                    "-fno-rtti",
                    "-funwind-tables",
                    "-fno-omit-frame-pointer",
                    "-nostdlib++",
                    "-I" + os.path.join(libunwind, "include"),
                    "-Wl,-install_name,/usr/lib/system/libunwind.dylib",
                    "-o",
                    dylib,
                    *sources,
                ],
                check=True,
                capture_output=True,
                timeout=600,
            )
    return into


def start(bundle, arch, unwinder_dir):
    """The bundle at `bundle` started as /Applications/<its name> on `arch`."""
    os.environ.setdefault("MACOS_BUILD_DIR", os.path.dirname(bundle))
    os.environ.setdefault("EMULATED_ARCH", arch)
    os.environ["UNWINDER_DIR"] = unwinder_dir
    import emulated
    import libsystem_model as model

    emulated.UNWINDER_DIR = unwinder_dir

    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        executable_name = plistlib.load(f)["CFBundleExecutable"].encode()
    with open(os.path.join(bundle, "Contents", "Resources", "launcher-target"), "rb") as f:
        content = f.read()
    program_dir = content.rstrip(b"\n")
    app = b"/Applications/" + os.fsencode(os.path.basename(bundle))
    fs = model.FileSystem()
    for d in (
        b"/usr/bin",
        b"/dev",
        b"/Users/u",
        program_dir,
        app + b"/Contents/MacOS",
        app + b"/Contents/Resources",
    ):
        fs.mkdirs(d)
    fs.add(b"/dev/zero", "chr", mode=0o666, device="zero")
    fs.file(app + b"/Contents/MacOS/" + executable_name, b"\xca\xfe\xba\xbe", mode=0o755)
    fs.file(app + b"/Contents/Resources/launcher-target", content)
    fs.file(program_dir + b"/korvane", b"\xcf\xfa\xed\xfe", mode=0o755, program=lambda record: ("exit", 0))
    fs.file(RUNNER, b"\xca\xfe\xba\xbe", mode=0o755, program=lambda record: ("exit", 0))
    executable = os.path.join(bundle, "Contents", "MacOS", os.fsdecode(executable_name))
    return emulated.run(
        executable, [app + b"/Contents/MacOS/" + executable_name], ENV, fs, b"/Users/u", arch=arch
    )
