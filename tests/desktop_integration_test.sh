#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs into a scratch prefix and asks the desktop's own tools what they
# make of it: an encrypted file without an extension is application/x-vardelin,
# and the program's desktop entry is that type's default handler.
# Usage: desktop_integration_test.sh BUILD_DIR TEST_DATA_DIR
set -euo pipefail
build=$1
data=$2

for tool in update-mime-database update-desktop-database desktop-file-validate gio; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/ensure-packages.sh lists its package)" >&2; exit 1; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
"${CMAKE:-cmake}" --install "$build" --prefix "$prefix" >/dev/null

share=$prefix/share
desktop_file=$share/applications/io.vardelin.Vardelin.desktop
# Only the scratch prefix: no user settings, no session, no installed copy.
export XDG_DATA_DIRS=$share
export XDG_DATA_HOME=$scratch/data XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GIO_USE_VFS=local GIO_USE_VOLUME_MONITOR=unix
export PATH=$prefix/bin:$PATH # GIO offers only entries whose program it finds
unset DBUS_SESSION_BUS_ADDRESS
export LC_ALL=C.UTF-8

desktop-file-validate "$desktop_file" | { grep -v ': hint: ' || true; }
update-mime-database "$share/mime"
update-desktop-database "$share/applications"

failures=0
content_type() {
    gio info -a standard::content-type "$1" | sed -n 's/^ *standard::content-type: //p'
}
expect_type() { # name-in-scratch expected-type
    local got
    got=$(content_type "$scratch/files/$1")
    if [ "$got" = "$2" ]; then
        echo "ok: $1 is $got"
    else
        echo "FAIL: $1 is '$got', expected $2" >&2
        failures=$((failures + 1))
    fi
}

mkdir "$scratch/files"
cp "$data/sample.vdl" "$scratch/files/encrypted"        # recognised by its signature
cp "$data/sample.vdl" "$scratch/files/encrypted.vdl"
head -c 64 /dev/urandom >"$scratch/files/noise.vdl"       # recognised by its name
printf 'VARDELI\n' >"$scratch/files/almost"               # a signature one byte short is not one
expect_type encrypted application/x-vardelin
expect_type encrypted.vdl application/x-vardelin
expect_type noise.vdl application/x-vardelin
got=$(content_type "$scratch/files/almost")
if [ "$got" = application/x-vardelin ] || [ -z "$got" ]; then
    echo "FAIL: a file starting 'VARDELI' is '$got'" >&2
    failures=$((failures + 1))
else
    echo "ok: almost is $got"
fi

handlers=$(gio mime application/x-vardelin)
default=${handlers%%$'\n'*}
case $default in
*": io.vardelin.Vardelin.desktop") echo "ok: $default" ;;
*) echo "FAIL: default handler: '$default'" >&2; failures=$((failures + 1)) ;;
esac

# The type's names and icon as a file manager would show them.
grep -q '<comment xml:lang="zh_CN">' "$share/mime/application/x-vardelin.xml" ||
    { echo "FAIL: no Chinese comment in the installed type" >&2; failures=$((failures + 1)); }
grep -qx 'application/x-vardelin:io.vardelin.Vardelin' "$share/mime/icons" ||
    { echo "FAIL: the type's icon is not the program's" >&2; failures=$((failures + 1)); }
[ -f "$share/icons/hicolor/scalable/apps/io.vardelin.Vardelin.svg" ] ||
    { echo "FAIL: the icon named by the type is not installed" >&2; failures=$((failures + 1)); }

exit $((failures > 0))
