"""Reads the per-process logs that `strace -ff -xx -v -o PREFIX` writes.

With -xx every byte of every string is printed as \\xNN, so a quoted string
never holds a raw quote, comma or bracket and can be decoded exactly. With
-ff each process has its own file, so no call is split into an
"<unfinished ...>" and a "<... resumed>" half.
"""

import os
import re
from dataclasses import dataclass, field

_CALL = re.compile(r"^(?P<name>\w+)\((?P<args>.*)\)\s+= (?P<result>.+)$")
_RESULT = re.compile(r"^(?P<value>-?\w+|\?)(?: (?P<errno>E[A-Z0-9]+) \([^)]*\))?(?P<rest>.*)$")
_STRING = re.compile(r'^"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?$')


@dataclass
class Call:
    name: str
    args: list  # top-level arguments, as printed
    value: object  # int, or the text strace printed ("?" for exit_group)
    errno: str = ""  # "EIO" and the like when the call failed
    injected: bool = False
    line: str = field(default="", repr=False)


@dataclass
class Process:
    pid: int
    calls: list
    end: str  # "exited with 1", "killed by SIGKILL", or "" when unseen


def split_arguments(text):
    """Splits at commas that are not inside (), [], {} or a string."""
    parts, depth, start, in_string = [], 0, 0, False
    i = 0
    while i < len(text):
        c = text[i]
        if in_string:
            if c == "\\":
                i += 1
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
        i += 1
    tail = text[start:].strip()
    if tail or parts:
        parts.append(tail)
    return parts


def decode_string(arg):
    """The bytes of a -xx string argument; raises on anything else, or on a
    string strace cut short (a trailing "...")."""
    match = _STRING.match(arg)
    if not match:
        raise ValueError(f"not a string argument: {arg[:80]!r}")
    if match.group(2):
        raise ValueError("string cut short; raise strace's -s")
    return bytes.fromhex(match.group(1).replace("\\x", ""))


def decode_string_array(arg):
    """["\\x..", "\\x.."] as a list of bytes."""
    if not (arg.startswith("[") and arg.endswith("]")):
        raise ValueError(f"not an array argument: {arg[:80]!r}")
    inner = arg[1:-1].strip()
    return [decode_string(a) for a in split_arguments(inner)] if inner else []


def parse_line(line):
    match = _CALL.match(line)
    if not match:
        return None
    result = _RESULT.match(match.group("result"))
    if not result:
        raise ValueError(f"unexpected result in: {line!r}")
    value = result.group("value")
    try:
        value = int(value, 0)
    except ValueError:
        pass
    return Call(
        name=match.group("name"),
        args=split_arguments(match.group("args")),
        value=value,
        errno=result.group("errno") or "",
        injected="(INJECTED)" in result.group("rest"),
        line=line,
    )


def read_process(path, pid):
    calls, end = [], ""
    with open(path, encoding="ascii", errors="replace") as log:
        for raw in log:
            line = raw.rstrip("\n")
            if line.startswith("+++ "):
                end = line.strip("+ ")
                continue
            if line.startswith("--- ") or not line:
                continue  # signal deliveries
            call = parse_line(line)
            if call is None:
                raise ValueError(f"{path}: cannot read line: {line!r}")
            calls.append(call)
    return Process(pid=pid, calls=calls, end=end)


def read_logs(prefix):
    """Every process's log written under `prefix`, by pid."""
    directory, base = os.path.split(prefix)
    processes = {}
    for name in os.listdir(directory):
        if name.startswith(base + "."):
            pid = int(name[len(base) + 1 :])
            processes[pid] = read_process(os.path.join(directory, name), pid)
    return processes
