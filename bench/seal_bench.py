"""What sealing costs beside one SHA-256 pass over the same bytes: a ~200 MB
signed arm64 Mach-O (built with the cross toolchain, a large constant array
in __TEXT) signed anew by macho-sign, and a bundle around it with a 50 MB
resource sealed by `launcher-bundle seal` (which also writes the new Contents
and syncs it), each beside `openssl dgst -sha256` of the same files, with
the files in the page cache. Prints the best and the median of 7 runs.

usage: seal_bench.py MACHO_SIGN LAUNCHER_BUNDLE [SIZE_MB]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for _folder in (("tests", "macho"), ("tests", "fixtures"), ("cmake", "macos")):
    sys.path.insert(0, os.path.join(HERE, "..", *_folder))
import macho_fixtures  # noqa: E402


def timed(command, before=None, rounds=7):
    times = []
    for _ in range(rounds):
        if before:
            before()
        start = time.perf_counter()
        subprocess.run(command, stdout=subprocess.DEVNULL, check=True)
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def line(label, result):
    print(f"{label:<44} best {result[0] * 1000:6.0f} ms, median {result[1] * 1000:6.0f} ms")


def main():
    sign, tool = sys.argv[1], sys.argv[2]
    megabytes = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    missing = macho_fixtures.missing_tools() or (
        "" if shutil.which("openssl") else "openssl is not installed"
    )
    if missing:
        sys.exit("seal_bench: " + missing)
    with tempfile.TemporaryDirectory(prefix="seal-bench-") as work:
        program = (
            "__attribute__((used)) static const char padding[%d] = {1};\n"
            "int main(int argc, char **argv) { return padding[argc] + (argv != 0); }\n" % (megabytes << 20)
        ).encode()
        big = macho_fixtures.build(work, program)["arm64"]
        resource = os.path.join(work, "resource.bin")
        with open(resource, "wb") as f:
            f.write(os.urandom(50 << 20))
        app = os.path.join(work, "Big.app")
        os.makedirs(os.path.join(work, "prog"))
        subprocess.run(
            [
                tool,
                "create",
                app,
                "--program-dir",
                os.path.join(work, "prog"),
                "--launcher",
                big,
                "--icon",
                resource,
            ],
            check=True,
            stderr=subprocess.DEVNULL,
        )
        print(f"executable: {os.path.getsize(big)} bytes; resource: {os.path.getsize(resource)} bytes")
        out = os.path.join(work, "signed")
        line("macho-sign, the executable signed anew", timed([sign, "sign", big, out, "com.example.Big"]))
        line("openssl dgst -sha256 of the executable", timed(["openssl", "dgst", "-sha256", big]))
        exe = os.path.join(app, "Contents", "MacOS", "Big")
        line("launcher-bundle seal, the whole bundle", timed([tool, "seal", app]))
        line(
            "openssl dgst -sha256 of executable+resource",
            timed(["openssl", "dgst", "-sha256", exe, resource]),
        )


if __name__ == "__main__":
    main()
