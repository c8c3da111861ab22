#!/usr/bin/env bash
# Fails when a C++ source of the tree differs from the repository's .clang-format
# (clang-format as Debian 12 ships it, version 14; install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
git ls-files -z '*.cpp' '*.h' '*.hpp' '*.cc' | xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run -Werror
echo "check-format: every source follows .clang-format"
