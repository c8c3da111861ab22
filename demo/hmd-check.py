"""Compares the eyes of a head-mounted-display window screenshot with rectilinear views of the panorama.

    ambrel python demo/hmd-check.py SCREENSHOT.png [FOOTAGE.exr] [--min-psnr DB]

The screenshot is what `ambrel monitor ... --mode mono --screenshot` saved of the placeholder headset's window:
the two eyes side by side, each at the headset's pose (identity). Each eye is compared with S_SphericalTransform1_0's
rectilinear view of the panorama (the footage as a 4096 x 2048 lat-long, as demo/hmd/panorama.json makes it) at
that pose: focal length 8 mm, the eye's image plane as sensor (a vertical field of
view of 100 degrees, the width by the eye's aspect), the eye's pixel size, "Bilinear". Both are clamped to 0..1 and
taken to 8 bits as the window shows them. Prints the PSNR of each eye; exits 1 when one is below the minimum (30 dB).
"""

import math
import sys

import ambrel

FOCAL = 8.0  # millimetres, as the device's eyes
HALF_FOV = math.radians(50.0)


def main(argv):
    args = [a for a in argv[1:]]
    minimum = 30.0
    if "--min-psnr" in args:
        i = args.index("--min-psnr")
        minimum = float(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__)
        return 2
    shot_path = args[0]
    panorama = args[1] if len(args) > 1 else ".cache/footage/courtyard.exr"

    shot_node = ambrel.createNode("Read", "Screenshot")
    shot_node["file"].setValue(shot_path)
    shot = ambrel.pixels(shot_node, 1)
    width, height = shot["width"], shot["height"]
    eye_w, eye_h = width // 2, height
    plane_h = 2.0 * FOCAL * math.tan(HALF_FOV)
    plane_w = plane_h * eye_w / eye_h

    # The panorama of demo/hmd/panorama.json: the footage as a 4096 x 2048 lat-long.
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(panorama)
    pano = ambrel.createNode("S_SphericalTransform1_0", "Panorama")
    pano.setInput(0, read)
    pano["formatMode"].setValue("To Width")
    pano["width"].setValue(4096)
    view = ambrel.createNode("S_SphericalTransform1_0", "EyeView")
    view.setInput(0, pano)
    view["projTypeOutput"].setValue("Rectilinear")
    view["focalOutput"].setValue(FOCAL)
    view["sensorOutput"].fromScript("{%r %r}" % (plane_w, plane_h))
    view["panTiltRollOutput"].fromScript("{0 0 0}")
    view["formatMode"].setValue("To Width")
    view["width"].setValue(eye_w)
    view["resampleType"].setValue("Bilinear")
    ref = ambrel.pixels(view, 1)
    if ref["width"] != eye_w or ref["height"] != eye_h:
        print("the rectilinear view is %d x %d, the eye %d x %d" % (ref["width"], ref["height"], eye_w, eye_h))
        return 1

    def channel_values(picture, x0, w):
        n = len(picture["channels"])
        index = [picture["channels"].index(c) for c in ("R", "G", "B")]
        values = picture["values"]
        out = []
        for y in range(eye_h):
            row = y * picture["width"]
            for x in range(x0, x0 + w):
                base = (row + x) * n
                out.extend(values[base + i] for i in index)
        return out

    def eight_bit(v):
        return round(min(max(v, 0.0), 1.0) * 255.0)

    expected = [eight_bit(v) for v in channel_values(ref, 0, eye_w)]
    worst = float("inf")
    for eye, name in ((0, "left"), (1, "right")):
        got = [eight_bit(v) for v in channel_values(shot, eye * eye_w, eye_w)]
        mse = sum((a - b) ** 2 for a, b in zip(got, expected)) / len(expected)
        psnr = float("inf") if mse == 0 else 10.0 * math.log10(255.0 ** 2 / mse)
        worst = min(worst, psnr)
        print("hmd-check: %s eye against the rectilinear view: PSNR %.2f dB" % (name, psnr))
    if worst < minimum:
        print("hmd-check: below %.1f dB" % minimum)
        return 1
    return 0


sys.exit(main(sys.argv))
