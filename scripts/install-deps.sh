#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: packages already present are skipped, so a warm machine pays almost nothing.
set -euo pipefail

PACKAGES=(
  # build
  cmake g++ ninja-build ccache pkg-config
  # the format check (scripts/check-format.sh): Debian 12's clang-format, version 14
  clang-format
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
  # head-mounted-display output: Qt 5 widgets and OpenGL, GLEW, OpenHMD; its tests and demo
  # draw on Xvfb with Mesa in software
  qtbase5-dev libqt5opengl5-dev libglew-dev libgl-dev libopenhmd-dev xvfb xauth libgl1-mesa-dri
  # benchmark yardsticks only (OpenCV remap; filter2D and medianBlur against the tracker's filters)
  libopencv-imgproc-dev
  # benchmark yardstick only (OpenCV DIS optical flow)
  libopencv-video-dev
  # geometry files of ReadMesh (assimp) and the models its tests and the ray demo read;
  # Embree 3 is the yardstick of the ray-hierarchy and whole-render benchmarks only
  libembree-dev libassimp-dev assimp-testmodels
  # camera solver whole-process benchmark only: OpenCV's stitching pipeline as yardstick
  libopencv-stitching-dev
  # bundle-adjustment benchmark only: Ceres Solver yardstick
  libceres-dev
  # ray noise benchmark only: libnoise yardstick
  libnoise-dev
  # process benchmark only (bench/bench_process.py): nona, the projection job's yardstick
  hugin-tools
  # tracker whole-process benchmark only (bench/bench_tracker_run.py): OpenCV's Lucas-Kanade in Python
  python3-opencv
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
