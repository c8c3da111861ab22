#!/usr/bin/env bash
# Builds the suite under AddressSanitizer and UndefinedBehaviorSanitizer into its own folder
# (build-sanitize/, or $SANITIZE_BUILD_DIR) and runs CTest there. Arguments go to ctest, so
# `scripts/sanitize.sh -R 'Stitcher|Blender'` runs a subset. Any report fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${SANITIZE_BUILD_DIR:-build-sanitize}
JOBS=${JOBS:-8}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$SANITIZE" -DCMAKE_CXX_FLAGS="$SANITIZE" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE" \
  -DCMAKE_MODULE_LINKER_FLAGS="$SANITIZE" -DTESSIM_TEST_TIMEOUT_SCALE=10 >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# The embedded Python interpreter keeps its objects to the end, so leaks are not looked for.
# A report ends the process with an error status, so the test that started it fails.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:exitcode=87}
# The sanitizers slow everything down several times over: the time limits are ten times the usual.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" "$@"
