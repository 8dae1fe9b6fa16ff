#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Destinations on exFAT as a USB stick has it: an image made by mkfs.exfat,
# attached to a loop device and mounted through FUSE (mount.exfat-fuse).
# There are no unnamed temporary files there and no rename that refuses to
# replace or that exchanges, so the work goes through a named temporary file
# and a look before a plain rename. Checked: a round trip; two Ctrl-C during
# the work keep nothing; a file that appears at OUT during the work is kept
# without --force and replaced with it; renames that keep failing leave the
# old file under a name the message gives; two files worked on at once leave
# nothing after two Ctrl-C. A folder's round trip from GNU tar's pax
# archive, whose atime, ctime and nanosecond mtime records the stick cannot
# all hold: restored with every time to the second; a folder whose names
# collide there (Readme beside README) or that holds a link is refused as a
# whole, with nothing left.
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
for tool in mkfs.exfat mount.exfat-fuse losetup mountpoint strace; do
    command -v "$tool" >/dev/null || fail "missing $tool (scripts/ensure-packages.sh lists its package)"
done

# On the build folder's disk, not in a tmpfs: the stick's image is written for real.
mkdir -p "$base"
work=$(mktemp -d "$base/run.XXXXXX")
stick=$work/stick
image=$work/stick.img
device=
child=
tracer=

cleanup() {
    set +e
    if [ -n "$child" ]; then
        kill -CONT "$child" 2>/dev/null
        kill -KILL "$child" 2>/dev/null
        wait "${tracer:-$child}" 2>/dev/null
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
mount.exfat-fuse "$device" "$stick" >/dev/null 2>"$work/mount.err" ||
    skip "the FUSE mount was refused: $(cat "$work/mount.err")"
mountpoint -q "$stick" || fail "mount.exfat-fuse succeeded but $stick is no mount point"

printf 'correct horse\n' >"$work/password"
# A few MiB for the round trip; for the cases that act during the work, a
# file written in many steps.
head -c 4M /dev/urandom >"$work/plain"
head -c 64M /dev/urandom >"$work/big"
"$cli" encrypt --password-file "$work/password" --strength interactive "$work/big" "$work/big.vdl" 2>/dev/null ||
    fail "could not encrypt the large input on the build folder's disk"

listing() { (cd "$stick" && LC_ALL=C ls -A); }
shown() { listing | tr '\n' ' '; }
state() { sed -n 's/^[^)]*) \(.\).*/\1/p' "/proc/$child/stat" 2>/dev/null || true; }
running() { case $(state) in '' | Z) return 1 ;; esac; }
temporaries() { compgen -G "$stick/.vardelin-*.tmp" || true; }

# Starts the command in the background; its status is read with finish.
start() {
    "$cli" "$@" 2>"$work/stderr" &
    child=$!
    tracer=
}

# Starts the command under strace, which holds each of its threads for 3 s
# at its second positional write, and returns once the first has written:
# the work is then under way and far from its commit, however busy the
# machine, where watching it from here alone could come too late.
start_held_in_work() {
    rm -f "$work/pid"
    # LeakSanitizer cannot run under ptrace; the untraced runs check leaks.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null -e trace=pwrite64,pwritev,pwritev2 \
        -e inject=pwrite64,pwritev,pwritev2:delay_enter=3s:when=2 \
        -- bash -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$cli" "$@" 2>"$work/stderr" &
    tracer=$!
    until [ -s "$work/pid" ]; do
        kill -0 "$tracer" 2>/dev/null || fail "strace did not start the command: $(cat "$work/stderr")"
        sleep 0.01
    done
    child=$(<"$work/pid")
    local deadline=$((SECONDS + 120)) written=0
    until [ "$written" -ge 65536 ]; do
        running || fail "the command ended before it wrote: $(cat "$work/stderr")"
        [ $SECONDS -lt $deadline ] || fail "the command wrote nothing in 120 s"
        sleep 0.01
        written=$(sed -n 's/^wchar: //p' "/proc/$child/io" 2>/dev/null || true)
        written=${written:-0}
    done
    [ -n "$(temporaries)" ] || fail "no temporary file on the stick while the command writes: $(shown)"
}

