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
echo "package ok: $deb"
