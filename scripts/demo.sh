#!/usr/bin/env bash
# Sets up a fresh machine, builds the modules the demo imports, and runs the decoding demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# The two Python modules and the libraries they load; the C++ tests are left to scripts/test.sh.
BUILD_TARGETS="morvex xpu_host" "$root/scripts/build.sh"
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 "$root/examples/decode.py" "$@"