finish() {
    status=0
    wait "${tracer:-$child}" || status=$?
    child= tracer=
}

# Waits until the command holds its temporary file on the stick open and has
# begun to derive the key: its memory has grown by a quarter of the 1 GiB
# the strongest derivation fills.
await_key_derivation() {
    local deadline=$((SECONDS + 120)) before= now
    while :; do
        running || fail "the command ended before it derived the key: $(cat "$work/stderr")"
        [ $SECONDS -lt $deadline ] || fail "no key derivation with the temporary file open after 120 s"
        now=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$child/status" 2>/dev/null || true)
        if [ -z "$before" ]; then
            find "/proc/$child/fd" -lname "$stick/.vardelin-*.tmp" 2>/dev/null | grep -q . && before=$now
        elif [ "${now:-0}" -ge $((before + 256 * 1024)) ]; then
            return 0
        fi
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
# name|command|its options|input in the work folder|what is at OUT before
cases=(
    # The temporary file exists while the key is derived, which no signal
    # interrupts: the first Ctrl-C waits for it, so the second one ends the
    # program, which must then remove the temporary file itself.
    "encrypt, in the key derivation|encrypt|--strength sensitive|big|"
    "decrypt, while writing|decrypt||big.vdl|"
    "decrypt --force over a file, while writing|decrypt|--force|big.vdl|theirs"
)
for row in "${cases[@]}"; do
    IFS='|' read -r name command options input before <<<"$row"
    echo "== two Ctrl-C: $name"
    rm -f "$stick/out"
    [ -z "$before" ] || printf '%s' "$before" >"$stick/out"
    expected=$(listing)
    read -ra options <<<"$options"
    if [ "$command" = encrypt ]; then
        start "$command" --password-file "$work/password" "${options[@]}" "$work/$input" "$stick/out"
        await_key_derivation
        kill -INT "$child"
    else
        start_held_in_work "$command" --password-file "$work/password" "${options[@]}" "$work/$input" "$stick/out"
        kill -INT "$child"
    fi
    # A signal sent while the same one still waits is lost: the second
    # Ctrl-C goes only once the first has reached the program.
    await_delivery SIGINT
    sleep 0.2
    if [ "$command" = encrypt ]; then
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

echo "== two Ctrl-C with two files in the work at once"
# Each has a named temporary file here; the second Ctrl-C must remove both.
# Two at once only where asked: one run derives its key once, then goes file
# by file.
cp "$work/big.vdl" "$work/second.vdl"
export VARDELIN_BATCH_PARALLEL=2
start_held_in_work decrypt --password-file "$work/password" "$work/big.vdl" "$work/second.vdl" "$stick"
deadline=$((SECONDS + 120))
until [ "$(temporaries | wc -l)" -ge 2 ]; do
    running || fail "the command ended before both files were under way: $(cat "$work/stderr")"
    [ $SECONDS -lt $deadline ] || fail "not two temporary files at once after 120 s: $(shown)"
    sleep 0.01
done
unset VARDELIN_BATCH_PARALLEL
kill -INT "$child"
await_delivery SIGINT
sleep 0.2
kill -INT "$child" 2>/dev/null || true
finish
[ "$status" -eq 130 ] || fail "exit status $status, expected 130: $(cat "$work/stderr")"
[ "$(listing)" = "$baseline" ] || fail "left on the stick: $(shown)"
echo "ok"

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
        start_held_in_work encrypt --password-file "$work/password" --strength interactive $force "$work/big" "$stick/out"
    else
        start_held_in_work decrypt --password-file "$work/password" $force "$work/big.vdl" "$stick/out"
    fi
    printf 'a file that appeared\n' >"$stick/out"
    cp "$stick/out" "$work/appeared"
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

# Every rename after the one that moves the old file aside fails: the work
# cannot take the name, nor the old file come back. A failure, and the
# message names where the old file is, whole.
echo "== decrypt --force, every rename after the first fails"
printf 'the old file\n' >"$stick/out"
cp "$stick/out" "$work/old"
status=0
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -o /dev/null \
    -e inject=renameat,rename:error=EIO:when=2+ \
    "$cli" decrypt --password-file "$work/password" --force "$work/big.vdl" "$stick/out" 2>"$work/stderr" || status=$?
[ "$status" -eq 24 ] || fail "exit status $status, expected 24: $(cat "$work/stderr")"
aside=$(temporaries)
[ "$(wc -w <<<"$aside")" -eq 1 ] || fail "expected the old file alone under a name of its own: $(shown)"
[ ! -e "$stick/out" ] || fail "OUT is there, though no rename after the first succeeded"
cmp "$work/old" "$aside" || fail "the old file set aside is not whole"
grep -qF "“$aside”" "$work/stderr" || fail "the message does not name $aside: $(cat "$work/stderr")"
rm "$aside"
[ "$(listing)" = "$baseline" ] || fail "unexpected files on the stick: $(shown)"
echo "ok"

echo "== folders: a round trip with times to the second; names that collide, or a link, refused as a whole"
folders=$work/folders
mkdir -p "$folders/plain/NAME/sub" "$folders/plain/NAME/empty" "$folders/collide/NAME" "$folders/link/NAME"
printf 'one\n' >"$folders/plain/NAME/a.txt"
head -c 300K /dev/urandom >"$folders/plain/NAME/sub/b.bin"
printf 'upper\n' >"$folders/collide/NAME/README"
printf 'mixed\n' >"$folders/collide/NAME/Readme"
printf 'one\n' >"$folders/link/NAME/a.txt"
ln -s a.txt "$folders/link/NAME/link"
touch -d @1700000001.987654321 "$folders/plain/NAME/a.txt"
touch -d @1700000000.5 "$folders/plain/NAME/sub"
times() { (cd "$1" && find . -exec stat -c '%n %Y' {} + | LC_ALL=C sort); }
for kind in plain collide link; do
    tar --format=pax -C "$folders/$kind" -cf "$work/$kind.tar" NAME
    "$cli" encrypt --password-file "$work/password" --strength interactive "$work/$kind.tar" "$work/$kind.tar.vdl" \
        2>"$work/stderr" || fail "could not encrypt the $kind folder's archive: $(cat "$work/stderr")"
done
for record in ' atime=' ' ctime=' ' mtime=1700000001.987654321'; do
    grep -aqF -- "$record" "$work/plain.tar" || fail "GNU tar's pax archive has no '$record' record"
done
"$cli" decrypt --password-file "$work/password" "$work/plain.tar.vdl" "$stick/restored" 2>"$work/stderr" ||
    fail "restoring a folder onto the stick: $(cat "$work/stderr")"
diff -r "$folders/plain/NAME" "$stick/restored" || fail "the restored folder differs"
[ "$(times "$folders/plain/NAME")" = "$(times "$stick/restored")" ] ||
    fail "times differ on the stick: $(diff <(times "$folders/plain/NAME") <(times "$stick/restored") | tr '\n' ' ')"
[ "$(listing)" = "$(printf '%s\n' $baseline restored | LC_ALL=C sort)" ] || fail "unexpected files on the stick: $(shown)"
# A folder on the stick is encrypted as it is: inode numbers that exfat-fuse
# makes up afresh are never taken for a changed folder.
"$cli" encrypt --password-file "$work/password" --strength interactive "$stick/restored" "$work/again.tar.vdl" \
    2>"$work/stderr" || fail "encrypting a folder on the stick: $(cat "$work/stderr")"
status=0
"$cli" decrypt --password-file "$work/password" "$work/plain.tar.vdl" "$stick/restored" 2>"$work/stderr" || status=$?
[ "$status" -eq 2 ] || fail "restoring over an existing folder: exit status $status, expected 2"
rm -rf "$stick/restored"
for kind in collide link; do
    status=0
    "$cli" decrypt --password-file "$work/password" "$work/$kind.tar.vdl" "$stick/restored" 2>"$work/stderr" || status=$?
    [ "$status" -eq 24 ] || fail "the $kind folder: exit status $status, expected 24: $(cat "$work/stderr")"
    grep -q '创建解密文件失败！' "$work/stderr" || fail "no 创建解密文件失败！ on stderr: $(cat "$work/stderr")"
    [ "$(listing)" = "$baseline" ] || fail "the $kind folder left on the stick: $(shown)"
done
echo "ok"

echo "all exFAT checks passed"
