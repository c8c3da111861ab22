"""Cuts camera views of a rig out of a lat-long photograph, describes the rig in a PTGui-style project,
imports it into a camera solver node and checks what the node hands on: its rig metadata against the
project, its stitched preview against the original, and its camera views against the cuts.

    ambrel python demo/camera-solver-import.py [--footage FILE] [--out DIR] [--rig NAME]

The poses and the cutting are those of demo/cut-rig.py. Exits 1 when a check fails.
"""

import importlib.util
import os
import re
import subprocess
import sys

import ambrel

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("cut_rig", os.path.join(_here, "cut-rig.py"))
cut_rig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cut_rig)

AMBREL = cut_rig.running_ambrel()

RIGS = {"rectilinear": cut_rig.RECTILINEAR_RIG, "fisheye": cut_rig.FISHEYE_RIG}


def neighbours(cameras):
    """Cameras whose views overlap: centres less than the larger field of view apart."""
    import math

    def direction(c):
        y, p = math.radians(c["yaw"]), math.radians(c["pitch"])
        return (math.cos(p) * math.sin(y), math.sin(p), math.cos(p) * math.cos(y))

    out = []
    for i, a in enumerate(cameras):
        for j, b in enumerate(cameras):
            if j <= i:
                continue
            da, db = direction(a), direction(b)
            angle = math.degrees(math.acos(max(-1.0, min(1.0, sum(x * y for x, y in zip(da, db))))))
            if angle < max(a["fov"], b["fov"]) - 1e-6:
                out.append((i, j))
    return out


def write_project(path, cameras, pairs, yaw_sign=1.0):
    """PTGui's yaw turns the other way round from the cut's; yaw_sign -1 misstates every yaw."""
    lines = ["# camera rig written by camera-solver-import.py"]
    for c in cameras:
        lens = 3 if c["projection"] == "fisheye" else 0
        yaw = -yaw_sign * c["yaw"]
        lines.append('#-imgfile %d %d "%s.png"' % (c["size"], c["size"], c["name"]))
        lines.append("o f%d y%r p%r r0 v%r" % (lens, yaw + 0.0, float(c["pitch"]), float(c["fov"])))
    for i, j in pairs:
        lines.append("c n%d N%d x10 y10 X20 Y20 t0" % (i, j))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def solver_for(cuts, project, width, height, name):
    node = ambrel.createNode("S_RezavoVezuzo1_0", name)
    for i, cut in enumerate(cuts):
        node.setInput(i, cut)
    node["importFilename"].setValue(project)
    node["importPTGuiTemplate"].execute()
    node["outputFormat"].setValue("%d %d 1" % (width, height))
    return node


def metadata_of(script, node):
    text = subprocess.check_output([AMBREL, "metadata", script, "-n", node, "-q"], universal_newlines=True)
    values = {}
    for line in text.splitlines():
        m = re.match(r"\s*(vr/\S+)\s*[=:]\s*(.*)$", line)
        if m:
            values[m.group(1)] = m.group(2).strip().strip('"')
    return values


def numbers(text):
    return [float(v) for v in re.findall(r"[-+]?\d*\.?\d+(?:[eE][-+]?\d+)?", text)]


def check(ok, what, failures):
    print("  %s: %s" % ("ok" if ok else "FAILED", what))
    if not ok:
        failures.append(what)


