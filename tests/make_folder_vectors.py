#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes tests/vectors/folders: folders' encrypted files (NAME.tar.vdl) whose
# tar archives a folder restore must take or refuse as a whole. Each is a
# well-formed encrypted file (every reader says ok and gives the .tar back);
# only the folder restore judges the archive. The archives come from Python's
# tarfile, fixed in every field, and are sealed by make_vectors --seal.
#
#     make_folder_vectors.py MAKE_VECTORS FOLDER [FUZZ_CORPUS]
#
# FUZZ_CORPUS receives each archive as the fuzzer's folder input (a first
# byte of 8, then the tar).
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile

PASSWORD_HEX = b"test vector".hex()
MTIME = 1700000000


def info(name, kind=tarfile.REGTYPE, size=0, mode=None, **fields):
    entry = tarfile.TarInfo(name)
    entry.type = kind
    entry.size = size
    entry.mtime = MTIME
    entry.mode = mode if mode is not None else (0o755 if kind == tarfile.DIRTYPE else 0o644)
    entry.uid = entry.gid = 0
    entry.uname = entry.gname = ""
    for key, value in fields.items():
        setattr(entry, key, value)
    return entry


def folder(name, **fields):
    return (info(name, tarfile.DIRTYPE, **fields), None)


def file(name, data=b"", **fields):
    return (info(name, size=len(data), **fields), data)


def link(name, target):
    return (info(name, tarfile.SYMTYPE, linkname=target), None)


