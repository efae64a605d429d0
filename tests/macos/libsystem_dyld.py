"""dyld and the threads of the libSystem model: the lazy binder, the
unwinder's look-ups into the loaded images, dladdr, the availability check
of macOS 11.0; one thread, so locks never contend and pthread_once runs
once; the C++ runtime's atexit handlers."""

import struct

from libsystem_core import NO_RETURN, handles
from mach_o_runner import EmulationFault


@handles(
    "_pthread_mutex_lock",
    "_pthread_mutex_unlock",
    "_pthread_cond_broadcast",
    "_pthread_rwlock_rdlock",
    "_pthread_rwlock_wrlock",
    "_pthread_rwlock_unlock",
)
def _no_contention(m):
    return 0


@handles("_pthread_cond_wait")
def _pthread_cond_wait(m):
    raise EmulationFault("pthread_cond_wait with one thread: it would wait for ever")


@handles("_pthread_once")
def _pthread_once(m):
    once, function = m.arg(0), m.arg(1)
    if once not in m.once_done:
        m.once_done.add(once)
        m.machine.call_guest(function)
    return 0


@handles("_pthread_key_create")
def _pthread_key_create(m):
    m.keys += 1
    m.machine.cpu.write_u64(m.arg(0), m.keys)
    return 0


@handles("_pthread_getspecific")
def _pthread_getspecific(m):
    return m.specific.get(m.arg(0), 0)


@handles("_pthread_setspecific")
def _pthread_setspecific(m):
    m.specific[m.arg(0)] = m.arg(1)
    return 0


@handles("_pthread_self")
def _pthread_self(m):
    return m.pthread_self_at


@handles("_pthread_mach_thread_np")
def _pthread_mach_thread_np(m):
    return 0x103


@handles("___cxa_atexit")
def ___cxa_atexit(m):
    m.atexit.append((m.arg(0), m.arg(1)))
    return 0


# --- dyld ----------------------------------------------------------------------


@handles("dyld_stub_binder")
def dyld_stub_binder(m):
    """What dyld does for a first call through a lazy pointer: __stub_helper
    pushed the image's dyld_private address and the offset of the symbol's
    entry in the lazy-bind opcodes."""
    machine, cpu = m.machine, m.machine.cpu
    sp = cpu.reg(machine.arch.sp)
    if machine.arch.name == "arm64":
        offset, private = cpu.read_u64(sp), cpu.read_u64(sp + 8)
    else:
        private, offset = cpu.read_u64(sp), cpu.read_u64(sp + 8)
    cpu.set_reg(machine.arch.sp, sp + 16)
    image = next(
        (
            i
            for i in machine.images
            if any(s.vmaddr + i.slide <= private < s.vmaddr + i.slide + s.vmsize for s in i.segments)
        ),
        None,
    )
    if image is None:
        raise EmulationFault(f"dyld_stub_binder: {private:#x} lies in no image")
    cpu.set_reg(machine.arch.pc, machine.lazy_bind(image, offset & 0xFFFFFFFF))
    return NO_RETURN


@handles("__dyld_find_unwind_sections")
def __dyld_find_unwind_sections(m):
    address, info = m.arg(0), m.arg(1)
    image = m.machine.image_at(address)
    if image is None:
        return 0
    eh = image.section("__TEXT", "__eh_frame")
    unwind = image.section("__TEXT", "__unwind_info")
    values = [
        image.header_address(),
        eh.addr + image.slide if eh else 0,
        eh.size if eh else 0,
        unwind.addr + image.slide if unwind else 0,
        unwind.size if unwind else 0,
    ]
    m.machine.cpu.write(info, struct.pack("<5Q", *values))
    return 1


@handles("__dyld_register_func_for_remove_image")
def __dyld_register_func_for_remove_image(m):
    m.unwinders_removed.append(m.arg(0))  # no image is ever unloaded
    return 0


@handles("_dladdr")
def _dladdr(m):
    address, info = m.arg(0), m.arg(1)
    image = m.machine.image_at(address)
    if image is None:
        return 0
    m.machine.cpu.write(info, struct.pack("<4Q", 0, image.header_address(), 0, 0))
    return 1


@handles("_dlopen")
def _dlopen(m):
    return 0  # no library can be loaded at run time


@handles("_dlsym")
def _dlsym(m):
    return 0


@handles("__availability_version_check")
def __availability_version_check(m):
    # macOS 11.0: true when every (platform, version) pair asked about is met.
    count, pairs = m.arg(0), m.arg(1)
    for k in range(count):
        platform, version = struct.unpack("<II", m.machine.cpu.read(pairs + 8 * k, 8))
        if platform == 1 and version > 0x000B0000:
            return 0
    return 1


@handles("_sys_icache_invalidate")
def _sys_icache_invalidate(m):
    return 0
