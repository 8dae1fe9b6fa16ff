#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A folder of 100,000 empty files restores whole, with peak memory no higher
# than decrypting the same file as one file (--archive) plus 32 MiB: what the
# restore keeps per entry stays small. Runs on the build folder's disk.
#
# Usage: folder_scale_test.py VARDELIN_CLI WORK_FOLDER
import os
import shutil
import subprocess
import sys
import tempfile

COUNT = 100_000
ALLOWANCE_KIB = 32 * 1024


def peak_kib(*args):
    """Runs the command; its exit status and peak resident memory (KiB)."""
    process = subprocess.Popen(list(args), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    return process.returncode, usage.ru_maxrss, error


def main():
    cli, base = sys.argv[1], sys.argv[2]
    os.makedirs(base, exist_ok=True)
    work = tempfile.mkdtemp(dir=base)
    try:
        top = os.path.join(work, "src", "NAME")
        os.makedirs(top)
        for i in range(COUNT):
            open(os.path.join(top, f"f{i:06}"), "wb").close()
        subprocess.run(["tar", "--format=pax", "-C", os.path.join(work, "src"), "-cf", os.path.join(work, "NAME.tar"),
                        "NAME"], check=True)
        pw = os.path.join(work, "pw")
        with open(pw, "w") as f:
            f.write("pw\n")
        sealed = os.path.join(work, "NAME.tar.vdl")
        subprocess.run([cli, "encrypt", "--password-file", pw, "--strength", "interactive",
                        os.path.join(work, "NAME.tar"), sealed], check=True, stderr=subprocess.DEVNULL)
        os.remove(os.path.join(work, "NAME.tar"))
        shutil.rmtree(os.path.join(work, "src"))

        status, one_file, error = peak_kib(cli, "decrypt", "--archive", "--password-file", pw, sealed,
                                           os.path.join(work, "one.tar"))
        if status != 0:
            sys.exit(f"FAIL: decrypt --archive: {status} {error}")
        os.remove(os.path.join(work, "one.tar"))
        out = os.path.join(work, "restored")
        status, folder, error = peak_kib(cli, "decrypt", "--password-file", pw, sealed, out)
        if status != 0:
            sys.exit(f"FAIL: restoring the folder: {status} {error}")
        restored = len(os.listdir(out))
        print(f"peak memory: one file {one_file} KiB, the folder of {restored} files {folder} KiB")
        if restored != COUNT:
            sys.exit(f"FAIL: {restored} files restored, expected {COUNT}")
        if folder > one_file + ALLOWANCE_KIB:
            sys.exit(f"FAIL: the restore's peak exceeds one file's plus 32 MiB by {folder - one_file - ALLOWANCE_KIB} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
