"""Turns a lat-long panorama through the lat-long tracker (S_Tracker1_0, "stabilize" by pan_tilt_roll) and
through S_SphericalTransform1_0 by the same rotation, prints their PSNR and writes both and a 90-degree
SphericalToPerspective view into the output folder.

    ambrel python demo/tracker-view.py [--footage FILE] [--out DIR] [--pan P --tilt T --roll R]

The tracker turns by M = Rz(roll) Rx(-tilt) Ry(pan) and samples its input through the inverse of M. The
spherical transform reaches the same turn by either of its documented conventions: the input side's
"Pan-Tilt-Roll" with the same three angles, or the output side's "Rotation Angles" in the order ZXY with
(tilt, -pan, -roll). Only the resampling filters differ, so the PSNR stays high.
"""

import math
import os
import sys

import ambrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import importlib

cut_rig = importlib.import_module("cut-rig")


def _set(node, knobs):
    for name, value in knobs.items():
        if isinstance(value, (list, tuple)):
            for i, v in enumerate(value):
                node[name].setValue(v, i)
        else:
            node[name].setValue(value)


def tracker(source, pan, tilt, roll):
    node = ambrel.createNode("S_Tracker1_0", "Stabilise")
    node.setInput(0, source)
    _set(node, {"transform": "stabilize", "pan_tilt_roll": [pan, tilt, roll], "filter": "Cubic"})
    return node


def spherical(source, name, knobs):
    node = ambrel.createNode("S_SphericalTransform1_0", name)
    node.setInput(0, source)
    _set(node, knobs)
    return node


def perspective(source, width, height):
    """A 90-degree view looking at the middle of the panorama: its box spans 45 degrees each way, and the
    view distance pi / 4 (in radians of longitude) puts the box's edges at 45 degrees."""
    node = ambrel.createNode("SphericalToPerspective", "View")
    node.setInput(0, source)
    cx, cy, half = width / 2.0, height / 2.0, width / 8.0
    _set(node, {"viewingDirection": [cx, cy], "viewingExtent": [cx - half, cy - half, cx + half, cy + half],
                "fieldOfView": math.pi / 4.0, "blackOutside": True})
    return node


def _angle(flag, text):
    try:
        return float(text)
    except ValueError:
        raise SystemExit("%s takes degrees, not %r" % (flag, text))


def main(argv):
    footage, out = ".cache/footage/courtyard.exr", "demo-output"
    pan, tilt, roll = 30.0, 10.0, 5.0
    i = 1
    while i < len(argv):
        if argv[i] in ("--footage", "--out", "--pan", "--tilt", "--roll") and i + 1 >= len(argv):
            raise SystemExit(argv[i] + " needs a value")
        if argv[i] == "--footage":
            footage = argv[i + 1]
        elif argv[i] == "--out":
            out = argv[i + 1]
        elif argv[i] == "--pan":
            pan = _angle(argv[i], argv[i + 1])
        elif argv[i] == "--tilt":
            tilt = _angle(argv[i], argv[i + 1])
        elif argv[i] == "--roll":
            roll = _angle(argv[i], argv[i + 1])
        else:
            raise SystemExit("unknown argument " + argv[i])
        i += 2
    if not os.path.isfile(footage):
        raise SystemExit("no footage at %s (scripts/fetch-footage.sh fetches the courtyard)" % footage)
    os.makedirs(out, exist_ok=True)

    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(footage)
    original = ambrel.pixels(read)
    width, height = original["width"], original["height"]

    turned = tracker(read, pan, tilt, roll)
    by_input = spherical(read, "ByInputPanTiltRoll", {"modeInput": "Pan-Tilt-Roll", "panTiltRollInput": [pan, tilt, roll]})
    by_output = spherical(read, "ByOutputAngles", {"modeOutput": "Rotation Angles", "rotationOrderOutput": "ZXY",
                                                   "rotationAnglesOutput": [tilt, -pan, -roll]})
    ours = ambrel.pixels(turned)
    worst = None
    for node in (by_input, by_output):
        value, count = cut_rig.psnr(ours, ambrel.pixels(node))
        print("S_Tracker1_0 against %s: PSNR %.1f dB over %d pixels" % (node.name(), value, count))
        worst = value if worst is None else min(worst, value)
    unturned, _ = cut_rig.psnr(ours, original)
    print("S_Tracker1_0 against its input (the turn itself): PSNR %.1f dB" % unturned)

    stem = os.path.splitext(os.path.basename(footage))[0]
    outputs = [(turned, "%s-tracker-stabilized" % stem), (by_input, "%s-tracker-spherical" % stem),
               (perspective(read, width, height), "%s-tracker-view90" % stem)]
    for node, name in outputs:
        for ext in ("exr", "png"):
            print("wrote " + cut_rig.write(node, os.path.join(out, "%s.%s" % (name, ext))))
    if worst < 35.0:
        raise SystemExit("the tracker's turn differs from the spherical transform's: %.1f dB" % worst)


if __name__ == "__main__":
    main(sys.argv)
