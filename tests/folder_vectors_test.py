#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The folders' vectors (tests/vectors/folders): the generator reproduces them
# byte for byte, every rule of the profile has one, every reader of the format
# gives back the .tar, and the folder restore takes each whole or refuses it
# under its rule, leaving the destination's folder exactly as it was. GNU
# tar's own archives of an ordinary folder (pax, gnu and ustar formats) are
# restored as they are: the strict reading of headers refuses none of them.
#
# Environment: VARDELIN_CLI, VARDELIN_DECRYPT (the Python reader),
# VARDELIN_MAKE_VECTORS, VARDELIN_SOURCE (the source tree).
import decimal
import filecmp
import hashlib
import io
import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile

CLI = os.environ["VARDELIN_CLI"]
READER = os.environ["VARDELIN_DECRYPT"]
MAKE_VECTORS = os.environ["VARDELIN_MAKE_VECTORS"]
SOURCE = os.environ["VARDELIN_SOURCE"]
VECTORS = os.path.join(SOURCE, "tests", "vectors", "folders")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def run(*args):
    return subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(folder):
    """Every entry below folder, with what a restore could change."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            seen[os.path.relpath(path, folder)] = (stat.S_IFMT(st.st_mode), st.st_mode, st.st_size, st.st_mtime_ns)
    return seen


def manifest():
    rows = []
    with open(os.path.join(VECTORS, "MANIFEST"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                rows.append(line.rstrip("\n").split("\t"))
    return rows


def generator_reproduces(work):
    out = os.path.join(work, "generated")
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "make_folder_vectors.py"), MAKE_VECTORS, out],
                   check=True)
    committed = sorted(os.listdir(VECTORS))
    check(sorted(os.listdir(out)) == committed, "the generator makes exactly the committed files")
    for name in committed:
        check(filecmp.cmp(os.path.join(out, name), os.path.join(VECTORS, name), shallow=False),
              f"{name} is reproduced byte for byte")


def every_rule_has_a_vector(rows):
    with open(os.path.join(SOURCE, "src", "archive", "profile_rules.h"), encoding="utf-8") as f:
        rules = re.findall(r'\{ProfileRule::\w+, "([a-z0-9-]+)"', f.read())
    check(len(rules) > 10, "the rules' table is found")
    covered = {row[4] for row in rows}
    for rule in rules:
        check(rule in covered, f"rule {rule} has a vector")


def same_tree(tar_path, folder, name):
    """The restored folder holds exactly the archive's entries, as they were."""
    with tarfile.open(tar_path, encoding="utf-8") as tar:
        members = tar.getmembers()
        expected = set()
        for member in members[1:]:
            relative = member.name.rstrip("/").split("/", 1)[1]
            expected.add(relative)
            path = os.path.join(folder, relative)
            st = os.lstat(path)
            if member.issym():
                check(stat.S_ISLNK(st.st_mode) and os.readlink(path) == member.linkname, f"{name}: {relative} is the link")
                continue
            check(stat.S_IMODE(st.st_mode) == member.mode, f"{name}: {relative} keeps its mode")
            # To the nanosecond, as the pax record has it (tarfile's float has less).
            mtime = decimal.Decimal(member.pax_headers.get("mtime", member.mtime))
            check(st.st_mtime_ns == int(mtime * 10**9), f"{name}: {relative} keeps its time")
            if member.isfile():
                with open(path, "rb") as f:
                    check(f.read() == tar.extractfile(member).read(), f"{name}: {relative} keeps its contents")
        check(set(snapshot(folder)) == expected, f"{name}: nothing more, nothing less")


def each_vector(work, rows):
    pw = os.path.join(work, "pw")
    with open(pw, "w") as f:
        f.write("test vector")
    for file, password_hex, verdict, digest, restore in rows:
        path = os.path.join(VECTORS, file)
        check(bytes.fromhex(password_hex) == b"test vector" and verdict == "ok", f"{file}: usual password, ok")
        # Every reader of the format says ok and gives the .tar back.
        tar = os.path.join(work, "reader.tar")
        result = run(sys.executable, READER, "--password-file", pw, "--force", path, tar)
        check(result.returncode == 0 and sha256(tar) == digest, f"{file}: the Python reader gives the .tar")
        archived = os.path.join(work, "cli.tar")
        result = run(CLI, "decrypt", "--archive", "--password-file", pw, path, archived)
        check(result.returncode == 0 and sha256(archived) == digest, f"{file}: decrypt --archive gives the .tar")
        os.remove(archived)

        result = run(CLI, "verify", "--password-file", pw, path)
        stderr = result.stderr.decode(errors="replace")
        parent = os.path.join(work, "parent")
        os.makedirs(parent)
        with open(os.path.join(parent, "keep.txt"), "w") as f:
            f.write("already here")
        before = snapshot(parent)
        restored = run(CLI, "decrypt", "--password-file", pw, path, os.path.join(parent, "NAME"))
        restored_err = restored.stderr.decode(errors="replace")
        if restore == "restored":
            check(result.returncode == 0, f"{file}: verify says ok ({stderr.strip()})")
            check(restored.returncode == 0, f"{file}: restored ({restored_err.strip()})")
            same_tree(tar, os.path.join(parent, "NAME"), file)
            check(sorted(os.listdir(parent)) == ["NAME", "keep.txt"], f"{file}: no staging folder left")
        else:
            check(result.returncode == 26 and f"({restore})" in stderr,
                  f"{file}: verify refuses it under {restore} ({stderr.strip()})")
            check(restored.returncode == 26 and f"({restore})" in restored_err,
                  f"{file}: the restore refuses it under {restore} ({restored_err.strip()})")
            check("文件已经被非法篡改" not in restored_err, f"{file}: the file itself is not called damaged")
            check(snapshot(parent) == before, f"{file}: the destination's folder is as it was")
        subprocess.run(["rm", "-rf", parent], check=True)


