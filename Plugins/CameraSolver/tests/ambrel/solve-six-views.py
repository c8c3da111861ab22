"""Matches and solves the six rectilinear views of demo/camera-solver-solve.py and writes what a
user keeps: the saved script, the matches and the solved rig as their knob texts.

    ambrel python solve-six-views.py SOURCE_DIR FOOTAGE OUT_PREFIX [SKY_CAMERA]

With SKY_CAMERA (1-based) that camera sees a plain sky: one colour, nothing to match.
"""

import importlib.util
import math
import os
import sys

import ambrel


def load(source_dir, name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(source_dir, "demo", file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(source_dir, footage, prefix, sky=None):
    solve = load(source_dir, "camera_solver_solve", "camera-solver-solve.py")
    cuts = solve.cut_views(footage)
    if sky is not None:
        plain = ambrel.createNode("Constant", "Sky")
        plain["color"].setValue("0.4 0.6 0.9")
        plain["format"].setValue("512 512 1")
        cuts[int(sky) - 1] = plain
    solver = solve.new_solver("Solver", cuts, solve.cut_rig.focal_length(solve.CAMERAS[0]), 0)
    solver["matchCameras"].execute()
    with open(prefix + ".matches", "w") as f:
        f.write(solver["controlPoints"].toScript())
    solver["solveCameras"].execute()
    with open(prefix + ".rig", "w") as f:
        f.write(solver["cameraRig"].toScript())
    with open(prefix + ".table", "w") as f:
        f.write(solver["cameras"].toScript())
    ambrel.save(prefix + ".json")
    # How far the solved rig's up is from the cut's: the tilt of the best-aligning rotation.
    cameras = solve.solved_cameras(prefix + ".json", "Solver")
    if all(len(c["rotation"]) == 3 for c in cameras):
        wanted = [solve.rotation(float(c["pitch"]), float(c["yaw"]), 0.0) for c in solve.CAMERAS]
        align = solve.best_alignment([solve.rotation(*c["rotation"]) for c in cameras], wanted)
        with open(prefix + ".tilt", "w") as f:
            f.write("%.6f\n" % math.degrees(math.acos(max(-1.0, min(1.0, align[1][1])))))


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
