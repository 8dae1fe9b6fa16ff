#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual pages render without a single warning, as groff and man (the
# way lintian calls it) see them, and vardelin-cli's page explains every exit
# status that `vardelin-cli --help` lists.
# Usage: man_pages_test.sh VARDELIN_CLI PAGE...
# The pages are UTF-8 (Chinese messages): groff needs -k (preconv) to read
# them and a UTF-8 device to have the glyphs.
set -euo pipefail
cli=$1
shift
export LC_ALL=C.UTF-8 MANWIDTH=80
failures=0

for page in "$@"; do
    warnings=$({ groff -k -Tutf8 -ww -z -man "$page"; man --warnings -E UTF-8 -l -Tutf8 -Z "$page" >/dev/null; } 2>&1)
    if [ -n "$warnings" ]; then
        echo "FAIL: $page renders with warnings:" >&2
        echo "$warnings" >&2
        failures=$((failures + 1))
    else
        echo "ok: $page renders cleanly"
    fi
done

cli_page=
for page in "$@"; do
    case $page in */vardelin-cli.1) cli_page=$page ;; esac
done
[ -n "$cli_page" ] || { echo "FAIL: no vardelin-cli.1 among the pages" >&2; exit 1; }

# Exit statuses: numbers that start a line after the help text's "Exit status" heading.
help_codes=$("$cli" --help | sed -n '/^Exit status/I,$p' | sed -n 's/^ *\([0-9]\{1,3\}\) .*/\1/p' | sort -nu)
# Those in the page: the tags of the EXIT STATUS section, as a reader sees them.
page_codes=$(groff -k -Tutf8 -man -P-cbou "$cli_page" |
    sed -n '/^EXIT STATUS$/,/^[A-Z]/p' | sed -n 's/^       \([0-9]\{1,3\}\)\( .*\)\{0,1\}$/\1/p' | sort -nu)
if [ -z "$help_codes" ] || ! grep -qx 0 <<<"$help_codes"; then
    echo "FAIL: found no exit statuses in vardelin-cli --help" >&2
    failures=$((failures + 1))
fi
missing=$(comm -23 <(sort <<<"$help_codes") <(sort <<<"$page_codes") | sort -n | tr '\n' ' ')
if [ -n "$missing" ]; then
    echo "FAIL: exit statuses in vardelin-cli --help missing from $cli_page: $missing" >&2
    failures=$((failures + 1))
else
    echo "ok: every exit status of vardelin-cli --help is in the page:" $help_codes
fi
extra=$(comm -13 <(sort <<<"$help_codes") <(sort <<<"$page_codes") | sort -n | tr '\n' ' ')
[ -z "$extra" ] || echo "note: the page also documents: $extra"

exit $((failures > 0))
