"""CommonCrypto's digests in the libSystem model: CC_SHA1_*, CC_SHA256_* and
CC_SHA384_* over the process's memory, with hashlib. The running hash is
kept by the model, keyed by the context's address; the context's own bytes
are left as the program gave them, which it never reads."""

import hashlib

from libsystem_core import handles

DIGESTS = {"SHA1": "sha1", "SHA256": "sha256", "SHA384": "sha384"}


def _running(m):
    if not hasattr(m, "digests"):
        m.digests = {}
    return m.digests


def _register(kind, name):
    @handles(f"_CC_{kind}_Init")
    def init(m):
        _running(m)[m.arg(0)] = hashlib.new(name)
        return 1

    @handles(f"_CC_{kind}_Update")
    def update(m):
        context, data, size = m.arg(0), m.arg(1), m.arg(2) & 0xFFFFFFFF
        running = _running(m).get(context)
        if running is None:
            raise AssertionError(f"CC_{kind}_Update on a context that CC_{kind}_Init never began")
        if size:
            running.update(m.machine.cpu.read(data, size))
        return 1

    @handles(f"_CC_{kind}_Final")
    def final(m):
        out, context = m.arg(0), m.arg(1)
        running = _running(m).pop(context, None)
        if running is None:
            raise AssertionError(f"CC_{kind}_Final on a context that CC_{kind}_Init never began")
        m.machine.cpu.write(out, running.digest())
        return 1

    @handles(f"_CC_{kind}")
    def whole(m):
        data, size, out = m.arg(0), m.arg(1) & 0xFFFFFFFF, m.arg(2)
        m.machine.cpu.write(out, hashlib.new(name, m.machine.cpu.read(data, size) if size else b"").digest())
        return out


for _kind, _name in DIGESTS.items():
    _register(_kind, _name)
