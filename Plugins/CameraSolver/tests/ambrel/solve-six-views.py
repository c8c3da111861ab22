"""Matches and solves the six rectilinear views of demo/camera-solver-solve.py and writes what a
user keeps: the saved script, the matches and the solved rig as their knob texts.

    ambrel python solve-six-views.py SOURCE_DIR FOOTAGE OUT_PREFIX [SKY_CAMERA | template]

With SKY_CAMERA (1-based) that camera sees a plain sky: one colour, nothing to match. With
"template" the rig is imported from a project with camera 2 yawed 3 degrees off, matched, refined
(OUT_PREFIX-refine.tilt) and then solved from that template (OUT_PREFIX-solve.tilt).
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


def write_tilt(solve, script, node, path):
    """How far the solved rig's up is from the cut's: the tilt of the best-aligning rotation."""
    cameras = solve.solved_cameras(script, node)
    if all(len(c["rotation"]) == 3 for c in cameras):
        wanted = [solve.rotation(float(c["pitch"]), float(c["yaw"]), 0.0) for c in solve.CAMERAS]
        align = solve.best_alignment([solve.rotation(*c["rotation"]) for c in cameras], wanted)
        with open(path, "w") as f:
            f.write("%.6f\n" % math.degrees(math.acos(max(-1.0, min(1.0, align[1][1])))))


def from_template(solve, cuts, prefix):
    wrong = [dict(c) for c in solve.CAMERAS]
    wrong[1]["yaw"] = wrong[1]["yaw"] + 3.0
    project = solve.importer.write_project(prefix + "-yaw-off.pts", wrong, solve.importer.neighbours(wrong))
    solver = solve.importer.solver_for(cuts, project, 2048, 1024, "Solver")
    solver["layoutType"].setValue(0)
    solver["focalLengthType"].setValue(0)
    solver["lensDistortionType"].setValue(0)
    solver["matchCameras"].execute()
    for button, label in (("refineCameras", "refine"), ("solveCameras", "solve")):
        solver[button].execute()
        script = "%s-%s.json" % (prefix, label)
        ambrel.save(script)
        write_tilt(solve, script, "Solver", "%s-%s.tilt" % (prefix, label))


def main(source_dir, footage, prefix, sky=None):
    solve = load(source_dir, "camera_solver_solve", "camera-solver-solve.py")
    cuts = solve.cut_views(footage)
    if sky == "template":
        return from_template(solve, cuts, prefix)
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
    write_tilt(solve, prefix + ".json", "Solver", prefix + ".tilt")


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5):
        raise SystemExit(__doc__)
    main(*sys.argv[1:])
