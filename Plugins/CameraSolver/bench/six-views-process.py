"""One process of the camera solver benchmark on the six rectilinear views of
demo/camera-solver-solve.py, cut from FOOTAGE:

    ambrel python six-views-process.py SOURCE_DIR FOOTAGE views OUT_DIR   the cut views as view1..6.exr
    ambrel python six-views-process.py SOURCE_DIR FOOTAGE match           Match only
    ambrel python six-views-process.py SOURCE_DIR FOOTAGE solve           Match and Solve
"""

import importlib.util
import os
import sys


def main(source_dir, footage, mode, out=None):
    path = os.path.join(source_dir, "demo", "camera-solver-solve.py")
    spec = importlib.util.spec_from_file_location("camera_solver_solve", path)
    solve = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(solve)
    cuts = solve.cut_views(footage)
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
