# SPDX-License-Identifier: MIT
# Installs the Debian packages named as arguments that are not yet installed.
# Sourced by ./run and ./test.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "Need root or sudo to install: ${missing[*]}" >&2; return 1; }
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Node.js 18 or later with npm, which build web/vardelin.html. Debian's nodejs
# and npm are installed only where node or npm is missing: a Node installed
# another way (with its own npm) conflicts with Debian's npm package.
NODE_MIN_MAJOR=18
ensure_node() {
    local need=()
    command -v node >/dev/null || need+=(nodejs)
    command -v npm >/dev/null || need+=(npm)
    if [ ${#need[@]} -gt 0 ]; then
        ensure_packages "${need[@]}" || return 1
    fi
    local major
    major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
    if [ "$major" -lt "$NODE_MIN_MAJOR" ]; then
        echo "vardelin.html needs Node.js $NODE_MIN_MAJOR or later; $(command -v node) is $(node --version 2>/dev/null)" >&2
        return 1
    fi
}

# Packages every build needs; a CJK font so the Chinese interface renders;
# Qt's translations, so its own buttons and file dialogs speak Chinese too;
# python3-nacl for tools/vardelin-decrypt, which the tests run.
BUILD_PACKAGES=(g++ make cmake pkg-config qt6-base-dev qt6-translations-l10n libsodium-dev libssl-dev libacl1-dev libarchive-dev fonts-noto-cjk python3-nacl)

# The sanitizer build and libFuzzer.
SANITIZE_PACKAGES=(clang libclang-rt-14-dev)

# The package check and the tests of the installed desktop files and manual
# pages: dpkg-shlibdeps (dpkg-dev) and file, without which CPack would leave
# the library dependencies out; lintian; the desktop's own tools; groff, man;
# strace, with which the tests make a real read fail; exfatprogs and
# exfat-fuse, for the test that writes to an exFAT stick's image; python3-gi,
# GLib's own key-file reader and shell quoting for the file managers' entries.
PACKAGE_TEST_PACKAGES=(dpkg-dev file lintian shared-mime-info desktop-file-utils libglib2.0-bin groff-base man-db strace exfatprogs exfat-fuse python3-gi)

# The page's browser tests: Debian's Chromium and firefox-esr, driven by
# puppeteer-core; Xvfb and xdotool for the tests of the real save and folder
# dialogs (headful, answered by keys and clicks).
WEB_TEST_PACKAGES=(chromium firefox-esr xvfb xdotool)

# bench/run-benchmark only: the peers it measures against (7zip gives 7zz)
# and /usr/bin/time for peak memory.
BENCH_PACKAGES=(age gnupg openssl 7zip time)
