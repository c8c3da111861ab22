#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: packages already present are skipped, so a warm machine pays almost nothing.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ ninja-build ccache pkg-config
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libboost-all-dev
  libinsighttoolkit5-dev
  liblapacke-dev libopenblas-dev
  libopenimageio-dev libopenexr-dev openimageio-tools
  libtbb-dev
  # benchmarks only: OpenCV yardsticks (core, imgproc, flann, features2d)
  libopencv-features2d-dev
  pybind11-dev python3-dev nlohmann-json3-dev
  # benchmark yardstick only (OpenCV DIS optical flow)
  libopencv-video-dev
  # benchmark yardstick only (OpenCV filter2D and medianBlur against the tracker's filters)
  libopencv-imgproc-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
