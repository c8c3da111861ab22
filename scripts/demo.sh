#!/usr/bin/env bash
# The main job on real footage: installs what is missing, builds, fetches CC0 lat-long panoramas and
# renders the demo scripts with ambrel into demo-output/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
scripts/fetch-footage.sh
mkdir -p demo-output
for script in demo/*.json; do
  echo "== ambrel render $script"
  build/bin/ambrel render "$script"
done
echo "== ambrel python demo/ray-check.py (the ray-traced demo scene in three cameras, and its renders against exact figures)"
build/bin/ambrel python -q demo/ray-check.py --out demo-output
echo "== disparity of the panorama and its copy turned 2 degrees in yaw"
build/bin/ambrel python -q demo/disparity-check.py demo-output/courtyard-disparity.exr
echo "== ambrel python demo/cut-rig.py"
build/bin/ambrel python -q demo/cut-rig.py --footage .cache/footage/courtyard.exr --out demo-output
echo "== ambrel python demo/camera-solver-import.py (cut rigs described as PTGui projects, imported by the camera solver)"
build/bin/ambrel python -q demo/camera-solver-import.py --footage .cache/footage/courtyard.exr --out demo-output
echo "== ambrel python demo/camera-solver-solve.py (the six cut views matched and solved by the camera solver)"
build/bin/ambrel python -q demo/camera-solver-solve.py --footage .cache/footage/courtyard.exr --out demo-output
echo "== blend of four lat-long views cut from the panorama (alpha masks of four longitude sectors)"
rm -rf .cache/blender-views
build/bin/blender-demo-views cut .cache/footage/courtyard.exr .cache/blender-views
for script in demo/blender/*.json; do
  build/bin/ambrel render -q "$script"
done
for result in feather-alpha hard-alpha hard-multiband; do
  build/bin/blender-demo-views measure .cache/footage/courtyard.exr "demo-output/courtyard-blender-$result.exr"
done
echo "== colour matcher: three fisheyes cut from the panorama, at exposures 0.7, 1.0 and 1.4, analysed and matched"
build/bin/ambrel render demo/colourmatch/cut-fisheyes.json -q
for camera in "1 0.7" "2 1.0" "3 1.4"; do
  set -- $camera
  oiiotool "demo-output/colour-fisheye-cam$1.exr" --mulc "$2" -o "demo-output/colour-exposure-cam$1.exr"
done
build/bin/ambrel press demo/colourmatch/matched.json Match.solveGainCompensation --save \
  -o demo-output/colour-match-analysed.json -q
build/bin/ambrel render demo-output/colour-match-analysed.json -q
grep '"gainsOutput"' demo-output/colour-match-analysed.json
echo "== ambrel python demo/blend-rig.py (fisheye rig at exposures 0.8, 1.0, 1.25: colour-matched, stitched per camera, blended by Multi-Band)"
build/bin/ambrel python -q demo/blend-rig.py --footage .cache/footage/courtyard.exr --out demo-output
build/bin/blender-demo-views measure .cache/footage/courtyard.exr demo-output/blend-rig-fisheye-matched.exr
echo "== ambrel python demo/tracker-view.py (the panorama stabilised by S_Tracker1_0 at pan, tilt, roll 30, 10, 5 beside S_SphericalTransform1_0, and a 90-degree SphericalToPerspective view)"
build/bin/ambrel python -q demo/tracker-view.py --footage .cache/footage/courtyard.exr --out demo-output
echo "== ambrel python demo/track-pan.py (the courtyard turned by pan 1.5, tilt 0.75, roll 0.5 degrees a frame, two spots tracked by S_Tracker1_0 and the clip stabilised by their turn)"
build/bin/ambrel python -q demo/track-pan.py --footage .cache/footage/courtyard.exr --out demo-output
echo "== ambrel monitor (two panoramas on OpenHMD's first device, under Xvfb; the windows saved, each eye checked)"
xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/ambrel monitor demo/hmd/panorama.json -n Panorama --datum 0 \
  --mode mono --frames 120 --screenshot demo-output/hmd-window.png
xvfb-run -a -s "-screen 0 1920x1080x24" build/bin/ambrel monitor demo/hmd/panorama-forest.json -n Panorama \
  --datum 0 --mode mono --frames 30 --screenshot demo-output/hmd-window-forest.png
build/bin/ambrel python -q demo/hmd-check.py demo-output/hmd-window.png .cache/footage/courtyard.exr 4096 \
  demo-output/hmd-window-forest.png .cache/footage/forest.exr 1024
echo
echo "Results in demo-output/:"
ls -1 demo-output
