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

# Restoring a folder. The staging folder is the one the restore made: the
# victim's own folder, exchanged into its name (renameat2 RENAME_EXCHANGE)
# just after it is made, before the tree's flush or during the rename, is
# never filled, emptied, renamed to OUT or left there; the clean-up never
# enters or changes what another user put in a folder the archive made
# writable, even as it is swapped for a link; and archive modes get the
# restoring user's umask.
umask 022
sysno() { printf '#include <sys/syscall.h>\nSYS_%s\n' "$1" | cpp -P - | tail -n 1; }
in_syscall() { # pid number: the process is stopped inside that call (strace's delay)
    local now
    now=$(cat "/proc/$1/syscall" 2>/dev/null) || return 1
    [ "${now%% *}" = "$2" ]
}
exchange_py='import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.renameat2(-100, os.fsencode(sys.argv[1]), -100, os.fsencode(sys.argv[2]), 2) != 0:
    sys.exit("exchange: " + os.strerror(ctypes.get_errno()))'
staging_in() { (cd "$1" && LC_ALL=C ls -A | grep -x '\.vardelin-.*\.d' || true); }
mkdir -p "$work/tree/sub"
head -c 200000 /dev/urandom >"$work/tree/sub/data"
printf 'restored' >"$work/tree/a"
"$cli" encrypt --password-file "$work/pw" --strength interactive "$work/tree" "$work/tree.tar.vdl" 2>/dev/null ||
    fail "could not encrypt the folder"
chmod 0644 "$work/tree.tar.vdl"
renameat2_no=$(sysno renameat2)

for who in root user; do
    for moment in made made+OUT flush rename; do
        echo "== $who restores a folder, the victim's own folder exchanged into the staging name ($moment)"
        folder=$(new_folder shared)
        victim "$who" sh -c 'mkdir -m 0750 "$1" && printf precious >"$1/precious.txt"' sh "$folder/vdir"
        vino=$(stat -c %i "$folder/vdir")
        vmode=$(mode_owner "$folder/vdir")
        case $moment in
        made*) inject=(-e trace=mkdirat -e inject=mkdirat:delay_exit=1500000:when=1) ;;
        flush) inject=(-e trace=syncfs -e inject=syncfs:delay_enter=1500000) ;;
        rename) inject=(-e trace=renameat2 -e inject=renameat2:delay_enter=1500000:when=1) ;;
        esac
        rm -f "$work/run/pid"
        victim "$who" strace -f -qq -o /dev/null "${inject[@]}" -- sh -c 'echo $$ >"$0"; exec "$@"' "$work/run/pid" \
            "$cli" decrypt --password-file "$work/pw" "$work/tree.tar.vdl" "$folder/OUT" 2>"$work/stderr" &
        tracer=$!
        until [ -s "$work/run/pid" ]; do sleep 0.01; done
        child=$(<"$work/run/pid")
        # Made: held 1.5 s once mkdirat returns. Flush: the tree is whole
        # (its top has its own mode) and held before syncfs. Rename: held
        # inside renameat2, after every look at the staging name.
        until staging=$(staging_in "$folder") && [ -n "$staging" ] &&
            case $moment in
            made*) true ;;
            flush) [ "$(stat -c %a "$folder/$staging")" != 700 ] ;;
            rename) in_syscall "$child" "$renameat2_no" ;;
            esac; do
            kill -0 "$child" 2>/dev/null || fail "the restore ended before the exchange: $(cat "$work/stderr")"
            sleep 0.01
        done
        as "$attacker_uid" /usr/bin/python3 -c "$exchange_py" "$folder/vdir" "$folder/$staging"
        [ "$moment" != made+OUT ] || as "$attacker_uid" mkdir "$folder/OUT"
        status=0
        wait "$tracer" || status=$?
        [ "$status" -eq 24 ] || fail "exit $status, expected 24: $(cat "$work/stderr")"
        # The victim's folder is where the exchange put it, exactly as it was.
        [ "$(stat -c %i "$folder/$staging" 2>/dev/null)" = "$vino" ] ||
            fail "the victim's folder is not at the staging name: $(ls -la "$folder")"
        [ "$(cd "$folder/$staging" && ls -A)" = precious.txt ] || fail "the victim's folder changed: $(ls -la "$folder/$staging")"
        [ "$(cat "$folder/$staging/precious.txt")" = precious ] || fail "the victim's file changed"
        [ "$(mode_owner "$folder/$staging")" = "$vmode" ] ||
            fail "the victim's folder is $(mode_owner "$folder/$staging")"
        if [ "$moment" = made+OUT ]; then
            [ -z "$(ls -A "$folder/OUT")" ] || fail "the other user's OUT was written into"
        else
            [ ! -e "$folder/OUT" ] || fail "OUT appeared: $(ls -la "$folder/OUT")"
        fi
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

