#!/usr/bin/env bash
# Puts real lat-long photographs into the user's cache folder (or $1): the CC0 studio-light "world"
# panoramas that Debian's blender-data package ships. Nothing is committed; the package is fetched
# once per machine, so a fresh clone reuses it. The checkout's .cache/footage links to the folder,
# where the tests, benchmarks and demo scripts look.
set -euo pipefail
cd "$(dirname "$0")/.."
DEST=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/tessimvr/footage}
mkdir -p "$DEST"
link_checkout() {
  local dest_abs
  dest_abs=$(cd "$DEST" && pwd -P)
  mkdir -p .cache
  # A link left from another cache folder (perhaps gone) is pointed here; a folder of its own
  # (the older layout) is kept.
  if [ -L .cache/footage ] || [ ! -e .cache/footage ]; then
    ln -sfn "$dest_abs" .cache/footage
  fi
}
# A checkout of the older layout already holds the photographs: seed the user cache from it.
if ! ls "$DEST"/*.exr >/dev/null 2>&1 && [ ! -L .cache/footage ] && ls .cache/footage/*.exr >/dev/null 2>&1; then
  cp .cache/footage/*.exr "$DEST"/
  cp .cache/footage/LICENSE.txt "$DEST"/ 2>/dev/null || true
fi
if ls "$DEST"/*.exr >/dev/null 2>&1; then
  link_checkout
  exit 0
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
if [ -d /usr/share/blender/datafiles/studiolights/world ]; then
  SRC=/usr/share/blender/datafiles/studiolights/world
else
  (cd "$WORK" && apt-get download blender-data >/dev/null 2>&1) || {
    [ "$(id -u)" -eq 0 ] && apt-get update -qq && (cd "$WORK" && apt-get download blender-data >/dev/null)
  }
  dpkg-deb -x "$WORK"/blender-data_*.deb "$WORK/x"
  SRC="$WORK/x/usr/share/blender/datafiles/studiolights/world"
fi
cp "$SRC"/*.exr "$DEST"/
cp "$SRC"/license.txt "$DEST"/LICENSE.txt 2>/dev/null || true
link_checkout
echo "footage: $(ls "$DEST"/*.exr | wc -l) lat-long panoramas in $DEST"
