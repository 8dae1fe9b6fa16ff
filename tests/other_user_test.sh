#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The destination against another local user who races the command, as
# that user: setpriv drops to uids no account needs. The victim is root or
# an unprivileged uid; the folder is a sticky one anyone may write (like
# /tmp) or a folder shared by a group, without the sticky bit. Checked:
# another user's file is never replaced where anyone may write, and where it
# is replaced a user takes over nothing of it (root keeps it all, as agreed
# with --force); a file removed during the work is not recreated with its
# mode; a file or link that appears
# after the command looked is not one the user agreed to replace.
# The machine's fs.protected_* settings are left as they are.
# Usage: other_user_test.sh VARDELIN_CLI WORK_FOLDER
# Where a third user could have put what is at OUT (a sticky folder, or one
# a group shares), another user's file is never replaced and another user's
# link never followed, even with --force. A folder is encrypted as the one
# folder its path named when the command started.
# Exits 77 (skipped) without root, setpriv or strace.
set -euo pipefail
cli=$1
base=$2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root to act as other uids"
for tool in setpriv strace; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

victim_uid=4241
attacker_uid=4242
group=4300
mkdir -p "$base"
chmod 0755 "$base"
base=$(realpath "$base") # the program's descriptors are matched by their absolute paths
work=$(mktemp -d "$base/run.XXXXXX")
chmod 0755 "$work"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Readable by every uid: the program, the password and the encrypted file.
[ -x "$cli" ] || fail "no program at $cli"
printf 'pw\n' >"$work/pw"
head -c 300000 /dev/urandom >"$work/plain"
"$cli" encrypt --password-file "$work/pw" --strength interactive "$work/plain" "$work/in.vdl" 2>/dev/null ||
    fail "could not encrypt the input"
chmod 0644 "$work/pw" "$work/plain" "$work/in.vdl"
# LeakSanitizer cannot run under strace, which these rows use.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
mkdir "$work/run"
chmod 1777 "$work/run"

as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$group" --clear-groups "$@"; }
victim() { # victim root|user, then the command's arguments
    local who=$1; shift
    if [ "$who" = root ]; then "$@"; else as "$victim_uid" "$@"; fi
}
uid_of() { [ "$1" = root ] && echo 0 || echo "$victim_uid"; }
mode_owner() { stat -c '%a %u' "$1"; }
extras() { (cd "$1" && LC_ALL=C ls -A | grep -v -x -e out -e mine || true); }

new_folder() { # sticky | shared
    local folder
    folder=$(mktemp -d "$work/$1.XXXXXX")
    if [ "$1" = sticky ]; then
        chmod 1777 "$folder"
    else
        chgrp "$group" "$folder"
        chmod 2770 "$folder"
    fi
    echo "$folder"
}

for who in root user; do
    for kind in sticky shared; do
        echo "== $who decrypts --force over another user's 0666 file, $kind folder"
        folder=$(new_folder "$kind")
        as "$attacker_uid" sh -c 'umask 0; printf theirs >"$1"; chmod 0666 "$1"' sh "$folder/out"
        status=0
        victim "$who" "$cli" decrypt --password-file "$work/pw" --force "$work/in.vdl" "$folder/out" 2>"$work/stderr" ||
            status=$?
        # Any member of the group could have put it there: it decides nothing.
        [ "$status" -eq 2 ] || fail "exit $status, expected 2: $(cat "$work/stderr")"
        grep -q '目标文件已存在！' "$work/stderr" || fail "no 目标文件已存在！: $(cat "$work/stderr")"
        grep -q 'never replaced' "$work/stderr" || fail "no reason given: $(cat "$work/stderr")"
        [ "$(cat "$folder/out")" = theirs ] || fail "their file was changed"
        [ "$(mode_owner "$folder/out")" = "666 $attacker_uid" ] || fail "their file is now $(mode_owner "$folder/out")"
        [ -z "$(extras "$folder")" ] || fail "left behind: $(extras "$folder")"
        echo ok

        # The victim is held at its first write while the attacker removes
        # the file it saw, or watches the folder for the work's name.
        echo "== $who decrypts --force, another user's 0666 file removed during the work, $kind folder"
        folder=$(new_folder "$kind")
        as "$attacker_uid" sh -c 'umask 0; printf theirs >"$1"' sh "$folder/out"
        rm -f "$work/run/pid"
        victim "$who" strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:delay_enter=1500000:when=1 \
            -- sh -c 'echo $$ >"$0"; exec "$@"' "$work/run/pid" \
            "$cli" decrypt --password-file "$work/pw" --force "$work/in.vdl" "$folder/out" 2>"$work/stderr" &
        tracer=$!
        until [ -s "$work/run/pid" ]; do sleep 0.01; done
        child=$(<"$work/run/pid")
        # Once its unnamed work file is open in the folder, the command has looked at OUT.
        until find "/proc/$child/fd" -lname "$folder/#*" 2>/dev/null | grep -q . || ! kill -0 "$child" 2>/dev/null; do
            sleep 0.01
        done
        as "$attacker_uid" rm -f "$folder/out"
        status=0
        wait "$tracer" || status=$?
        [ "$status" -eq 2 ] || fail "exit $status, expected 2 (refused at once): $(cat "$work/stderr")"
        [ ! -e "$folder/out" ] || fail "OUT was made: $(ls -la "$folder")"
        [ -z "$(extras "$folder")" ] || fail "left behind: $(extras "$folder")"
        echo ok

        # Nothing at OUT when asked; the second look at OUT's path is held
        # 1.5 s, and meanwhile the attacker puts a file, or a link to the
        # victim's own file, there.
        for planted in file link; do
            echo "== $who decrypts without --force, another user's $planted appears after the question, $kind folder"
            folder=$(new_folder "$kind")
            victim "$who" sh -c 'printf "my own file" >"$1"; chmod 0600 "$1"' sh "$folder/mine"
            victim "$who" strace -f -qq -o /dev/null -P "$folder/out" -e inject=all:delay_exit=1500000:when=2 \
                "$cli" decrypt --password-file "$work/pw" "$work/in.vdl" "$folder/out" 2>"$work/stderr" &
            tracer=$!
            sleep 0.5
            if [ "$planted" = file ]; then
                as "$attacker_uid" sh -c 'umask 0; printf theirs >"$1"' sh "$folder/out"
            else
                as "$attacker_uid" ln -s "$folder/mine" "$folder/out"
            fi
            status=0
            wait "$tracer" || status=$?
            [ "$status" -eq 2 ] || [ "$status" -eq 4 ] ||
                fail "exit $status, expected a refusal (2 or 4): $(cat "$work/stderr")"
            [ "$(cat "$folder/mine")" = "my own file" ] || fail "the victim's own file was written through the link"
            if [ "$planted" = file ]; then
                [ "$(cat "$folder/out")" = theirs ] || fail "the file that appeared was changed"
            else
                [ "$(readlink "$folder/out")" = "$folder/mine" ] || fail "the link was changed"
            fi
            [ -z "$(extras "$folder")" ] || fail "left behind: $(extras "$folder")"
            echo ok
        done
    done
