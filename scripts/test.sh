#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/install-deps.sh
BUILD_DIR="$BUILD_DIR" scripts/build.sh
# Every C++ source follows .clang-format; a failure is reported after the tests have run.
format_status=0
scripts/check-format.sh || format_status=$?
# Some tests need real photographs; they fail with a pointer to this script when none are there.
scripts/fetch-footage.sh
# The run's own temporary folder: the tests write under per-process scratch folders there and
# remove them, so whatever is left afterwards was left by a test (and other users' files never count).
RUN_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tessim-test-run-XXXXXX")
# Without a runtime folder Qt makes one in the temporary folder (runtime-<user>) and leaves it.
RUN_RUNTIME=""
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  RUN_RUNTIME=$(mktemp -d "${TMPDIR:-/tmp}/tessim-test-runtime-XXXXXX")
  export XDG_RUNTIME_DIR="$RUN_RUNTIME"
fi
status=0
TMPDIR="$RUN_TMP" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300 || status=$?
if [ -n "$(ls -A "$RUN_TMP")" ]; then
  echo "test.sh: the tests left these in the temporary folder ($RUN_TMP):" >&2
  ls -A "$RUN_TMP" | sed 's/^/  /' >&2
  [ "$status" -ne 0 ] || status=1
else
  rmdir "$RUN_TMP"
fi
[ -z "$RUN_RUNTIME" ] || rm -rf "$RUN_RUNTIME"
if [ "$format_status" -ne 0 ]; then
  echo "test.sh: sources differ from .clang-format (scripts/check-format.sh lists them)" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
