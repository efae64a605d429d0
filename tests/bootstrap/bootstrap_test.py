"""script/bootstrap with a stand-in apt-get and dpkg-query, on a PATH that
holds a stand-in for every command the build and the suite call but one: the
package that brings the missing one must be the one it installs, and with
none missing it installs nothing."""

import os
import shutil
import subprocess
import tempfile
import unittest

BOOTSTRAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script", "bootstrap")
BASH = shutil.which("bash")
TIMEOUT = 30

# Each command the build and the tests run (or skip without), and the Debian
# package that brings it. make stands for "make or ninja".
NEEDED = {
    "cmake": "cmake",
    "make": "make",
    "g++": "g++",
    "git": "git",
    "python3": "python3",
    "strace": "strace",  # the fault tests
    "setpriv": "util-linux",  # the rows run as nobody
    "nm": "binutils",  # the crash report's addresses against the symbol table
    "mount": "mount",  # the full-disk test's small tmpfs
    "groff": "groff-base",  # the manual pages render without a warning
    "man": "man-db",  # the documentation finds a kit's pages through PATH
}
# Either of make and ninja will do.
ALTERNATIVES = ("ninja",)
# What bootstrap itself runs, taken from the system.
SYSTEM = ("uname", "id", "sed", "tr", "env", "cat", "grep", "sleep")

STANDIN = "#!/bin/sh\nexit 0\n"
CMAKE = "#!/bin/sh\necho 'cmake version 3.28.3'\n"
APT_GET = '#!/bin/sh\necho "$*" >> "$APT_LOG"\n'
# An apt-get whose lists' lock another apt holds for its first HELD updates.
APT_GET_LOCKED = """#!/bin/sh
echo "$*" >> "$APT_LOG"
case "$*" in *update)
  if [ "$(grep -c update "$APT_LOG")" -le "$HELD" ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)" >&2
    exit 100
  fi
esac
"""
# Every apt-get run waits for dpkg's lock.
LOCK_WAIT = "-o DPkg::Lock::Timeout=600"
NOT_INSTALLED = "#!/bin/sh\nexit 1\n"


class BootstrapTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("bootstrap installs only as root or through sudo; run as root")
        if not os.path.isfile("/usr/include/gtest/gtest.h"):
            self.skipTest("GoogleTest's headers are not installed, so bootstrap would ask for them too")

    def run_bootstrap(self, without=(), apt_get=APT_GET, env=None, args=()):
        """bootstrap's status and output, and the apt-get calls it made, on a
        PATH without the commands `without`."""
        root = tempfile.mkdtemp(prefix="bootstrap-test-")
        self.addCleanup(shutil.rmtree, root)
        bin_dir = os.path.join(root, "bin")
        os.mkdir(bin_dir)

        def put(name, text):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

        for command in (*NEEDED, *ALTERNATIVES):
            if command not in without:
                put(command, CMAKE if command == "cmake" else STANDIN)
        put("apt-get", apt_get)
        put("dpkg-query", NOT_INSTALLED)
        for command in SYSTEM:
            os.symlink(shutil.which(command), os.path.join(bin_dir, command))
        log = os.path.join(root, "apt-get.log")
        done = subprocess.run(
            [BASH, BOOTSTRAP, *args],
            env={"PATH": bin_dir, "APT_LOG": log, **(env or {})},
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
        )
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        return done, calls

    def test_nothing_missing_installs_nothing(self):
        done, calls = self.run_bootstrap()
        self.assertEqual((done.returncode, calls), (0, []), done)
        self.assertIn("bootstrap: everything needed is installed", done.stdout)

    def test_a_missing_command_gets_its_package(self):
        rows = [((command,), package) for command, package in NEEDED.items() if command != "make"]
        # make is only missing when ninja is missing too.
        rows += [(("make",), None), (("ninja",), None), (("make", "ninja"), "make")]
        for without, package in rows:
            with self.subTest(missing=" ".join(without)):
                done, calls = self.run_bootstrap(without=without)
                if package is None:
                    self.assertEqual(calls, [], done)
                    continue
                self.assertEqual(
                    calls,
                    [f"{LOCK_WAIT} update", f"{LOCK_WAIT} install -y --no-install-recommends {package}"],
                    done,
                )

    def test_build_only_installs_what_building_needs(self):
        # script/demo's needs: the compiler is one, the tests' strace is not.
        for without, package in [(("g++",), "g++"), (("cmake",), "cmake"), (("strace", "groff"), None)]:
            with self.subTest(missing=" ".join(without)):
                done, calls = self.run_bootstrap(without=without, args=("--build",))
                installs = [c for c in calls if " install " in c]
                wanted = [f"{LOCK_WAIT} install -y --no-install-recommends {package}"] if package else []
                self.assertEqual(installs, wanted, done)

    def test_another_apt_s_lock_is_waited_for(self):
        # apt-get update fails at once on a held lock, whatever the timeout
        # says: bootstrap tries it again until the lock is let go, within
        # APT_LOCK_SECONDS, and gives up once that has passed.
        for name, lock_seconds, held_for, installed, updates in [
            ("let go", "600", 1, True, 2),
            ("held too long", "0", 99, False, 1),
        ]:
            with self.subTest(name):
                done, calls = self.run_bootstrap(
                    without=("strace",),
                    apt_get=APT_GET_LOCKED,
                    env={"APT_LOCK_SECONDS": lock_seconds, "HELD": str(held_for)},
                )
                self.assertEqual(done.returncode == 0, installed, done)
                wait = f"-o DPkg::Lock::Timeout={lock_seconds}"
                self.assertEqual(
                    [c for c in calls if c.endswith(" update")], [f"{wait} update"] * updates, done
                )
                installs = [c for c in calls if " install " in c]
                self.assertEqual(
                    installs, [f"{wait} install -y --no-install-recommends strace"] if installed else []
                )
                if not installed:
                    self.assertIn("stayed locked", done.stderr)


if __name__ == "__main__":
    unittest.main()
