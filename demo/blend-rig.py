"""The whole road: cuts the fisheye rig out of a lat-long photograph (demo/cut-rig.py), gives the cameras
different exposures, analyses them with S_ColourMatcher1_0 ("Analyse"), lets S_Stitcher1_0's camera views
give each matched camera's lat-long contribution with alpha, blends them with S_Blender1_0 (rig views from
the rig metadata, "Multi-Band") and writes the panorama as EXR and PNG. The same road without the colour
matcher runs too, and both are measured against the original.

    ambrel python demo/blend-rig.py [--footage FILE] [--out DIR]

The exposures are applied to the cut camera files with oiiotool --mulc: the host has no multiply node.
"""

import importlib.util
import math
import os
import re
import subprocess
import sys

import ambrel

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("cut_rig", os.path.join(_here, "cut-rig.py"))
cut_rig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cut_rig)

EXPOSURES = [0.8, 1.0, 1.25]


def exposed_cameras(read, cameras, exposures, out):
    """Each camera cut, written, scaled by its exposure with oiiotool and read back."""
    nodes = []
    for i, (camera, exposure) in enumerate(zip(cameras, exposures)):
        cut = cut_rig.write(cut_rig.cut_camera(read, camera), os.path.join(out, "road-cut-cam%d.exr" % (i + 1)))
        exposed = os.path.join(out, "road-exposure-cam%d.exr" % (i + 1))
        subprocess.check_call(["oiiotool", cut, "--mulc", repr(exposure), "-o", exposed])
        node = ambrel.createNode("Read", "Exposed%d" % (i + 1))
        node["file"].setValue(exposed)
        nodes.append(node)
    return nodes


def psnr_fitted(result, original):
    """PSNR of the colour over the pixels the result covers (alpha above 0.5), after the least-squares
    scale that best maps the result onto the original, clamped to [0, 1]; with the scale."""
    a, b = result["values"], original["values"]
    na, nb = len(result["channels"]), len(original["channels"])
    alpha = cut_rig.channel(result, "A")
    covered = [i for i in range(result["width"] * result["height"]) if alpha < 0 or a[i * na + alpha] > 0.5]
    xy = xx = 0.0
    for i in covered:
        for c in range(3):
            x = a[i * na + c]
            xy += x * b[i * nb + c]
            xx += x * x
    scale = xy / xx if xx > 0 else 1.0
    total = 0.0
    for i in covered:
        for c in range(3):
            x = min(max(a[i * na + c] * scale, 0.0), 1.0)
            y = min(max(b[i * nb + c], 0.0), 1.0)
            total += (x - y) ** 2
    if not covered:
        return 0.0, scale, 0
    mse = total / (3.0 * len(covered))
    return (99.0 if mse == 0 else 10.0 * math.log10(1.0 / mse)), scale, len(covered)


def found_gains(script, count):
    """The red gain of each camera view at frame 1 in the gains knob's script text."""
    gains = []
    for i in range(count):
        found = re.search(r"cam%d \{\{curve 1 ([-0-9.e]+)\}" % (i + 1), script)
        if not found:
            raise SystemExit("no gain was stored for cam%d: %s" % (i + 1, script))
        gains.append(float(found.group(1)))
    return gains


def blend(stitched, name):
    node = ambrel.createNode("S_Blender1_0", name)
    node.setInput(0, stitched)
    node["blendType"].setValue("Multi-Band")
    return node


def main(argv):
    footage, out = ".cache/footage/courtyard.exr", "demo-output"
    args = argv[1:]
    while args:
        if len(args) < 2 or args[0] not in ("--footage", "--out"):
            raise SystemExit(__doc__)
        if args[0] == "--footage":
            footage = args[1]
        else:
            out = args[1]
        args = args[2:]
    if not os.path.isdir(out):
        os.makedirs(out)
    ambrel.setFrameRange(1, 1)
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(footage)
    original = cut_rig.picture(read)
    width, height = original["width"], original["height"]
    cameras = cut_rig.FISHEYE_RIG
    rig = cut_rig.cut_rig(read, cameras, views=exposed_cameras(read, cameras, EXPOSURES, out))

    results = {}

    def road(label, source):
        node = blend(cut_rig.stitch(source, width, height), "Blend" + label.capitalize())
        db, scale, count = psnr_fitted(cut_rig.picture(node), original)
        results[label] = db
        print("fisheye rig %s, stitched per camera and blended by Multi-Band: %.2f dB over %d pixels "
              "(scale fit %.3f)" % (label, db, count, scale))
        for ext in ("exr", "png"):
            cut_rig.write(node, os.path.join(out, "blend-rig-fisheye-%s.%s" % (label, ext)))

    # The unmatched road runs first: the colour matcher does not create the camera views a Python session
    # lacks (a saved script lists them), and its analysis finds no samples without them; the stitcher does.
    road("unmatched", rig)
    match = ambrel.createNode("S_ColourMatcher1_0", "Match")
    match.setInput(0, rig)
    match["outputFormat"].setValue("%d %d 1" % (width, height))
    match["solveGainCompensation"].execute()
    gains = found_gains(match["gainsOutput"].toScript(), len(cameras))
    products = [g * e for g, e in zip(gains, EXPOSURES)]
    error = max(abs(p / (sum(products) / len(products)) - 1.0) for p in products)
    print("exposures %s; gains found %s; largest gain recovery error %.2f %%" %
          (", ".join("%.2f" % e for e in EXPOSURES), ", ".join("%.4f" % g for g in gains), 100.0 * error))

    road("matched", match)
    print("the colour matcher gains %.2f dB" % (results["matched"] - results["unmatched"]))


if __name__ == "__main__":
    main(sys.argv)
