"""The macOS cross build inside the Linux test suite: configured from the
`macos` preset below this build tree, built, and its structural tests run.
Skips (77) when the cross toolchain is not installed."""

import os
import subprocess
import sys
from ctest_environment import required

SKIPPED = 77


def main(source, binary):
    driver = os.path.join(source, "cmake", "macos", "zig_driver.py")
    check = subprocess.run(
        [sys.executable, driver, "--check"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    if check.returncode != 0:
        print(check.stdout, end="")
        print("The macOS cross toolchain is not installed: run script/macos to install it.")
        return SKIPPED
    jobs = str(min(8, os.cpu_count() or 2))
    steps = [
        [required("CMAKE_COMMAND"), "--preset", "macos", "-B", binary],
        [required("CMAKE_COMMAND"), "--build", binary, "-j", jobs],
        [required("CTEST_COMMAND"), "--test-dir", binary, "--output-on-failure", "-j", jobs],
    ]
    for step in steps:
        print("+", " ".join(step), flush=True)
        result = subprocess.run(step, cwd=source)
        if result.returncode != 0:
            return result.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
