#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Destinations on exFAT as a USB stick has it: an image made by mkfs.exfat,
# attached to a loop device and mounted through FUSE (mount.exfat-fuse).
# There are no unnamed temporary files there and no rename that refuses to
# replace or that exchanges, so the work goes through a named temporary file
# and a look before a plain rename. Checked: a round trip; two Ctrl-C during
# the work keep nothing; a file that appears at OUT during the work is kept
# without --force and replaced with it.
# Usage: exfat_test.sh VARDELIN_CLI WORK_FOLDER
# Exits 77 (skipped) without root, /dev/fuse or loop devices.
set -euo pipefail
cli=$1
base=$2
export PATH=$PATH:/usr/sbin:/sbin

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to attach a loop device and mount it"
[ -c /dev/fuse ] || skip "no /dev/fuse: FUSE is not available here"
[ -c /dev/loop-control ] || compgen -G '/dev/loop[0-9]*' >/dev/null || skip "no loop devices here"
for tool in mkfs.exfat mount.exfat-fuse losetup mountpoint; do
    command -v "$tool" >/dev/null || fail "missing $tool (scripts/ensure-packages.sh lists exfatprogs and exfat-fuse)"
done

# On the build folder's disk, not in a tmpfs: the stick's image is written for real.
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
stick=$work/stick
image=$work/stick.img
device=
child=

cleanup() {
    set +e
    if [ -n "$child" ]; then
        kill -CONT "$child" 2>/dev/null
        kill -KILL "$child" 2>/dev/null
        wait "$child" 2>/dev/null
    fi
    if mountpoint -q "$stick"; then
        umount "$stick" || umount -l "$stick"
    fi
    [ -n "$device" ] && losetup -d "$device"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

truncate -s 256M "$image"
mkfs.exfat -L VARDELIN "$image" >/dev/null
device=$(losetup --find --show "$image" 2>"$work/losetup.err") ||
    skip "no loop device could be attached: $(cat "$work/losetup.err")"
mkdir "$stick"
mount.exfat-fuse "$device" "$stick" 2>"$work/mount.err" ||
    skip "the FUSE mount was refused: $(cat "$work/mount.err")"
mountpoint -q "$stick" || fail "mount.exfat-fuse succeeded but $stick is no mount point"

printf 'correct horse\n' >"$work/password"
# A few MiB for the round trip; for the cases that act during the work, enough
# that it lasts about a second on the stick after it has begun.
head -c 4M /dev/urandom >"$work/plain"
head -c 64M /dev/urandom >"$work/big"
"$cli" encrypt --password-file "$work/password" --strength interactive "$work/big" "$work/big.vdl" 2>/dev/null ||
    fail "could not encrypt the large input on the build folder's disk"
big_plain_size=$(stat -c %s "$work/big")
big_size=$(stat -c %s "$work/big.vdl")

listing() { (cd "$stick" && LC_ALL=C ls -A); }
shown() { listing | tr '\n' ' '; }
state() { sed -n 's/^[^)]*) \(.\).*/\1/p' "/proc/$child/stat" 2>/dev/null || true; }
running() { case $(state) in '' | Z) return 1 ;; esac; }
temporaries() { compgen -G "$stick/.vardelin-*.tmp" || true; }

# Starts the command in the background; its status is read with finish.
start() {
    "$cli" "$@" 2>"$work/stderr" &
    child=$!
}
finish() {
    status=0
    wait "$child" || status=$?
    child=
}

# Bytes the command has written so far, or -1 once it has ended. Read from
# /proc: a look at the stick would queue behind its writes in the FUSE daemon.
read_written() {
    written=-1
    local key value
    { while read -r key value; do
          [ "$key" = wchar: ] && written=$value && break
      done; } 2>/dev/null <"/proc/$child/io" || true
}

# Waits until the command has written its first MiB to the stick, then stops
# it there. Still writing (fewer than all $1 bytes out), it has not yet
# looked at OUT, let alone committed. Fails if the work ends first.
await_work() {
    local total=$1 deadline=$((SECONDS + 120))
    while read_written; [ "$written" -lt $((1024 * 1024)) ]; do
        [ "$written" -ge 0 ] || fail "the command ended before its work got under way: $(cat "$work/stderr")"
        [ $SECONDS -lt $deadline ] || fail "the command wrote less than 1 MiB in 120 s"
        sleep 0.005
    done
    kill -STOP "$child"
    # Inside a system call it stops only as that returns.
    until [ "$(state)" = T ]; do
        running || fail "the command ended before it could be stopped: $(cat "$work/stderr")"
        [ $SECONDS -lt $deadline ] || fail "the command did not stop"
        sleep 0.005
    done
    read_written
    [ "$written" -lt "$total" ] || fail "the command had written everything before it could be stopped: use a larger input"
    [ -n "$(temporaries)" ] || fail "no temporary file on the stick while the command writes: $(shown)"
}

# Waits until the command holds its temporary file on the stick open.
await_temporary() {
    local deadline=$((SECONDS + 120))
    until find "/proc/$child/fd" -lname "$stick/.vardelin-*.tmp" 2>/dev/null | grep -q .; do
        running || fail "the command ended before it opened its temporary file: $(cat "$work/stderr")"
        [ $SECONDS -lt $deadline ] || fail "no temporary file open after 120 s"
        sleep 0.01
    done
}

