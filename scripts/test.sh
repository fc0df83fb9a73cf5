#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: ctest for the C++ layers, pytest for Python.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)")
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
export XPU_HOST_CHECKED=1
cd "$root"
/usr/bin/python3 -m pytest -q -n "$(( $(nproc) < 8 ? $(nproc) : 8 ))" tests/python "$@"
