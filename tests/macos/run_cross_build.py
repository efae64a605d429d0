"""The macOS cross build inside the Linux test suite: configured from the
`macos` preset below this build tree, built, and its structural and
emulated tests run; its skipped tests and cases are printed one a line, for
the list script/test ends with. Skips (77) when the cross toolchain is not
installed."""

import importlib.machinery
import os
import subprocess
import sys
import types
import xml.etree.ElementTree as ElementTree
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
    junit = os.path.join(binary, "junit.xml")
    steps = [
        [required("CMAKE_COMMAND"), "--preset", "macos", "-B", binary],
        [required("CMAKE_COMMAND"), "--build", binary, "-j", jobs],
        [
            required("CTEST_COMMAND"),
            "--test-dir",
            binary,
            "--output-on-failure",
            "-j",
            jobs,
            "--output-junit",
            junit,
        ],
    ]
    if os.path.exists(junit):
        os.remove(junit)
    # The steps' own output goes to a log, shown when a step fails: a passing
    # run's output is kept short enough that ctest keeps it whole.
    log_path = os.path.join(binary, "cross-build.log")
    os.makedirs(binary, exist_ok=True)
    for step in steps:
        print("+", " ".join(step), flush=True)
        with open(log_path, "w") as log:
            result = subprocess.run(step, cwd=source, stdout=log, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            with open(log_path, errors="replace") as log:
                print(log.read()[-100000:], end="")
            return result.returncode
    with open(log_path, errors="replace") as log:
        print("".join(line for line in log if "tests passed" in line), end="")
    print_skips(source, junit)
    return 0


def print_skips(source, junit):
    """The cross build's skipped tests and cases, each as a line that the
    list script/test ends with finds, so that a skip inside this one test
    is counted and named there too."""
    loader = importlib.machinery.SourceFileLoader(
        "skipped_tests", os.path.join(source, "script", "skipped-tests")
    )
    listing = types.ModuleType(loader.name)
    loader.exec_module(listing)
    for testcase in ElementTree.parse(junit).getroot().iter("testcase"):
        for name, reason in listing.skips(testcase):
            test, _, case = name.partition(" ")
            quote = '"' if "'" in reason else "'"
            print(
                f"{test} (cross build) [{case or 'the whole test'}] ... skipped {quote}{reason}{quote}",
                flush=True,
            )


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
