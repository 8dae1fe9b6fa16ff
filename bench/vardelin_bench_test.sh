#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# vardelin-bench prints a time only for work that succeeded: the benchmark
# must never take a failed run's timing for a result.
#   vardelin_bench_test.sh VARDELIN_BENCH VARDELIN_CLI
set -euo pipefail
bench=$1 cli=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'benchmark password\n' > pw
printf 'another password\n' > wrong
head -c 300000 /dev/urandom > plain
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# "<after the last dialog s> <whole s>", the first no larger than the second.
times_ok() {
    [ "$(wc -l < "$1")" -eq 1 ] && awk 'NF == 2 && $1 >= 0 && $1 <= $2 { ok = 1 } END { exit !ok }' "$1"
}

# Succeeds: two times, and a file the command line opens.
if "$bench" window-encrypt pw plain enc.vdl > out 2> err && times_ok out; then
    "$cli" decrypt --password-file pw enc.vdl back 2> /dev/null && cmp -s plain back \
        || fail "window-encrypt wrote a file the command line does not restore"
else
    fail "window-encrypt: $(cat out err)"
fi
if "$bench" window-decrypt pw enc.vdl dec > out 2> err && times_ok out; then
    cmp -s plain dec || fail "window-decrypt did not restore the file"
else
    fail "window-decrypt: $(cat out err)"
fi

# Fails: a non-zero status, no time, no destination.
refused() { # name, command...
    local name=$1 status=0
    shift
    "$@" > out 2> err || status=$?
    [ "$status" -ne 0 ] || fail "$name: exit status 0"
    [ ! -s out ] || fail "$name: printed $(cat out)"
    grep -q . err || fail "$name: said nothing on standard error"
}
refused "decrypt, wrong password" "$bench" window-decrypt wrong enc.vdl wrong.out
[ ! -e wrong.out ] || fail "decrypt with a wrong password left wrong.out"
refused "encrypt, missing input" "$bench" window-encrypt pw missing enc2.vdl
refused "encrypt, no such folder" "$bench" window-encrypt pw plain no/such/folder.vdl
refused "decrypt, not encrypted" "$bench" window-decrypt pw plain plain.out
refused "unreadable password file" "$bench" window-encrypt missing-pw plain enc3.vdl
refused "unknown command" "$bench" window-verify pw enc.vdl x

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
