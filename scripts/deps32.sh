#!/usr/bin/env bash
# Makes sure this Debian machine can build and run the 32-bit (i386) build:
# the i386 architecture in the package system, then the 64-bit set of
# scripts/deps.sh with the i386 libraries the build links. The change to the
# package system is printed before it is made.
#
# Debian 12's liburiparser-dev:i386 cannot be installed beside the amd64 one
# (each removes the other), so only the i386 run-time library is installed;
# the headers are the amd64 package's, which are the same on both, and
# cmake/i386.cmake links the .so.1 by its path.
set -euo pipefail

packages=(
    libc6-dev:i386 libsqlite3-dev:i386 libssl-dev:i386 libxxhash-dev:i386 libgtest-dev:i386
    libgmock-dev:i386
    liburiparser1:i386
    # The i386 package (make deb32): dh_shlibdeps finds the C++ library of
    # that architecture, dh_strip strips with the i386 binutils.
    libstdc++6:i386 binutils-i686-linux-gnu
)

if command -v dpkg >/dev/null 2>&1 && ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    echo "deps32: this machine's package system knows $(dpkg --print-architecture) only;" \
        "adding the i386 architecture:"
    echo "deps32:   dpkg --add-architecture i386 && apt-get update"
    $sudo dpkg --add-architecture i386
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
fi

# The 64-bit set too: the build tools and the headers of uriparser, CLI11
# and nlohmann-json come from there.
exec "$(dirname "$0")/deps.sh" "${packages[@]}"
