#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
scripts/install-deps.sh
BUILD_DIR="$BUILD_DIR" scripts/build.sh
# Some tests need real photographs; they fail with a pointer to this script when none are there.
scripts/fetch-footage.sh
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