# Waits until signal $1 no longer waits for the program (its shared pending
# set), or the program has ended.
await_delivery() {
    local bit=$((1 << ($(kill -l "$1") - 1))) deadline=$((SECONDS + 60)) pending
    while :; do
        pending=$(sed -n 's/^ShdPnd:[[:space:]]*//p' "/proc/$child/status" 2>/dev/null || true)
        [ -n "$pending" ] || return 0
        (( (16#$pending & bit) == 0 )) && return 0
        [ $SECONDS -lt $deadline ] || fail "$1 still waits for the program after 60 s"
        sleep 0.01
    done
}

echo "== round trip, and --force over a file at the name (no atomic exchange here)"
"$cli" encrypt --password-file "$work/password" --strength interactive "$work/plain" "$stick/plain.vdl" 2>"$work/stderr" ||
    fail "encrypt onto the stick: $(cat "$work/stderr")"
"$cli" decrypt --password-file "$work/password" "$stick/plain.vdl" "$stick/plain" 2>"$work/stderr" ||
    fail "decrypt on the stick: $(cat "$work/stderr")"
cmp "$work/plain" "$stick/plain" || fail "decrypted bytes differ from the original"
printf 'another file\n' >"$stick/other"
"$cli" decrypt --password-file "$work/password" --force "$stick/plain.vdl" "$stick/other" 2>"$work/stderr" ||
    fail "decrypt --force over a file on the stick: $(cat "$work/stderr")"
cmp "$work/plain" "$stick/other" || fail "--force did not leave the decrypted bytes at the name"
[ "$(listing)" = "$(printf '%s\n' other plain plain.vdl)" ] || fail "unexpected files on the stick: $(shown)"
rm "$stick/other" "$stick/plain"
echo "ok"

baseline=$(listing)

# Two Ctrl-C, a short pause between, as a user presses them.
# name|command arguments (OUT is on the stick)|what is at OUT before
cases=(
    # The temporary file exists while the key is derived, which no signal
    # interrupts: the first Ctrl-C is still pending when the second ends the
    # program, which must remove the temporary file itself.
    "encrypt, in the key derivation|encrypt --strength sensitive $work/big $stick/out|"
    "decrypt, while writing|decrypt $work/big.vdl $stick/out|"
    "decrypt --force over a file, while writing|decrypt --force $work/big.vdl $stick/out|theirs"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name arguments before <<<"$row"
    echo "== two Ctrl-C: $name"
    rm -f "$stick/out"
    [ -z "$before" ] || printf '%s' "$before" >"$stick/out"
    expected=$(listing)
    read -ra words <<<"$arguments"
    start "${words[0]}" --password-file "$work/password" "${words[@]:1}"
    if [ "${words[0]}" = encrypt ]; then
        await_temporary
        kill -INT "$child"
    else
        await_work "$big_plain_size"
        kill -INT "$child"
        kill -CONT "$child"
    fi
    # A signal sent while the same one still waits is lost: the second
    # Ctrl-C goes only once the first has reached the program.
    await_delivery SIGINT
    sleep 0.2
    if [ "${words[0]}" = encrypt ]; then
        [ -n "$(temporaries)" ] && running ||
            fail "the first Ctrl-C ended the key derivation: the second one is not what this case tests"
    fi
    kill -INT "$child" 2>/dev/null || true
    finish
    [ "$status" -eq 130 ] || fail "exit status $status, expected 130: $(cat "$work/stderr")"
    [ "$(listing)" = "$expected" ] || fail "left on the stick: $(shown) (expected: $(tr '\n' ' ' <<<"$expected"))"
    [ -z "$before" ] || [ "$(cat "$stick/out")" = "$before" ] || fail "the file at OUT was changed"
    rm -f "$stick/out"
    echo "ok"
done

# A file appears at OUT while the command works.
# command|--force or nothing|expected status
cases=(
    "encrypt||2"
    "encrypt|--force|0"
    "decrypt||2"
    "decrypt|--force|0"
)
for row in "${cases[@]}"; do
    IFS='|' read -r command force expected_status <<<"$row"
    echo "== a file appears at OUT during $command ${force:-without --force}"
    if [ "$command" = encrypt ]; then
        start encrypt --password-file "$work/password" --strength interactive $force "$work/big" "$stick/out"
    else
        start decrypt --password-file "$work/password" $force "$work/big.vdl" "$stick/out"
    fi
    if [ "$command" = encrypt ]; then await_work "$big_size"; else await_work "$big_plain_size"; fi
    printf 'a file that appeared\n' >"$stick/out"
    cp "$stick/out" "$work/appeared"
    kill -CONT "$child"
    finish
    [ "$status" -eq "$expected_status" ] || fail "exit status $status, expected $expected_status: $(cat "$work/stderr")"
    [ "$(listing)" = "$(printf '%s\n' $baseline out | LC_ALL=C sort)" ] || fail "unexpected files on the stick: $(shown)"
    if [ -z "$force" ]; then
        grep -q '目标文件已存在！' "$work/stderr" || fail "no 目标文件已存在！ on stderr: $(cat "$work/stderr")"
        cmp "$work/appeared" "$stick/out" || fail "the file that appeared was changed"
    elif [ "$command" = encrypt ]; then
        "$cli" decrypt --password-file "$work/password" "$stick/out" "$work/back" 2>"$work/stderr" ||
            fail "the replacing encrypted file does not decrypt: $(cat "$work/stderr")"
        cmp "$work/big" "$work/back" || fail "the replacing encrypted file decrypts to other bytes"
        rm "$work/back"
    else
        cmp "$work/big" "$stick/out" || fail "the file that appeared was not replaced by the decrypted bytes"
    fi
    rm "$stick/out"
    echo "ok"
done

echo "all exFAT checks passed"