# The archive makes pub 0777 (the victim's umask is 0); once the tree is
# whole, the other user puts a folder of their own in it and makes OUT
# appear. The clean-up is held inside its third fchmodat (today's clean-up
# would then be on pub/x/y) while the other user swaps y for a link to the
# victim's own file.
mkdir -p "$work/open/pub"
chmod 0777 "$work/open/pub"
"$cli" encrypt --password-file "$work/pw" --strength interactive "$work/open" "$work/open.tar.vdl" 2>/dev/null ||
    fail "could not encrypt the open folder"
chmod 0644 "$work/open.tar.vdl"
fchmodat_no=$(sysno fchmodat)
swap_py='import os, sys, time
os.chdir(sys.argv[1])
open(sys.argv[2] + ".ready", "w").close()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.005)
try:
    os.rename("y", "y-moved")
    os.symlink(sys.argv[3], "y")
except OSError:
    pass'
for who in root user; do
    echo "== $who restores a folder, a link swapped in during the clean-up"
    folder=$(new_folder sticky)
    victim "$who" sh -c 'printf "my own file" >"$1"; chmod 0644 "$1"' sh "$folder/mine"
    rm -f "$work/run/pid" "$work/run/go" "$work/run/go.ready"
    victim "$who" strace -f -qq -o /dev/null -e trace=syncfs,fchmodat -e inject=syncfs:delay_enter=3000000 \
        -e inject=fchmodat:delay_enter=1500000:when=3 -- sh -c 'umask 0; echo $$ >"$0"; exec "$@"' "$work/run/pid" \
        "$cli" decrypt --password-file "$work/pw" "$work/open.tar.vdl" "$folder/OUT" 2>"$work/stderr" &
    tracer=$!
    until [ -s "$work/run/pid" ]; do sleep 0.01; done
    child=$(<"$work/run/pid")
    until staging=$(staging_in "$folder") && [ -n "$staging" ] && [ "$(stat -c %a "$folder/$staging")" != 700 ]; do
        kill -0 "$child" 2>/dev/null || fail "the restore ended early: $(cat "$work/stderr")"
        sleep 0.01
    done
    x=$folder/$staging/pub/x
    as "$attacker_uid" mkdir -m 0777 "$x" "$x/y"
    as "$attacker_uid" /usr/bin/python3 -c "$swap_py" "$x" "$work/run/go" "$folder/mine" &
    swapper=$!
    until [ -e "$work/run/go.ready" ]; do sleep 0.01; done
    as "$attacker_uid" mkdir "$folder/OUT"
    # Today's clean-up makes x 0700, then stops at fchmodat on x/y.
    until { [ "$(stat -c %a "$x")" = 700 ] && in_syscall "$child" "$fchmodat_no"; } || ! kill -0 "$child" 2>/dev/null; do
        sleep 0.01
    done
    touch "$work/run/go"
    wait "$swapper" || true
    status=0
    wait "$tracer" || status=$?
    [ "$status" -eq 2 ] || fail "exit $status, expected 2 (OUT appeared): $(cat "$work/stderr")"
    [ "$(mode_owner "$folder/mine")" = "644 $(uid_of "$who")" ] ||
        fail "the victim's file was given a mode through the link: $(mode_owner "$folder/mine")"
    [ "$(stat -c '%a %u' "$x")" = "777 $attacker_uid" ] || fail "the other user's folder was changed: $(stat -c '%a %u' "$x")"
    echo ok
done

# A 0777 folder and a 0666 file in an archive, restored with umask 022.
printf 'open' >"$work/open/pub/file"
chmod 0666 "$work/open/pub/file"
"$cli" encrypt --force --password-file "$work/pw" --strength interactive "$work/open" "$work/open.tar.vdl" 2>/dev/null ||
    fail "could not encrypt the open folder"
for who in root user; do
    echo "== $who restores a 0777 folder and a 0666 file with umask 022"
    folder=$(new_folder sticky)
    victim "$who" sh -c 'umask 022; exec "$@"' sh "$cli" decrypt --password-file "$work/pw" "$work/open.tar.vdl" \
        "$folder/OUT" 2>"$work/stderr" || fail "exit $?: $(cat "$work/stderr")"
    [ "$(stat -c %a "$folder/OUT/pub")" = 755 ] || fail "the folder is $(stat -c %a "$folder/OUT/pub"), expected 755"
    [ "$(stat -c %a "$folder/OUT/pub/file")" = 644 ] || fail "the file is $(stat -c %a "$folder/OUT/pub/file"), expected 644"
    echo ok
done

echo "all checks as other users passed"
