#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs every test: ctest for the C++ layers, pytest for Python (the tests of
# torch's float32 products under a second set of BLAS kernels too), and the comparison of the builds for the x86-64
# baseline and for other instruction sets with this one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# Every target, the C++ tests included, whatever BUILD_TARGETS the caller has set.
BUILD_TARGETS= "$root/scripts/build.sh"
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)")
export PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}"
workers=$(( $(nproc) < 8 ? $(nproc) : 8 ))
cd "$root"
# The whole suite in checked mode: guard bytes around every XPU allocation catch writes outside it, and a
# page without access after its end catches reads past it.
XPU_HOST_CHECKED=2 /usr/bin/python3 -m pytest -q -n "$workers" tests/python "$@"
# The quick tests that call the operators in their own process, once more without checked mode: there an
# empty tensor has no memory at all, so a read through its null data pointer is not hidden by a guard band.
XPU_HOST_CHECKED=0 /usr/bin/python3 -m pytest -q -n "$workers" "$@" \
  tests/python/test_malformed_inputs.py tests/python/test_module_entries.py tests/python/test_dequantize_rows.py \
  tests/python/test_kquant.py tests/python/test_xpu_tensors.py tests/python/test_xpu_autograd.py \
  tests/python/test_xpu_launch_log.py tests/python/test_xpu_matmul.py tests/python/test_rwkv.py \
  tests/python/test_bmm.py tests/python/test_moe_indexes.py tests/python/test_xpu_recurrent.py
# The tests marked blas compare with torch's float32 products on the CPU, whose bits depend on the kernels
# OpenBLAS picks for the CPU: they run once more under a second kernel set, so that no test leans on one. That is
# SkylakeX's (AVX-512) where the CPU has AVX-512 and gets another set (as AMD Zen 4 and 5 get Haswell's), else
# Sandybridge's (AVX), which every CPU with AVX runs and OpenBLAS picks only for those without AVX2, or Nehalem's
# (SSE) where the CPU gets Sandybridge's. Where torch's BLAS is not OpenBLAS the step is skipped.
picked=$(/usr/bin/python3 -c 'import ctypes
name = ctypes.CDLL("libblas.so.3").openblas_get_corename
name.restype = ctypes.c_char_p
print(name().decode())' 2>/dev/null || true)
if [ -n "$picked" ]; then
  case "$picked" in
    SkylakeX|Cooperlake|SapphireRapids) second=Sandybridge ;;
    Sandybridge) second=Nehalem ;;
    *) if grep -qw avx512f /proc/cpuinfo; then second=SkylakeX; else second=Sandybridge; fi ;;
  esac
  echo "the tests marked blas once more, with OpenBLAS's $second kernels (the CPU gets $picked's)"
  # (Exit status 5: the arguments select none of them.)
  OPENBLAS_CORETYPE=$second XPU_HOST_CHECKED=2 /usr/bin/python3 -m pytest -q -n "$workers" -m blas tests/python "$@" \
    || [ $? -eq 5 ]
fi
# Every build gives the same bits. The kernels have forms of four lanes (SSE), eight (AVX) and sixteen (AVX-512),
# and the lanes' conversions, lookups and byte products a form for each instruction set that has them and a
# portable one: the tests above ran this CPU's. The libraries for the x86-64 baseline (SSE2 alone: four lanes, the
# portable form of everything) are built on every CPU, the C++ tests run against them, and the digests of every
# operator's outputs from them must equal this build's. On a CPU with AVX-512 the eight-lane libraries
# (x86-64-v3) must give the same digests too; on one without, the sixteen-lane libraries are compiled, though
# their code cannot run here.
jobs=$(( $(nproc) / 4 > 1 ? $(nproc) / 4 : 1 ))
digest() {
  PYTHONPATH="$1/python" /usr/bin/python3 tools/digest.py --jobs "$jobs" > "$1/digest.txt"
}
same_digests() {
  if ! diff -q "$build/digest.txt" "$1/digest.txt" >/dev/null; then
    echo "This build ($build) and the $2 build ($1) give different results:" >&2
    diff "$build/digest.txt" "$1/digest.txt" | head -n 40 >&2
    exit 1
  fi
  echo "digests of this build and the $2 build agree ($(wc -l < "$build/digest.txt") lines)"
}
digest "$build"
baseline="$build-x86-64"
BUILD_DIR="$baseline" MORVEX_MARCH=x86-64 BUILD_TARGETS= "$root/scripts/build.sh"
(cd "$baseline" && ctest --output-on-failure --parallel "$(nproc)")
digest "$baseline"
same_digests "$baseline" "x86-64 baseline"
if grep -qw avx512f /proc/cpuinfo; then
  narrow="$build-x86-64-v3"
  BUILD_DIR="$narrow" MORVEX_MARCH=x86-64-v3 BUILD_TARGETS="morvex xpu_host" "$root/scripts/build.sh"
  digest "$narrow"
  same_digests "$narrow" "eight-lane"
else
  BUILD_DIR="$build-x86-64-v4" MORVEX_MARCH=x86-64-v4 BUILD_TARGETS="morvex xpu_host" "$root/scripts/build.sh"
fi
