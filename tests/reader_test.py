# SPDX-License-Identifier: MIT
"""tools/vardelin-decrypt, the reader written from docs/FORMAT.md alone: every
test vector gets its verdict, every password of the table is accepted or
refused, files made by vardelin-cli come back byte for byte, OUT is written
whole or not at all, and a file that memory or a read error left unchecked
gets no verdict.

Environment: VARDELIN_DECRYPT (the reader), VARDELIN_CLI, VARDELIN_VECTORS,
VARDELIN_TEST_DATA, VARDELIN_SKIP_EXPENSIVE (1: skip vectors that cost more
than 64 MiB to derive a key, as in the sanitizer build)."""
import hashlib
import os
import resource
import stat
import subprocess
import sys
import tempfile

READER = os.environ["VARDELIN_DECRYPT"]
CLI = os.environ["VARDELIN_CLI"]
VECTORS = os.environ["VARDELIN_VECTORS"]
DATA = os.environ["VARDELIN_TEST_DATA"]
SKIP_EXPENSIVE = os.environ.get("VARDELIN_SKIP_EXPENSIVE", "0") not in ("", "0")
STATUS = {"ok": 0, "not-encrypted": 21, "wrong-password": 22, "damaged": 23}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(*args, wrapper=(), limit=None):
    """The reader's exit status and message; wrapper runs it under another program
    (strace), limit caps its address space in bytes."""
    def cap():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    result = subprocess.run([*wrapper, READER, *args], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=120, preexec_fn=cap if limit else None)
    return result.returncode, result.stderr.decode(errors="replace").strip()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def table(name):
    """The tab-separated rows of a table in tests/vectors, comments left out."""
    for line in open(os.path.join(VECTORS, name), encoding="utf-8"):
        if not line.startswith("#") and line.strip():
            yield line.rstrip("\n").split("\t")


def password_of(field):
    """A password field: hex, or - for the empty password."""
    return b"" if field == "-" else bytes.fromhex(field)


def vectors(work):
    """Every MANIFEST line: its verdict; for ok the payload's SHA-256, else no OUT."""
    count = 0
    for name, password_field, verdict, sha256 in table("MANIFEST"):
        vector = os.path.join(VECTORS, name)
        header = read(vector)[:18]
        memlimit = int.from_bytes(header[14:18], "little") if len(header) == 18 else 0
        if SKIP_EXPENSIVE and 65536 < memlimit <= 1048576:
            print("skipped (costly key derivation):", name)
            continue
        folder = tempfile.mkdtemp(dir=work)
        password, out = os.path.join(folder, "pw"), os.path.join(folder, "out")
        write(password, password_of(password_field) + b"\n")
        status, message = run("--password-file", password, vector, out)
        check(status == STATUS[verdict], f"{name}: status {status} ({message}), expected {verdict}")
        if verdict == "ok":
            check(os.path.exists(out) and hashlib.sha256(read(out)).hexdigest() == sha256,
                  f"{name}: wrong plaintext")
        check(sorted(os.listdir(folder)) == (["out", "pw"] if verdict == "ok" else ["pw"]),
              f"{name}: left {os.listdir(folder)}")
        count += 1
    check(count >= 60, f"only {count} vectors read")


def passwords(work):
    """The password table: an accepted password decrypts its file; a refused one stops
    with status 3 before the file (not an encrypted file) is looked at."""
    rows = 0
    for field, verdict, name in table("PASSWORDS"):
        folder = tempfile.mkdtemp(dir=work)
        pw, out = os.path.join(folder, "pw"), os.path.join(folder, "out")
        write(pw, password_of(field) + b"\n")
        status, message = run("--password-file", pw, os.path.join(VECTORS, name), out)
        expected = {"accepted": 0, "refused": 3}[verdict]
        check(status == expected and os.path.exists(out) == (expected == 0),
              f"password {field[:24]}: status {status} ({message}), expected {verdict}")
        rows += 1
    check(rows > 20, f"only {rows} passwords read")


