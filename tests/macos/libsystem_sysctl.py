"""sysctlbyname: what the emulated Mac says it is. The values are the
model's (Model.sysctls, settable by a test), by name; a name the Mac does
not have fails with ENOENT, as an Intel Mac answers for hw.optional.arm64,
and a value is never written (EPERM)."""

import struct

from libsystem_core import handles

# An Apple silicon Mac on macOS 15.1 running the process natively.
DEFAULT_SYSCTLS = {
    "hw.optional.arm64": 1,
    "sysctl.proc_translated": 0,
    "kern.osproductversion": b"15.1",
}
# The same Mac running an x86_64 slice: only Rosetta can, and the process is
# told it is translated; hw.optional.arm64 still names the processor.
TRANSLATED_SYSCTLS = {**DEFAULT_SYSCTLS, "sysctl.proc_translated": 1}


def default_sysctls(arch):
    return TRANSLATED_SYSCTLS if arch == "x86_64" else DEFAULT_SYSCTLS


def value_bytes(value):
    """An int as the C int sysctl gives, bytes as a string with its NUL."""
    return struct.pack("<i", value) if isinstance(value, int) else value + b"\0"


@handles("_sysctlbyname")
def _sysctlbyname(m):
    name = m.machine.cpu.c_string(m.arg(0)).decode("latin-1")
    old, old_size_at, new = m.arg(1), m.arg(2), m.arg(3)
    values = default_sysctls(m.machine.arch.name) if m.sysctls is None else m.sysctls
    value = values.get(name)
    if value is None or new != 0:
        # The model's values are read-only.
        m.set_errno("ENOENT" if value is None else "EPERM")
        m.log("sysctlbyname", name, -1)
        return -1
    data = value_bytes(value)
    if old != 0:
        room = m.machine.cpu.read_u64(old_size_at)
        if room < len(data):
            # The kernel copies what fits and leaves the buffer's own size
            # in *oldlenp; a NULL buffer is how to learn the size.
            m.machine.cpu.write(old, data[:room])
            m.set_errno("ENOMEM")
            m.log("sysctlbyname", name, -1)
            return -1
        m.machine.cpu.write(old, data)
    m.machine.cpu.write_u64(old_size_at, len(data))
    m.log("sysctlbyname", name, 0)
    return 0
