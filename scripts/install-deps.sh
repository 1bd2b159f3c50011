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
         mingw-w64-i686-dev wine wine32:i386 openjdk-17-jdk-headless msitools; do
    case "$p" in
        openjdk-17-jdk-headless)
            # Any installed JDK will do: it provides javac and jni.h.
            command -v javac >/dev/null 2>&1 && continue ;;
    esac
    have_pkg "$p" || need="$need $p"
done

[ -z "$need" ] && [ "$i386_missing" = 0 ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
echo "install-deps: installing:$need"
[ "$i386_missing" = 1 ] && $SUDO dpkg --add-architecture i386
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $need
