#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package from an already built tree and holds it to
# lintian's errors and warnings. Usage: scripts/check-package.sh BUILD_DIR
set -euo pipefail
build=$1

(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$build/vardelin_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no package $deb" >&2; exit 1; }

lintian --fail-on error,warning "$deb"

# dpkg-shlibdeps ran: the libraries the programs link are dependencies.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsodium libssl libqt6widgets6; do
    case $depends in
    *"$lib"*) ;;
    *) echo "the package does not depend on $lib: $depends" >&2; exit 1 ;;
    esac
done
# Every file the build installs is in the package at its path, the file
# managers' entries among them (0644: KIO wants no executable bit here).
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
DESTDIR=$scratch/root cmake --install "$build" --prefix /usr >/dev/null
(cd "$scratch/root" && find . -type f -o -type l | sed 's|^\./|/|' | sort) >"$scratch/installed"
dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' | sort >"$scratch/packaged"
missing=$(comm -23 "$scratch/installed" "$scratch/packaged")
[ -z "$missing" ] || { echo "installed but not in the package:" >&2; echo "$missing" >&2; exit 1; }
for entry in /usr/share/kio/servicemenus/vardelin-encrypt.desktop /usr/share/kio/servicemenus/vardelin-decrypt.desktop \
             /usr/share/nautilus-python/extensions/vardelin.py \
             /usr/share/nemo/actions/vardelin-encrypt.nemo_action /usr/share/nemo/actions/vardelin-decrypt.nemo_action \
             /usr/share/Thunar/sendto/vardelin-encrypt.desktop /usr/share/Thunar/sendto/vardelin-decrypt.desktop \
             /usr/share/file-manager/actions/vardelin-encrypt.desktop \
             /usr/share/file-manager/actions/vardelin-decrypt.desktop; do
    mode=$(dpkg-deb -c "$deb" | awk -v f=".$entry" '$6 == f { print $1 }')
    [ "$mode" = -rw-r--r-- ] || { echo "$entry: '$mode' in the package, expected -rw-r--r--" >&2; exit 1; }
done
# The Files menu needs nautilus-python, only suggested.
case $(dpkg-deb -f "$deb" Suggests) in
*python3-nautilus*) ;;
*) echo "the package does not suggest python3-nautilus" >&2; exit 1 ;;
esac
echo "package ok: $deb"
