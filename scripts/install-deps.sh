#!/bin/sh
# Installs what the build and the tests need, from Debian's packages only.
# Runs on every `make`; when everything is present it installs nothing.
set -eu

need=""
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    i386_missing=1
else
    i386_missing=0
fi

for p in make cmake ninja-build python3 g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 \
         mingw-w64-i686-dev wine wine32:i386 openjdk-17-jdk-headless msitools wixl locales; do
    case "$p" in
        openjdk-17-jdk-headless)
            # Any installed JDK will do: it provides javac and jni.h.
            command -v javac >/dev/null 2>&1 && continue ;;
    esac
    have_pkg "$p" || need="$need $p"
done

# The double-byte code-page tests run Wine under LANG=ja_JP.UTF-8; Wine takes code page 932
# from it only when the C library knows that locale.
ja_missing=0
locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8' || ja_missing=1

[ -z "$need" ] && [ "$i386_missing" = 0 ] && [ "$ja_missing" = 0 ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
if [ -n "$need" ] || [ "$i386_missing" = 1 ]; then
    echo "install-deps: installing:$need"
    [ "$i386_missing" = 1 ] && $SUDO dpkg --add-architecture i386
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
fi
if [ "$ja_missing" = 1 ]; then
    echo "install-deps: generating the ja_JP.UTF-8 locale"
    # Listed in /etc/locale.gen (uncommented or added once), so a later locale-gen keeps it.
    if grep -q '^[[:space:]]*ja_JP\.UTF-8[[:space:]]\+UTF-8' /etc/locale.gen 2>/dev/null; then
        :
    elif grep -q '^#[[:space:]]*ja_JP\.UTF-8[[:space:]]\+UTF-8' /etc/locale.gen 2>/dev/null; then
        $SUDO sed -i 's/^#[[:space:]]*\(ja_JP\.UTF-8[[:space:]]\+UTF-8\)/\1/' /etc/locale.gen
    else
        echo 'ja_JP.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    fi
    $SUDO locale-gen
fi
