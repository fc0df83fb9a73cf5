#!/usr/bin/env bash
# Configures and builds everything into build/ (or $BUILD_DIR) with the system interpreter; MORVEX_MARCH picks
# another instruction set, BUILD_TARGETS builds only those targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
march=()
[ -n "${MORVEX_MARCH:-}" ] && march=(-DMORVEX_MARCH="$MORVEX_MARCH")
targets=()
[ -n "${BUILD_TARGETS:-}" ] && read -r -a targets <<<"$BUILD_TARGETS" && targets=(--target "${targets[@]}")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython3_EXECUTABLE=/usr/bin/python3 "${launcher[@]}" "${march[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