def gnu_tar_archives(work):
    """GNU tar's archives of an ordinary folder are restored as they are."""
    pw = os.path.join(work, "pw")
    source = os.path.join(work, "gnu-source")
    top = os.path.join(source, "NAME")
    long_name = "long-" + "n" * 120  # beyond the 100 bytes of a header's name
    contents = {"a.txt": b"hello\n", "sub/b.bin": bytes(range(256)) * 5, "sub/deeper/空 文件.txt": "你好".encode(),
                long_name: b"long\n", "old.txt": b"before 1970\n", "empty": b""}
    for relative, data in contents.items():
        path = os.path.join(top, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.symlink("a.txt", os.path.join(top, "link"))
    os.chmod(os.path.join(top, "a.txt"), 0o600)
    os.utime(os.path.join(top, "a.txt"), ns=(1_700_000_001_987_654_321, 1_700_000_000_123_456_789))
    os.utime(os.path.join(top, "old.txt"), ns=(-86_400 * 10**9, -86_400 * 10**9))
    os.utime(top, ns=(1_700_000_000 * 10**9, 1_700_000_000 * 10**9))
    # format|options: a large owner (pax records; base-256 in gnu); ustar
    # holds neither a long name nor a time before 1970.
    owner = ["--owner=someone:3000000", "--group=somegroup:3000000"]
    formats = [("pax", owner), ("gnu", owner), ("ustar", ["--exclude=" + long_name, "--exclude=old.txt"])]
    for fmt, options in formats:
        tar = os.path.join(work, f"gnu-{fmt}.tar")
        subprocess.run(["tar", f"--format={fmt}", *options, "-C", source, "-cf", tar, "NAME"], check=True)
        with open(tar, "rb") as f:
            data = f.read()
        if fmt == "pax":
            check(b" atime=" in data and b" ctime=" in data and b" mtime=1700000000.123456789\n" in data,
                  "GNU tar's pax archive carries atime, ctime and a fractional mtime")
        sealed = tar + ".vdl"
        subprocess.run([MAKE_VECTORS, "--seal", tar, sealed], check=True)
        parent = os.path.join(work, "parent")
        os.makedirs(parent)
        for command in (["verify"], ["decrypt"]):
            out = [os.path.join(parent, "NAME")] if command == ["decrypt"] else []
            result = run(CLI, *command, "--password-file", pw, sealed, *out)
            check(result.returncode == 0,
                  f"GNU tar --format={fmt}: {command[0]} says ok ({result.stderr.decode(errors='replace').strip()})")
        if os.path.isdir(os.path.join(parent, "NAME")):
            same_tree(tar, os.path.join(parent, "NAME"), f"GNU tar --format={fmt}")
        subprocess.run(["rm", "-rf", parent], check=True)


def existing_destination(work):
    """A folder is restored only under a new name: never into or over what is there, even with --force."""
    pw = os.path.join(work, "pw")
    sealed = os.path.join(VECTORS, "ok-folder.tar.vdl")
    there = os.path.join(work, "there")
    for kind in ("folder", "file"):
        for force in ([], ["--force"]):
            if kind == "folder":
                os.makedirs(os.path.join(there, "inside"))
            else:
                with open(there, "w") as f:
                    f.write("mine")
            before = snapshot(work)
            result = run(CLI, "decrypt", *force, "--password-file", pw, sealed, there)
            err = result.stderr.decode(errors="replace")
            # Refused before the key derivation, or at the restore, which names the folder.
            check(result.returncode == 2 and ("目标文件已存在！" in err or f"文件夹“{there}”已存在" in err),
                  f"an existing {kind} {' '.join(force)}: exit status 2 ({err.strip()})")
            check(snapshot(work) == before, f"an existing {kind} {' '.join(force)}: left as it was")
            subprocess.run(["rm", "-rf", there], check=True)


def main():
    # The restore takes the umask from the archive's modes: with none, each
    # entry must get exactly the mode the archive stores.
    os.umask(0)
    rows = manifest()
    with tempfile.TemporaryDirectory() as work:
        generator_reproduces(work)
        every_rule_has_a_vector(rows)
        each_vector(work, rows)
        gnu_tar_archives(work)
        existing_destination(work)
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)
    print(f"{len(rows)} folder vectors: all as expected")


if __name__ == "__main__":
    main()
