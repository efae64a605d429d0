"""The Mach-O reader's page verification of a large signed file beside
sha256sum of the same file: both read every byte once and hash it, so the
reader should cost about what sha256sum costs. Builds a ~200 MB signed
arm64 Mach-O with the cross toolchain (a program with a large constant
array in __TEXT, ad-hoc signed by the linker), then times each a few times
with the file in the page cache and prints the best and the median.

usage: macho_verify_bench.py BENCH_MACHO_VERIFY [SIZE_MB]"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# What ctest gives the tests on PYTHONPATH, for a script run by hand.
for _folder in (("tests", "macho"), ("tests", "fixtures"), ("cmake", "macos")):
    sys.path.insert(0, os.path.join(HERE, "..", *_folder))
import macho_fixtures  # noqa: E402


def timed(command, rounds=7):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        done = subprocess.run(command, stdout=subprocess.PIPE, check=True)
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times), done.stdout.decode().strip()


def main():
    verify = sys.argv[1]
    megabytes = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    missing = macho_fixtures.missing_tools()
    if missing:
        sys.exit("macho_verify_bench: " + missing)
    with tempfile.TemporaryDirectory(prefix="macho-bench-") as work:
        program = (
            "__attribute__((used)) static const char padding[%d] = {1};\n"
            "int main(int argc, char **argv) { return padding[argc] + (argv != 0); }\n" % (megabytes << 20)
        ).encode()
        paths = macho_fixtures.build(work, program)
        big = paths["arm64"]
        size = os.path.getsize(big)
        subprocess.run(["cat", big], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        ours = timed([verify, big])
        theirs = timed(["sha256sum", big])
        print(f"file: {size} bytes, signed arm64 ({ours[2]})")
        print(f"reader, every page verified: best {ours[0] * 1000:.0f} ms, median {ours[1] * 1000:.0f} ms")
        print(
            f"sha256sum of the file:       best {theirs[0] * 1000:.0f} ms, median {theirs[1] * 1000:.0f} ms"
        )
        print(f"ratio of the medians: {ours[1] / theirs[1]:.2f}")
        # sha256sum carries its own SHA-256; the reader takes libcrypto's,
        # which uses the processor's SHA instructions where it has them.
        if shutil.which("openssl"):
            same_library = timed(["openssl", "dgst", "-sha256", big])
            print(
                f"openssl dgst -sha256:        best {same_library[0] * 1000:.0f} ms, "
                f"median {same_library[1] * 1000:.0f} ms"
            )


if __name__ == "__main__":
    main()
