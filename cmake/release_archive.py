"""Writes a packed kit again so that its bytes depend on nothing but what it
holds: CPack adds the entries in the order the file system lists them (ext4,
tmpfs and overlayfs each list a directory in an order of their own) and with
the packer's user and group. Here every entry follows its directory, names in
byte order, owned by root (0:0), with its mode as installed and its time
taken from SOURCE_DATE_EPOCH when that is set; gzip records no name or time.

  python3 release_archive.py ARCHIVE.tar.gz
"""

import gzip
import io
import os
import sys
import tarfile


def normalised(member, source_date):
    member.uid = member.gid = 0
    member.uname = member.gname = "root"
    if source_date is not None:
        member.mtime = source_date
    return member


def rewrite(path, source_date):
    with tarfile.open(path, "r:gz") as packed:
        members = packed.getmembers()
        # A directory before what it holds, siblings by the bytes of their names.
        members.sort(key=lambda m: m.name.rstrip("/").encode().split(b"/"))
        out = io.BytesIO()
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as compressed:
            with tarfile.open(fileobj=compressed, mode="w", format=tarfile.GNU_FORMAT) as tar:
                for member in members:
                    data = packed.extractfile(member) if member.isfile() else None
                    tar.addfile(normalised(member, source_date), data)
    partial = path + ".partial"
    with open(partial, "wb") as f:
        f.write(out.getvalue())
    os.chmod(partial, os.stat(path).st_mode & 0o7777)
    os.replace(partial, path)


if __name__ == "__main__":
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    for archive in sys.argv[1:]:
        rewrite(archive, int(epoch) if epoch else None)
