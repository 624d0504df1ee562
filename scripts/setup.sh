#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing (as root, through apt-get).
set -euo pipefail
# sqlite3, the shell, is what the bench/ comparisons of whole programs run against.
packages=(build-essential cmake ninja-build pkg-config zlib1g-dev libicu-dev libgtest-dev
          libgmock-dev libbenchmark-dev libsqlite3-dev sqlite3 libssl-dev libfltk1.3-dev
          libedit-dev
          xvfb xdotool x11-apps netpbm xauth
          clang libclang-rt-14-dev clang-format-14 ccache
          python3-dev python3-pybind11 python3-pytest help2man)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
