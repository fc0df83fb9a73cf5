#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demo need, when any is missing.
set -euo pipefail
packages=(g++ cmake ninja-build ccache python3 python3-dev python3-torch libtorch-dev
          pybind11-dev libboost-context-dev libgtest-dev python3-pytest python3-pytest-xdist
          python3-numpy libopenblas0-openmp)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
