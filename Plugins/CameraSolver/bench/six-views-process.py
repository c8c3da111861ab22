"""One process of the camera solver benchmark on the six rectilinear views of
demo/camera-solver-solve.py, cut from FOOTAGE:

    ambrel python six-views-process.py SOURCE_DIR FOOTAGE views OUT_DIR   the cut views as view1..6.exr
    ambrel python six-views-process.py SOURCE_DIR FOOTAGE match           Match only
    ambrel python six-views-process.py SOURCE_DIR FOOTAGE solve           Match and Solve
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


def main(source_dir, footage, mode, out=None):
    solve = load(source_dir, "camera_solver_solve", "camera-solver-solve.py")
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(os.path.abspath(footage))
    cuts = [solve.cut_rig.cut_camera(read, c) for c in solve.CAMERAS]
    if mode == "views":
        for i, cut in enumerate(cuts):
            solve.cut_rig.write(cut, os.path.join(out, "view%d.exr" % (i + 1)))
        return
    solver = solve.new_solver("Solver", cuts, solve.cut_rig.focal_length(solve.CAMERAS[0]), 0)
    solver["matchCameras"].execute()
    if mode == "solve":
        solver["solveCameras"].execute()


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
