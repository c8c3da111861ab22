"""Learns a rig from its footage: cuts the six rectilinear views of demo/cut-rig.py out of a lat-long
photograph, feeds them to a camera solver whose rig comes from its inputs (one lens for all: Rectilinear,
the cut's focal length on a 36-mm sensor), matches and solves, and checks the solved cameras against the
cut table. A solve fixes no absolute orientation, so the one rotation that best aligns the solved rig with
the table is taken out before the cameras are compared.

    ambrel python demo/camera-solver-solve.py [--footage FILE] [--out DIR]

Also: a single focal length solved from a start 15 % off, and a rig imported with one camera's yaw written
3 degrees off, matched and refined. Exits 1 when a check fails.
"""

import importlib.util
import math
import os
import subprocess
import sys

import ambrel

_here = os.path.dirname(os.path.abspath(__file__))


def _load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(_here, file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


cut_rig = _load("cut_rig", "cut-rig.py")
importer = _load("camera_solver_import", "camera-solver-import.py")

AMBREL = importer.AMBREL
CAMERAS = cut_rig.RECTILINEAR_RIG
ROTATION_LIMIT = 0.5  # degrees
ERROR_LIMIT = 5.0  # pixels of a 2048-wide image


# Rotations as 3x3 lists; a camera turns by Ry * Rx * Rz (degrees: x pitch, y yaw, z roll).
def matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def transpose(a):
    return [[a[j][i] for j in range(3)] for i in range(3)]


def rotation(rx, ry, rz):
    x, y, z = math.radians(rx), math.radians(ry), math.radians(rz)
    rot_x = [[1, 0, 0], [0, math.cos(x), -math.sin(x)], [0, math.sin(x), math.cos(x)]]
    rot_y = [[math.cos(y), 0, math.sin(y)], [0, 1, 0], [-math.sin(y), 0, math.cos(y)]]
    rot_z = [[math.cos(z), -math.sin(z), 0], [math.sin(z), math.cos(z), 0], [0, 0, 1]]
    return matmul(rot_y, matmul(rot_x, rot_z))


def angle_between(a, b):
    """Degrees of the rotation that takes a to b."""
    r = matmul(transpose(a), b)
    c = (r[0][0] + r[1][1] + r[2][2] - 1.0) / 2.0
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


def best_alignment(solved, wanted):
    """The rotation A for which A * solved[i] is nearest wanted[i] over all cameras (quaternion method)."""
    s = [[0.0] * 3 for _ in range(3)]
    for a, b in zip(solved, wanted):
        for k in range(3):  # the camera's axes as point pairs
            for i in range(3):
                for j in range(3):
                    s[i][j] += a[i][k] * b[j][k]
    sxx, sxy, sxz = s[0]
    syx, syy, syz = s[1]
    szx, szy, szz = s[2]
    n = [[sxx + syy + szz, syz - szy, szx - sxz, sxy - syx],
         [syz - szy, sxx - syy - szz, sxy + syx, szx + sxz],
         [szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy],
         [sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz]]
    shift = sum(abs(v) for row in n for v in row) + 1.0
    for i in range(4):
        n[i][i] += shift  # the largest eigenvalue becomes the dominant one
    q = [1.0, 0.1, 0.2, 0.3]
    for _ in range(500):
        q = [sum(n[i][j] * q[j] for j in range(4)) for i in range(4)]
        norm = math.sqrt(sum(v * v for v in q))
        q = [v / norm for v in q]
    w, x, y, z = q
    return [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]


def solved_cameras(script, node):
    md = importer.metadata_of(script, node)
    out = []
    for i in range(len(CAMERAS)):
        key = "vr/camera%d/" % (i + 1)
        r = importer.numbers(md.get(key + "rotation", ""))
        f = importer.numbers(md.get(key + "focal", ""))
        out.append({"rotation": r, "focal": f[0] if f else float("nan")})
    return out


def camera_errors(cameras):
    wanted = [rotation(float(c["pitch"]), float(c["yaw"]), 0.0) for c in CAMERAS]
    solved = [rotation(*c["rotation"]) if len(c["rotation"]) == 3 else None for c in cameras]
    if any(s is None for s in solved):
        return [float("inf")] * len(CAMERAS)
    align = best_alignment(solved, wanted)
    return [angle_between(matmul(align, s), w) for s, w in zip(solved, wanted)]


def cut_views(footage):
    """The six rectilinear views of CAMERAS cut from a Read of the lat-long FOOTAGE."""
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(os.path.abspath(footage))
    return [cut_rig.cut_camera(read, c) for c in CAMERAS]


def new_solver(name, cuts, focal, focal_type):
    node = ambrel.createNode("S_RezavoVezuzo1_0", name)
    for i, cut in enumerate(cuts):
        node.setInput(i, cut)
    node["setCameras"].setValue(1)
    node["rigLensType"].setValue(0)
    node["rigSensorSize"].setValue(cut_rig.SENSOR, 0)
    node["rigSensorSize"].setValue(cut_rig.SENSOR, 1)
    node["rigFocalLength"].setValue(focal)
    node["layoutType"].setValue(0)
    node["focalLengthType"].setValue(focal_type)
    node["lensDistortionType"].setValue(0)
    return node


def report(label, script, node, failures, focal=None):
    cameras = solved_cameras(script, node.name())
    errors = camera_errors(cameras)
    error = node["solveRMSError"].value()
    print("%s: solve error %.3f" % (label, error))
    for c, e, s in zip(CAMERAS, errors, cameras):
        print("  %-6s %.3f degrees off, focal %.3f" % (c["name"], e, s["focal"]))
    importer.check(all(e <= ROTATION_LIMIT for e in errors),
                   "%s: every camera within %.1f degrees of its cut" % (label, ROTATION_LIMIT), failures)
    importer.check(math.isfinite(error) and error < ERROR_LIMIT,
                   "%s: solve error finite and below %.0f" % (label, ERROR_LIMIT), failures)
    if focal is not None:
        off = max(abs(s["focal"] - focal) / focal for s in cameras)
        importer.check(off <= 0.02, "%s: focal within 2 %% (%.2f %%)" % (label, 100.0 * off), failures)
    return cameras


def main(argv):
    footage, out = ".cache/footage/courtyard.exr", "demo-output"
    i = 1
    while i < len(argv):
        if argv[i] in ("--footage", "--out") and i + 1 < len(argv):
            if argv[i] == "--footage":
                footage = argv[i + 1]
            else:
                out = argv[i + 1]
            i += 2
        else:
            raise SystemExit(__doc__)
    if not os.path.isdir(out):
        os.makedirs(out)
    out = os.path.abspath(out)
    failures = []
    cuts = cut_views(footage)
    focal = cut_rig.focal_length(CAMERAS[0])

    # Known focal length: the rotations alone.
    solver = new_solver("Solver", cuts, focal, 0)
    solver["matchCameras"].execute()
    solver["solveCameras"].execute()
    script = os.path.join(out, "camera-solver-solve.json")
    ambrel.save(script)
    report("Known focal length", script, solver, failures)
    resaved = os.path.join(out, "camera-solver-solve-resaved.json")
    subprocess.check_call([AMBREL, "save", script, "-o", resaved, "-q"])
    with open(script, "rb") as a, open(resaved, "rb") as b:
        importer.check(a.read() == b.read(), "the solved script reloads and saves byte-identical", failures)
    md = importer.metadata_of(script, solver.name())
    importer.check(all(("vr/camera%d/rotation" % (i + 1)) in md for i in range(len(CAMERAS))),
                   "ambrel metadata carries the solved cameras", failures)

    # One focal length for all, solved from a start 15 % off.
    single = new_solver("Single", cuts, focal * 1.15, 2)
    single["matchCameras"].execute()
    single["solveCameras"].execute()
    single_script = os.path.join(out, "camera-solver-solve-single.json")
    ambrel.save(single_script)
    report("Optimize Single from 15 % off", single_script, single, failures, focal)

    # The cut table as a project with camera 2's yaw 3 degrees off, matched and refined.
    wrong = [dict(c) for c in CAMERAS]
    wrong[1]["yaw"] = wrong[1]["yaw"] + 3.0
    project = importer.write_project(os.path.join(out, "camera-solver-solve-yaw-off.pts"), wrong,
                                     importer.neighbours(wrong))
    refined = importer.solver_for(cuts, project, 2048, 1024, "Refined")
    refined["layoutType"].setValue(0)
    refined["focalLengthType"].setValue(0)
    refined["lensDistortionType"].setValue(0)
    before_script = os.path.join(out, "camera-solver-solve-yaw-off.json")
    ambrel.save(before_script)
    before = camera_errors(solved_cameras(before_script, refined.name()))
    print("Imported with camera 2 yawed 3 degrees off: largest camera error %.3f degrees" % max(before))
    refined["matchCameras"].execute()
    refined["refineCameras"].execute()
    refined_script = os.path.join(out, "camera-solver-solve-refined.json")
    ambrel.save(refined_script)
    report("Refined from camera 2 yawed 3 degrees off", refined_script, refined, failures)

    if failures:
        raise SystemExit("%d check(s) failed: %s" % (len(failures), "; ".join(failures)))


if __name__ == "__main__":
    main(sys.argv)
