"""The heap of the libSystem model: malloc and its kin over one growing
region, with a limit a test sets, and a run stopped at a free of a pointer
the heap never handed out."""

from libsystem_core import handles
from mach_o_runner import EmulationFault


class HeapFault(EmulationFault):
    pass


def allocate(m, size, align=16):
    if m.heap_live + size > m.heap_limit:
        m.set_errno("ENOMEM")
        return 0
    at = (m.heap_next + align - 1) & ~(align - 1)
    m.heap_next = at + max(size, 1)
    m.machine.grow_heap(m.heap_next)
    m.blocks[at] = size
    m.heap_live += size
    return at


def release(m, pointer, call):
    if pointer == 0:
        return
    if pointer not in m.blocks:
        raise HeapFault(
            f"{call} of {pointer:#x}, which malloc never handed out " f"(called from {m.machine.caller():#x})"
        )
    m.heap_live -= m.blocks.pop(pointer)


@handles("_malloc")
def _malloc(m):
    return allocate(m, m.arg(0))


@handles("_calloc")
def _calloc(m):
    size = m.arg(0) * m.arg(1)
    at = allocate(m, size)
    if at:
        m.machine.cpu.write(at, b"\0" * size)
    return at


@handles("_aligned_alloc")
def _aligned_alloc(m):
    return allocate(m, m.arg(1), max(16, m.arg(0)))


@handles("_realloc")
def _realloc(m):
    pointer, size = m.arg(0), m.arg(1)
    if pointer and pointer not in m.blocks:
        release(m, pointer, "realloc")
    at = allocate(m, size)
    if at and pointer:
        old = m.blocks[pointer]
        m.machine.cpu.write(at, m.machine.cpu.read(pointer, min(old, size)))
        release(m, pointer, "realloc")
    return at


@handles("_free")
def _free(m):
    release(m, m.arg(0), "free")
    return 0