def round_trips(work):
    """Files vardelin-cli encrypts come back byte for byte; sizes around the chunk's edges."""
    cases = [(0, "test"), (1, "test"), (65452, "test"), (65536, "test"),
             (200000, "pässwörd 密码 🔑")]
    for size, password in cases:
        folder = tempfile.mkdtemp(dir=work)
        plain, sealed, pw, out = (os.path.join(folder, n) for n in ("plain", "sealed", "pw", "out"))
        data = os.urandom(size)
        write(plain, data)
        write(pw, password.encode("utf-8") + b"\n")
        cli = subprocess.run([CLI, "encrypt", "--password-file", pw, "--strength", "interactive",
                              plain, sealed], stdin=subprocess.DEVNULL, capture_output=True)
        check(cli.returncode == 0, f"vardelin-cli encrypt {size} bytes: {cli.returncode}")
        status, message = run("--password-file", pw, sealed, out)
        check(status == 0 and read(out) == data, f"{size} bytes, password {password!r}: {status} {message}")
        check(stat.S_IMODE(os.stat(out).st_mode) == 0o600, f"{size} bytes: OUT mode not 0600")
    # The sample the tests keep: its password file ends in a line break like any other.
    out = os.path.join(work, "sample.txt")
    status, message = run("--password-file", os.path.join(DATA, "sample.password"),
                          os.path.join(DATA, "sample.vdl"), out)
    check(status == 0 and read(out) == read(os.path.join(DATA, "sample.txt")), f"sample.vdl: {message}")


def destinations_and_inputs(work):
    """--force, refusals, and that a failure leaves an existing OUT untouched."""
    good = os.path.join(VECTORS, "kat.vdl")
    kat_sha256 = "cd2df694e424bc7968cc37f47751019e5ca0cd1bdf2e479ea537c3a1c32ee1aa"
    pw = os.path.join(work, "pw")
    write(pw, b"test vector\r\n")           # CR LF is no part of the password
    old = os.path.join(work, "old")
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    dangling = os.path.join(work, "dangling")
    os.symlink(os.path.join(work, "nowhere"), dangling)
    link = os.path.join(work, "link")
    os.symlink("old", link)
    long_pw, bad_pw = os.path.join(work, "long"), os.path.join(work, "bad")
    write(long_pw, b"a" * 4097 + b"\n")
    write(bad_pw, b"\xff\n")
    # Every CR at the end of the line goes, up to the line's limit (vardelin-cli's: 65536 bytes before LF).
    crs_pw, crs_long_pw = os.path.join(work, "crs"), os.path.join(work, "crs-long")
    write(crs_pw, b"test vector" + b"\r" * (65536 - 11) + b"\n")
    write(crs_long_pw, b"test vector" + b"\r" * (65537 - 11) + b"\n")
    table = [  # arguments, status, what OLD holds afterwards (None: the plaintext)
        (["--password-file", pw, good, old], 2, b"keep"),
        (["--force", "--password-file", pw, os.path.join(VECTORS, "chunk-1-bit-flipped.vdl"), old], 23, b"keep"),
        (["--force", "--password-file", long_pw, good, old], 3, b"keep"),
        (["--force", "--password-file", bad_pw, good, old], 3, b"keep"),
        (["--force", "--password-file", crs_long_pw, good, old], 3, b"keep"),
        (["--force", "--password-file", pw, os.path.join(work, "missing"), old], 20, b"keep"),
        (["--force", "--password-file", pw, work, old], 25, b"keep"),
        (["--force", "--password-file", pw, fifo, old], 25, b"keep"),
        (["--force", "--password-file", pw, good, dangling], 4, b"keep"),
        (["--force", "--password-file", pw, good, work], 4, b"keep"),
        (["--force", good, old], 3, b"keep"),               # no terminal to ask on
        (["--password-file", pw, good], 1, b"keep"),
        (["--force", "--password-file", pw, good, old], 0, None),
        (["--force", "--password-file", crs_pw, good, old], 0, None),
    ]
    for args, expected, holds in table:
        write(old, b"keep")
        os.chmod(old, 0o640)
        status, message = run(*args)
        check(status == expected, f"{args}: status {status} ({message}), expected {expected}")
        content = read(old)
        check(content == holds if holds else hashlib.sha256(content).hexdigest() == kat_sha256,
              f"{args}: OUT holds the wrong bytes")
        check(stat.S_IMODE(os.stat(old).st_mode) == 0o640, f"{args}: a replaced file lost its mode")
    # A link to a regular file counts as that file: the target is written, the link stays.
    write(old, b"keep")
    status, message = run("--force", "--password-file", pw, good, link)
    check(status == 0 and os.path.islink(link) and hashlib.sha256(read(old)).hexdigest() == kat_sha256,
          f"link to OUT: {status} {message}")
    leftovers = [n for n in os.listdir(work) if n.startswith(".")]
    check(not leftovers, f"temporary files left: {leftovers}")