def run_rig(label, cameras, read, original, out, failures):
    width, height = original["width"], original["height"]
    for camera in cameras:
        if camera["size"] < cut_rig.min_size(camera, width):
            raise SystemExit("%s: camera %s of %d pixels is coarser than the source" %
                             (label, camera["name"], camera["size"]))
    print("%s rig, %d cameras" % (label, len(cameras)))
    cuts = [cut_rig.cut_camera(read, c) for c in cameras]
    pairs = neighbours(cameras)
    project = write_project(os.path.join(out, "camera-solver-%s.pts" % label), cameras, pairs)
    solver = solver_for(cuts, project, width, height, "Solver_%s" % label)
    script = os.path.join(out, "camera-solver-%s.json" % label)
    ambrel.save(script)

    # The rig handed downstream.
    md = metadata_of(script, solver.name())
    rotations_ok = True
    for i, c in enumerate(cameras):
        r = numbers(md.get("vr/camera%d/rotation" % (i + 1), ""))
        expected = [float(c["pitch"]), float(c["yaw"]), 0.0]
        # A yaw of 180 may come back as -180: the same camera.
        rotations_ok = rotations_ok and len(r) == 3 and all(
            min(abs(a - b), abs(abs(a - b) - 360.0)) < 1e-4 for a, b in zip(r, expected))
    check(rotations_ok, "camera rotations are (pitch, -yaw, -roll) of the project within 1e-4 degrees", failures)
    links_ok = True
    for i in range(len(cameras)):
        want = sorted([j + 1 for a, b in pairs for j in ((b,) if a == i else (a,) if b == i else ())])
        got = sorted(int(v) for v in numbers(md.get("vr/camera%d/links" % (i + 1), "")))
        links_ok = links_ok and got == want
    check(links_ok, "camera links are the project's neighbours", failures)

    resaved = os.path.join(out, "camera-solver-%s-resaved.json" % label)
    subprocess.check_call([AMBREL, "save", script, "-o", resaved, "-q"])
    with open(script, "rb") as a, open(resaved, "rb") as b:
        check(a.read() == b.read(), "ambrel save of the saved script is byte-identical", failures)

    # The preview against the original, beside one camera's own round trip.
    preview = cut_rig.picture(solver)
    quality, covered = cut_rig.psnr(preview, original)
    # Over the pixels that camera covers in a solver of its own.
    alone = solver_for(cuts[:1], write_project(os.path.join(out, "camera-solver-%s-one.pts" % label), cameras[:1],
                                               []), width, height, "One_%s" % label)
    probe = cut_rig.round_trip(read, cameras[0], width)
    ceiling, _ = cut_rig.psnr(cut_rig.picture(probe), original, cut_rig.picture(alone))
    print("  preview %.2f dB over %d of %d pixels; camera %s round trip %.2f dB" %
          (quality, covered, width * height, cameras[0]["name"], ceiling))
    check(quality >= 28.0, "preview reaches 28 dB", failures)
    check(quality >= ceiling - 3.0, "preview within 3 dB of one camera's round trip", failures)
    wrong_project = write_project(os.path.join(out, "camera-solver-%s-negated.pts" % label), cameras, pairs, -1.0)
    wrong = solver_for(cuts, wrong_project, width, height, "Negated_%s" % label)
    wrong_quality, _ = cut_rig.psnr(cut_rig.picture(wrong), original)
    print("  negated yaws %.2f dB" % wrong_quality)
    check(wrong_quality <= quality - 6.0, "negated yaws score at least 6 dB lower", failures)

    cut_rig.write(solver, os.path.join(out, "camera-solver-%s-preview.exr" % label))
    cut_rig.write(solver, os.path.join(out, "camera-solver-%s-preview.png" % label))

    # Each camera view passes its cut through, the crop as alpha.
    views_ok = True
    for i, cut in enumerate(cuts):
        view = "cam%d" % (i + 1)
        got, want = cut_rig.picture(solver, view), cut_rig.picture(cut)
        ng, nw = len(got["channels"]), len(want["channels"])
        same = got["width"] == want["width"] and got["height"] == want["height"]
        if same:
            for p in range(0, want["width"] * want["height"], 7):
                if any(abs(got["values"][p * ng + c] - want["values"][p * nw + c]) > 1e-6 for c in range(3)):
                    same = False
                    break
        views_ok = views_ok and same
        cut_rig.write(solver, os.path.join(out, "camera-solver-%s-%s.exr" % (label, view)), view)
        cut_rig.write(solver, os.path.join(out, "camera-solver-%s-%s.png" % (label, view)), view)
    check(views_ok, "camera views equal their cuts", failures)


def main(argv):
    footage, out, names = ".cache/footage/courtyard.exr", "demo-output", ["rectilinear", "fisheye"]
    i = 1
    while i < len(argv):
        if argv[i] in ("--footage", "--out", "--rig") and i + 1 < len(argv):
            if argv[i] == "--footage":
                footage = argv[i + 1]
            elif argv[i] == "--out":
                out = argv[i + 1]
            else:
                if argv[i + 1] not in RIGS:
                    raise SystemExit("unknown rig %s (choose from %s)" % (argv[i + 1], ", ".join(sorted(RIGS))))
                names = [argv[i + 1]]
            i += 2
        else:
            raise SystemExit(__doc__)
    if not os.path.isdir(out):
        os.makedirs(out)
    out = os.path.abspath(out)
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(os.path.abspath(footage))
    original = cut_rig.picture(read)
    print("source %s: %d x %d" % (footage, original["width"], original["height"]))
    failures = []
    for name in names:
        run_rig(name, RIGS[name], read, original, out, failures)
    if failures:
        raise SystemExit("%d check(s) failed: %s" % (len(failures), "; ".join(failures)))


if __name__ == "__main__":
    main(sys.argv)
