"""Matches and solves the six rectilinear views of demo/camera-solver-solve.py and writes what a
user keeps: the saved script, the matches and the solved rig as their knob texts.

    ambrel python solve-six-views.py SOURCE_DIR FOOTAGE OUT_PREFIX
"""

import importlib.util
import os
import sys

import ambrel


def load(source_dir, name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(source_dir, "demo", file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(source_dir, footage, prefix):
    solve = load(source_dir, "camera_solver_solve", "camera-solver-solve.py")
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(os.path.abspath(footage))
    cuts = [solve.cut_rig.cut_camera(read, c) for c in solve.CAMERAS]
    solver = solve.new_solver("Solver", cuts, solve.cut_rig.focal_length(solve.CAMERAS[0]), 0)
    solver["matchCameras"].execute()
    with open(prefix + ".matches", "w") as f:
        f.write(solver["controlPoints"].toScript())
    solver["solveCameras"].execute()
    with open(prefix + ".rig", "w") as f:
        f.write(solver["cameraRig"].toScript())
    ambrel.save(prefix + ".json")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