def not_checked(work):
    """The fourth outcome: memory or a read error stops the checks. No verdict is given
    but status 5 or 20, as vardelin-cli gives, and an existing OUT is left as it was."""
    pw = os.path.join(work, "pw")
    write(pw, b"test vector\n")
    out = os.path.join(work, "out")
    costly = os.path.join(VECTORS, "kdf-mem-1048576.vdl")    # a sound file whose key takes 1 GiB
    kat = os.path.join(VECTORS, "kat.vdl")

    def eio(path, reads):   # those reads of path fail with EIO; other files are read as usual
        return ["strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=read",
                "-e", f"inject=read:error=EIO:when={reads}"]
    table = [  # what, IN, wrapper, address-space cap, status
        ("no memory for the key derivation", costly, [], 512 << 20, 5),
        ("read error in chunk 0", kat, eio(kat, "2+"), None, 20),
        ("read error once chunk 0 is written", kat, eio(kat, "4+"), None, 20),
    ]
    for what, vector, wrapper, limit, expected in table:
        write(out, b"keep")
        status, message = run("--force", "--password-file", pw, vector, out, wrapper=wrapper, limit=limit)
        check(status == expected and "could not be checked" in message,
              f"{what}: status {status} ({message}), expected {expected}")
        check(read(out) == b"keep", f"{what}: OUT changed")
        check(sorted(os.listdir(work)) == ["out", "pw"], f"{what}: left {os.listdir(work)}")
        if limit and SKIP_EXPENSIVE:
            continue    # the sanitizer's shadow memory cannot live under an address-space cap
        # The leak checker cannot run under strace; the sanitizer build checks leaks everywhere else.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        cli = subprocess.run([*wrapper, CLI, "verify", "--password-file", pw, vector], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=120, env=env,
                             preexec_fn=(lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))) if limit else None)
        check(cli.returncode == expected, f"{what}: vardelin-cli says {cli.returncode}, expected {expected}")


def several_files(work):
    """Several INs and one password: a run vardelin-cli made (version 2, one salt),
    a file it made alone (version 1) and a vector of another run come back into DIR;
    a file that fails has its own status and keeps the others."""
    plain_dir, enc, out = (os.path.join(work, n) for n in ("plain", "enc", "out"))
    for d in (plain_dir, enc, out):
        os.mkdir(d)
    pw = os.path.join(work, "pw")
    write(pw, b"test vector\n")
    data = {"a": os.urandom(200000), "b": b"", "c": os.urandom(65452)}
    for name, content in data.items():
        write(os.path.join(plain_dir, name), content)
    cli = subprocess.run([CLI, "encrypt", "--password-file", pw, "--strength", "interactive",
                          *(os.path.join(plain_dir, n) for n in data), enc], stdin=subprocess.DEVNULL, capture_output=True)
    check(cli.returncode == 0, f"vardelin-cli encrypt several: {cli.returncode} {cli.stderr!r}")
    made = [os.path.join(enc, n + ".vdl") for n in data]
    headers = [read(p)[:82] for p in made]
    check(all(h[8] == 2 for h in headers) and len({h[18:34] for h in headers}) == 1
          and len({h[34:50] for h in headers}) == 3, "a run of vardelin-cli: version 2, one salt, a nonce each")
    single = os.path.join(enc, "d.vdl")
    write(os.path.join(plain_dir, "d"), b"alone")
    cli = subprocess.run([CLI, "encrypt", "--password-file", pw, "--strength", "interactive",
                          os.path.join(plain_dir, "d"), single], stdin=subprocess.DEVNULL, capture_output=True)
    check(cli.returncode == 0 and read(single)[8] == 1, "one file alone: version 1")
    status, message = run("--password-file", pw, *made, single, os.path.join(VECTORS, "v2-kat.vdl"), out)
    check(status == 0, f"several files: {status} {message}")
    for name, content in data.items():
        check(os.path.exists(os.path.join(out, name)) and read(os.path.join(out, name)) == content, f"several files: {name}")
    check(read(os.path.join(out, "d")) == b"alone", "several files: the version 1 file")
    check(hashlib.sha256(read(os.path.join(out, "v2-kat"))).hexdigest()
          == "cd2df694e424bc7968cc37f47751019e5ca0cd1bdf2e479ea537c3a1c32ee1aa", "several files: v2-kat.vdl")
    again = os.path.join(work, "again")
    os.mkdir(again)
    status, message = run("--password-file", pw, os.path.join(VECTORS, "v2-nonce-flipped.vdl"), made[0], again)
    check(status == 22 and sorted(os.listdir(again)) == ["a"], f"one wrong of two: {status} {os.listdir(again)}")
    status, message = run("--password-file", pw, made[0], made[1], os.path.join(work, "missing"))
    check(status == 1, f"DIR missing: {status}")


with tempfile.TemporaryDirectory() as work:
    for group in (vectors, passwords, round_trips, destinations_and_inputs, not_checked, several_files):
        group(tempfile.mkdtemp(dir=work))
print(f"{len(failures)} failure(s)")
sys.exit(1 if failures else 0)
