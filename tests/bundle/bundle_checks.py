"""What an assembled bundle must hold, and how to start one with the probe as
its target: shared by the tests of our own bundles and of a parent project's."""

import os
import plistlib
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree
from ctest_environment import required


def entries(root):
    """Every directory (with a trailing "/") and file under root, relative."""
    found = set()
    for parent, dirs, files in os.walk(root):
        relative = os.path.relpath(parent, root)
        prefix = "" if relative == "." else relative + "/"
        found.update(prefix + d + "/" for d in dirs)
        found.update(prefix + f for f in files)
    return found


def expected_entries(name, icon=None):
    found = {
        "Contents/",
        "Contents/Info.plist",
        "Contents/PkgInfo",
        "Contents/MacOS/",
        "Contents/MacOS/" + name,
        "Contents/Resources/",
        "Contents/Resources/launcher-target",
    }
    if icon is not None:
        found.add("Contents/Resources/" + icon)
    return found


def expected_plist(name, identifier, version, icon=None, architectures=()):
    """No architectures: a bundle around a launcher of this host, whose
    Info.plist names none rather than one it does not have."""
    plist = {
        "CFBundleDisplayName": name,
        "CFBundleExecutable": name,
        "CFBundleIdentifier": identifier,
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": name,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "11.0",
        "NSHighResolutionCapable": True,
    }
    if architectures:
        plist["LSArchitecturePriority"] = list(architectures)
    if icon is not None:
        plist["CFBundleIconFile"] = icon
    return plist


def typed(value):
    """value with the type of every element beside it: True == 1 and
    1 == 1.0 in Python, but not in a property list."""
    if isinstance(value, dict):
        return {key: typed(item) for key, item in value.items()}
    if isinstance(value, list):
        return [typed(item) for item in value]
    return (type(value).__name__, value)


def read_plist(path):
    """The parsed Info.plist; a key that appears twice is an error, which
    plistlib alone would hide by keeping the last one."""
    with open(path, "rb") as f:
        data = f.read()
    plist = plistlib.loads(data, fmt=plistlib.FMT_XML)
    root = ElementTree.fromstring(data)
    keys = [key.text for key in root.find("dict").findall("key")]
    duplicates = sorted({key for key in keys if keys.count(key) > 1})
    if duplicates:
        raise AssertionError(f"{path}: keys given more than once: {duplicates}")
    return plist


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def put_probe(program_dir):
    """A fresh program directory holding the probe as its korvane."""
    shutil.rmtree(program_dir, ignore_errors=True)
    os.makedirs(program_dir)
    shutil.copy2(required("PROBE_KORVANE"), os.path.join(program_dir, b"korvane"))


def start_launcher(command, cwd, probe_out, probe_exit):
    env = dict(os.environb)
    env[b"PROBE_OUT"] = os.fsencode(probe_out)
    env[b"PROBE_EXIT"] = str(probe_exit).encode()
    return subprocess.Popen(
        command, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )


def probe_record(probe_out, name):
    return read_bytes(os.path.join(probe_out, name))
