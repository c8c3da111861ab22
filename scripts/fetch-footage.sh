#!/usr/bin/env bash
# Puts real lat-long photographs into .cache/footage (or $1): the CC0 studio-light "world" panoramas
# that Debian's blender-data package ships. Nothing is committed; the package is fetched once.
set -euo pipefail
cd "$(dirname "$0")/.."
DEST=${1:-.cache/footage}
mkdir -p "$DEST"
if ls "$DEST"/*.exr >/dev/null 2>&1; then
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
echo "footage: $(ls "$DEST"/*.exr | wc -l) lat-long panoramas in $DEST"
