#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes sure the Debian packages the build needs are installed; installs the
# missing ones (through sudo when not root). Usage: deps.sh [extra packages]
set -euo pipefail

packages=(
    cmake ninja-build pkg-config g++ g++-multilib clang libclang-rt-14-dev
    libsqlite3-dev sqlite3 liburiparser-dev libcli11-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libxxhash-dev binutils
    debhelper dpkg-dev lintian man-db
    python3 python3-jsonschema ansible-core
    # ansible-test's checkers, run offline on the Ansible collection with
    # Debian's versions of the tools it would otherwise fetch with pip
    python3-voluptuous pylint python3-pycodestyle yamllint python3-venv
    # the package's bash completion (dh_bash-completion)
    bash-completion
)
packages+=("$@")

if ! command -v dpkg-query >/dev/null 2>&1; then
    echo "deps: not a Debian system; install these packages by hand: ${packages[*]}" >&2
    exit 0
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