def archive(entries, fmt=tarfile.PAX_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt, encoding="utf-8", errors="surrogateescape") as tar:
        for entry, data in entries:
            tar.addfile(entry, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def with_field(tar, name, offset, value):
    """The ustar header of name holds value at offset, its checksum made anew."""
    at = tar.index(name.encode() + b"\0")
    header = bytearray(tar[at:at + 512])
    header[offset:offset + len(value)] = value
    header[148:156] = b"        "
    header[148:156] = b"%06o\0 " % sum(header)
    return tar[:at] + bytes(header) + tar[at + 512:]


def with_size(tar, name, size):
    """The ustar header of name declares size (octal)."""
    return with_field(tar, name, 124, b"%011o\0" % size)


TOP = [folder("NAME/")]

# name: (archive bytes, what the folder restore says: "restored" or a rule's name)
VECTORS = {}


def vector(name, verdict, tar):
    VECTORS[name] = (tar, verdict)


vector("ok-folder", "restored", archive(TOP + [
    file("NAME/a.txt", b"hello\n"),
    folder("NAME/empty/", mode=0o700),
    folder("NAME/子 文件夹/"),
    file("NAME/子 文件夹/文件.txt", b"\xe4\xbd\xa0\xe5\xa5\xbd\n", mode=0o600),
    file("NAME/empty-file"),
    link("NAME/link", "a.txt"),
    link("NAME/outside", "/etc"),
]))
vector("ok-ustar-padded", "restored", archive(TOP + [file("NAME/a", b"x" * 1000)], tarfile.USTAR_FORMAT))

vector("absolute-name", "absolute-name", archive(TOP + [file("/abs", b"x")]))
vector("dot-dot", "dot-dot", archive(TOP + [file("../x", b"x")]))
vector("dot-dot-inside", "dot-dot", archive(TOP + [folder("NAME/a/"), file("NAME/a/../../x", b"x")]))
vector("empty-component", "empty-component", archive(TOP + [folder("NAME/a/"), file("NAME/a//b", b"x")]))
vector("dot-component", "empty-component", archive(TOP + [file("NAME/./b", b"x")]))
vector("outside-top", "outside-top", archive(TOP + [folder("other/")]))
vector("first-entry-a-file-under-it", "outside-top", archive([folder("NAME/a/"), file("NAME/a/b", b"x")]))
vector("duplicate", "duplicate", archive(TOP + [file("NAME/a", b"1"), file("NAME/a", b"2")]))
vector("duplicate-top", "duplicate", archive(TOP + TOP))
vector("under-link", "under-link", archive(TOP + [link("NAME/link", "/etc"), file("NAME/link/passwd", b"x")]))
vector("under-file", "under-link", archive(TOP + [file("NAME/f", b"x"), file("NAME/f/g", b"y")]))
vector("parent-not-listed", "parent-not-listed", archive(TOP + [file("NAME/a/b", b"x")]))
vector("hard-link", "hard-link",
       archive(TOP + [file("NAME/a", b"x"), (info("NAME/b", tarfile.LNKTYPE, linkname="NAME/a"), None)]))
vector("device", "special-file", archive(TOP + [(info("NAME/null", tarfile.CHRTYPE, devmajor=1, devminor=3), None)]))
vector("fifo", "special-file", archive(TOP + [(info("NAME/fifo", tarfile.FIFOTYPE), None)]))
vector("setuid", "special-mode-bits", archive(TOP + [file("NAME/run", b"#!/bin/sh\n", mode=0o4755)]))
vector("sticky-folder", "special-mode-bits", archive(TOP + [folder("NAME/tmp/", mode=0o1777)]))
vector("link-target-empty", "bad-link-target", archive(TOP + [link("NAME/l", "")]))
vector("name-not-utf8", "name-not-utf8", archive(TOP + [file("NAME/\udcff\udcfe", b"x")]))
vector("name-not-utf8-ustar", "name-not-utf8", archive(TOP + [file("NAME/\udce9t\udce9", b"x")], tarfile.USTAR_FORMAT))
vector("sparse", "sparse", archive(TOP + [file("NAME/sparse", b"x" * 512, pax_headers={
    "GNU.sparse.major": "0", "GNU.sparse.minor": "1", "GNU.sparse.name": "NAME/sparse",
    "GNU.sparse.realsize": "1048576", "GNU.sparse.map": "0,512"})]))
vector("size-2-63", "unreadable", archive(TOP + [file("NAME/big", b"x", pax_headers={"size": str(2 ** 63)})]))
vector("size-larger-than-data", "size-beyond-data",
       with_size(archive(TOP + [file("NAME/f", b"x" * 100)], tarfile.USTAR_FORMAT), "NAME/f", 20000))
vector("ok-pax-times", "restored", archive(TOP + [file("NAME/a", b"x", pax_headers={
    "mtime": "1700000000.5", "atime": "1700000001.123456789", "ctime": "1700000002.987654321"})]))
# Numbers as other writers spell them: octal after spaces, ended by a space
# or by the field's end, empty device numbers, a base-256 owner, a pax owner
# and a time before 1970.
vector("ok-header-variants", "restored", with_field(with_field(with_field(with_field(with_field(
    archive(TOP + [file("NAME/a", b"x"), file("NAME/b", b"y", pax_headers={"uid": "3000000", "mtime": "-86400"})]),
    "NAME/a", 100, b"   644 \0"), "NAME/a", 108, b"\x80\0\0\0\0\x2d\xc6\xc0"), "NAME/a", 116, b"0000000 "),
    "NAME/a", 136, b" 14524770400"), "NAME/a", 329, bytes(16)))
# What libarchive would take leniently or cut short, and the restore would
# make other than the archive says.
vector("acl-record", "acl", archive(TOP + [file("NAME/secret", b"x", mode=0o600, pax_headers={
    "SCHILY.acl.access": "user::rwx,group::rwx,other::rwx"})]))
vector("xattr-record", "xattr", archive(TOP + [file("NAME/a", b"x", pax_headers={"SCHILY.xattr.user.note": "x"})]))
vector("file-flags-record", "file-flags", archive(TOP + [file("NAME/a", b"x", pax_headers={"SCHILY.fflags": "nodump"})]))
vector("nul-in-pax-path", "nul-in-name", archive(TOP + [file("NAME/a", b"x", pax_headers={"path": "NAME/a\0b"})]))
vector("nul-in-gnu-long-name", "nul-in-name", archive(TOP + [file("NAME/" + "a" * 100 + "\0b", b"x")], tarfile.GNU_FORMAT))
vector("nul-in-link-target", "nul-in-name", archive(TOP + [link("NAME/l", "a\0/etc")], tarfile.USTAR_FORMAT))
vector("size-not-a-number", "malformed-number",
       archive(TOP + [file("NAME/a", b"x" * 12, pax_headers={"size": "12abc"})]))
vector("mtime-not-a-number", "malformed-number", archive(TOP + [file("NAME/a", b"x", pax_headers={"mtime": "abc"})]))
vector("mtime-exponent", "malformed-number", archive(TOP + [file("NAME/a", b"x", pax_headers={"mtime": "1e20"})]))
vector("mode-octal-junk", "malformed-number",
       with_field(archive(TOP + [file("NAME/a", b"x")], tarfile.USTAR_FORMAT), "NAME/a", 100, b"000644x\0"))
vector("mtime-huge", "time-out-of-range",
       archive(TOP + [file("NAME/a", b"x", pax_headers={"mtime": "100000000000000000000"})]))
vector("mtime-before-1970-fraction", "time-out-of-range",
       archive(TOP + [file("NAME/a", b"x", pax_headers={"mtime": "-1.5"})]))
vector("data-after-end", "bad-end", archive(TOP + [file("NAME/a", b"x")]) + b"hidden")
vector("end-missing", "bad-end", archive(TOP + [file("NAME/a", b"x")])[:2048])
vector("not-tar-after-top", "unreadable", archive(TOP)[:512] + b"\x01" * 512 + bytes(1024))

# Format version 2 (FORMAT.md section 8) carries the profile as version 1 does.
VERSION_2 = {"v2-ok-folder": "ok-folder"}


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: make_folder_vectors.py MAKE_VECTORS FOLDER [FUZZ_CORPUS]")
    make_vectors, out = sys.argv[1], sys.argv[2]
    if len(sys.argv) == 4:
        os.makedirs(sys.argv[3], exist_ok=True)
        for name, (tar, _) in VECTORS.items():
            with open(os.path.join(sys.argv[3], name), "wb") as f:
                f.write(b"\x08" + tar)
    os.makedirs(out, exist_ok=True)
    lines = [
        "# Folders' encrypted files, made by tests/make_folder_vectors.py. Every one is",
        "# well formed: every reader of the format says ok and gives back the .tar whose",
        "# SHA-256 is listed. Only the folder restore judges the archive: it restores",
        "# the folder, or refuses it as a whole under the named rule (src/archive/profile_rules.h).",
        "# One line per vector, tab-separated: file, password (UTF-8, as hex), verdict,",
        "# SHA-256 of the payload, folder restore. Key derivation: opslimit 1, memlimit 8 KiB.",
    ]
    with tempfile.TemporaryDirectory() as work:
        for name, (tar, verdict) in VECTORS.items():
            payload = os.path.join(work, name + ".tar")
            with open(payload, "wb") as f:
                f.write(tar)
            target = os.path.join(out, name + ".tar.vdl")
            subprocess.run([make_vectors, "--seal", payload, target], check=True)
            lines.append("\t".join([name + ".tar.vdl", PASSWORD_HEX, "ok", hashlib.sha256(tar).hexdigest(), verdict]))
        for name, like in VERSION_2.items():
            tar, verdict = VECTORS[like]
            payload = os.path.join(work, like + ".tar")
            target = os.path.join(out, name + ".tar.vdl")
            subprocess.run([make_vectors, "--seal-v2", payload, target], check=True)
            lines.append("\t".join([name + ".tar.vdl", PASSWORD_HEX, "ok", hashlib.sha256(tar).hexdigest(), verdict]))
    with open(os.path.join(out, "MANIFEST"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
