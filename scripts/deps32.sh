#!/usr/bin/env bash
# Makes sure this Debian machine can build and run the 32-bit (i386) build:
# the i386 architecture in the package system and the i386 libraries the
# build links. Every change to the machine is printed before it is made.
#
# Debian 12's liburiparser-dev:i386 cannot be installed beside the amd64 one
# (each removes the other), so only the i386 run-time library is installed;
# the headers are the amd64 package's, which are the same on both, and the
# toolchain file links the .so.1 by path.
set -euo pipefail

packages=(
    libc6-dev:i386 libsqlite3-dev:i386 libssl-dev:i386 libgtest-dev:i386 libgmock-dev:i386
    liburiparser1:i386
    # The i386 package (make deb32): dh_shlibdeps finds the C++ library of
    # that architecture, dh_strip strips with the i386 binutils.
    libstdc++6:i386 binutils-i686-linux-gnu
)
# The 64-bit set as well: the headers of uriparser, CLI11 and nlohmann-json
# and the build tools come from there.
"$(dirname "$0")/deps.sh"

if ! command -v dpkg >/dev/null 2>&1; then
    echo "deps32: not a Debian system; install the i386 forms of: ${packages[*]}" >&2
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

updated=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "deps32: this machine's package system knows amd64 only; adding the i386 architecture:"
    echo "deps32:   dpkg --add-architecture i386 && apt-get update"
    $sudo dpkg --add-architecture i386
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
    updated=yes
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps32: installing ${missing[*]}"
[ -n "$updated" ] || $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
