"""The stitch-then-blend road: cuts the fisheye rig out of a lat-long photograph (demo/cut-rig.py), lets
S_Stitcher1_0's camera views give each camera's lat-long contribution with alpha, blends them with
S_Blender1_0 (rig views from the rig metadata, "Multi-Band") and writes the panorama as EXR and PNG.

    ambrel python demo/blend-rig.py [--footage FILE] [--out DIR]

There is no colour matcher yet, so the cameras are cut at one exposure.
"""

import importlib.util
import os
import sys

import ambrel

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("cut_rig", os.path.join(_here, "cut-rig.py"))
cut_rig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cut_rig)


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
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(footage)
    original = cut_rig.picture(read)
    width, height = original["width"], original["height"]
    stitched = cut_rig.stitch(cut_rig.cut_rig(read, cut_rig.FISHEYE_RIG), width, height)
    blend = ambrel.createNode("S_Blender1_0", "Blend")
    blend.setInput(0, stitched)
    blend["blendType"].setValue("Multi-Band")
    result = cut_rig.picture(blend)
    db, count = cut_rig.psnr(result, original)
    print("fisheye rig stitched per camera and blended by Multi-Band: %.2f dB over %d pixels" % (db, count))
    for ext in ("exr", "png"):
        cut_rig.write(blend, os.path.join(out, "blend-rig-fisheye." + ext))


if __name__ == "__main__":
    main(sys.argv)