done

# Another user's link at OUT, aimed at a file the victim may write but the
# attacker may not: with --force it is never followed.
for who in root user; do
    for kind in sticky shared; do
        echo "== $who decrypts --force onto another user's link, $kind folder"
        folder=$(new_folder "$kind")
        target="$work/target-$who-$kind"
        printf 'precious\n' >"$target"
        if [ "$who" = root ]; then
            chgrp "$group" "$target"
            chmod 0640 "$target"
        else
            chown "$victim_uid" "$target"
            chmod 0600 "$target"
        fi
        as "$attacker_uid" ln -s "$target" "$folder/out"
        status=0
        victim "$who" "$cli" decrypt --password-file "$work/pw" --force "$work/in.vdl" "$folder/out" 2>"$work/stderr" ||
            status=$?
        [ "$status" -eq 4 ] || fail "exit $status, expected 4: $(cat "$work/stderr")"
        grep -q '保存位置不是普通文件！' "$work/stderr" || fail "no 保存位置不是普通文件！: $(cat "$work/stderr")"
        grep -q "another user's link" "$work/stderr" || fail "no reason given: $(cat "$work/stderr")"
        [ "$(cat "$target")" = precious ] || fail "the link's target was written"
        [ "$(readlink "$folder/out")" = "$target" ] || fail "the link was changed"
        [ -z "$(extras "$folder")" ] || fail "left behind: $(extras "$folder")"
        echo ok
    done
done

# The attacker owns the folder root encrypts. Root is held just after it
# looked at the folder (at its open of OUT's folder); meanwhile the attacker
# exchanges the folder for a link to a root-only folder whose entries have
# the very names, modes, sizes and times of the attacker's own.
echo "== root encrypts another user's folder, exchanged for a link after the survey"
secret="$work/secret"
mkdir -p "$secret/keys"
head -c 64 /dev/urandom >"$secret/keys/key.pem"
chmod 0600 "$secret/keys/key.pem"
chmod 0711 "$secret/keys"
chmod 0755 "$secret"
home="$work/home-b"
mkdir "$home"
chown "$attacker_uid" "$home"
as "$attacker_uid" sh -c '
    mkdir -p "$2/project/keys" && head -c 64 /dev/zero >"$2/project/keys/key.pem"
    chmod 0600 "$2/project/keys/key.pem"; chmod 0711 "$2/project/keys"; chmod 0755 "$2/project"
    touch -r "$1/keys/key.pem" "$2/project/keys/key.pem"; touch -r "$1/keys" "$2/project/keys"
    touch -r "$1" "$2/project"; ln -s "$1" "$2/swap"' sh "$secret" "$home"
outdir=$(mktemp -d "$work/out.XXXXXX")
rm -f "$work/run/pid"
strace -f -qq -o /dev/null -P "$outdir" -e inject=all:delay_exit=1500000:when=1 \
    -- sh -c 'echo $$ >"$0"; exec "$@"' "$work/run/pid" \
    "$cli" encrypt --password-file "$work/pw" --strength interactive "$home/project" "$outdir/out.tar.vdl" \
    2>"$work/stderr" &
tracer=$!
until [ -s "$work/run/pid" ]; do sleep 0.01; done
child=$(<"$work/run/pid")
until find "/proc/$child/fd" -lname "$outdir" 2>/dev/null | grep -q . || ! kill -0 "$child" 2>/dev/null; do
    sleep 0.01
done
as "$attacker_uid" /usr/bin/python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, sys.argv[1].encode(), -100, sys.argv[2].encode(), 2) != 0:
    sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))' "$home/project" "$home/swap"
status=0
wait "$tracer" || status=$?
[ "$status" -eq 11 ] || fail "exit $status, expected 11 (the folder changed): $(cat "$work/stderr")"
[ -z "$(ls -A "$outdir")" ] || fail "left behind: $(ls -A "$outdir")"
echo ok

echo "all checks as other users passed"
