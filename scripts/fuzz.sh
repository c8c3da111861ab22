#!/usr/bin/env bash
# Builds the text readers' fuzz targets with clang (libFuzzer under AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs each for
# $FUZZ_SECONDS (60) from its corpus, Fuzz/corpus/<reader>/. The inputs a run finds go to a
# scratch folder; a crash, report, hang or blow-up is kept in build-fuzz/findings/ and fails
# the script (add the input to the corpus once mended: the ordinary tests then read it too).
# Without Debian's clang there is nothing to build, and the script says so and succeeds.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz.sh: no clang++ (Debian package clang): the fuzz targets are not built"
  exit 0
fi
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-8}
READERS=(${FUZZ_READERS:-rig-text control-points ptgui nokia-ozo google-jump rig-metadata script mesh-header tracks-table})
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
SANITIZE="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# clang refuses the kernels' 8-wide vectors in the baseline clone of their functions; the fuzz
# build runs only where it is built, so it takes the machine's own vector width.
ARCH=${FUZZ_ARCH:--march=native}
# The host's image file module is linked with no undefined symbol: under clang the sanitizer
# runtime is then a shared library, for the module and the executables alike.
RUNTIME="-shared-libasan -Wl,-rpath,$(clang++ -print-resource-dir)/lib/linux"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTESSIM_FUZZ=ON \
  -DCMAKE_C_FLAGS="$SANITIZE $ARCH -fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="$SANITIZE $ARCH -fsanitize=fuzzer-no-link" \
  -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE $RUNTIME" -DCMAKE_SHARED_LINKER_FLAGS="$SANITIZE $RUNTIME" \
  -DCMAKE_MODULE_LINKER_FLAGS="$SANITIZE $RUNTIME" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_targets
findings="$PWD/$BUILD_DIR/findings"
mkdir -p "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
pids=()
status=0
# Side by side: each target has its full time, and the whole run takes about that long once.
for reader in "${READERS[@]}"; do
  (
    work=$(mktemp -d "${TMPDIR:-/tmp}/tessim-fuzz-$reader-XXXXXX")
    cp Fuzz/corpus/"$reader"/* "$work"/
    "$BUILD_DIR/bin/fuzz_${reader//-/_}" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=4096 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/$reader-" "$work" >"$findings/$reader.log" 2>&1
    code=$?
    rm -rf "$work"
    exit $code
  ) &
  pids+=($!)
done
for i in "${!READERS[@]}"; do
  reader=${READERS[$i]}
  if wait "${pids[$i]}"; then
    echo "fuzz.sh: $reader: $(grep -E "^Done [0-9]+ runs" "$findings/$reader.log" | tail -n 1)"
  else
    echo "fuzz.sh: $reader found something; see $findings/$reader.log" >&2
    tail -n 40 "$findings/$reader.log" >&2
    status=1
  fi
done
exit "$status"
