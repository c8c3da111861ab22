"""Compares the eyes of head-mounted-display window screenshots with rectilinear views of their panoramas.

    ambrel python demo/hmd-check.py [--min-psnr DB] SCREENSHOT [FOOTAGE [WIDTH]] [SCREENSHOT FOOTAGE WIDTH]...

Each screenshot is what `ambrel monitor ... --mode mono --screenshot` saved of a placeholder headset's window:
the two eyes side by side, each at the headset's pose (identity). Its panorama is the footage as a lat-long
WIDTH pixels wide, as S_SphericalTransform1_0 makes it ("To Width", as demo/hmd/panorama.json does; default
4096; 0: the footage as it is; default footage .cache/footage/courtyard.exr). Each eye is compared with
S_SphericalTransform1_0's rectilinear view of the panorama at that pose: focal length 8 mm, the eye's image
plane as sensor (a vertical field of view of 100 degrees, the width by the eye's aspect), the eye's pixel size,
"Bilinear". Both are clamped to 0..1 and taken to 8 bits as the window shows them. Prints the PSNR of each eye
of each panorama; exits 1 when one is below the minimum (40 dB).
"""

import math
import sys

import ambrel

FOCAL = 8.0  # millimetres, as the device's eyes
HALF_FOV = math.radians(50.0)


def eye_psnrs(index, shot_path, footage, width):
    """The PSNR of the left and the right eye of one screenshot."""
    shot_node = ambrel.createNode("Read", "Screenshot%d" % index)
    shot_node["file"].setValue(shot_path)
    shot = ambrel.pixels(shot_node, 1)
    eye_w, eye_h = shot["width"] // 2, shot["height"]
    plane_h = 2.0 * FOCAL * math.tan(HALF_FOV)
    plane_w = plane_h * eye_w / eye_h

    read = ambrel.createNode("Read", "Footage%d" % index)
    read["file"].setValue(footage)
    pano = read
    if width > 0:
        pano = ambrel.createNode("S_SphericalTransform1_0", "Panorama%d" % index)
        pano.setInput(0, read)
        pano["formatMode"].setValue("To Width")
        pano["width"].setValue(width)
    view = ambrel.createNode("S_SphericalTransform1_0", "EyeView%d" % index)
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
        raise RuntimeError("the rectilinear view is %d x %d, the eye %d x %d" % (ref["width"], ref["height"], eye_w,
                                                                               eye_h))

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
    psnrs = []
    for eye in (0, 1):
        got = [eight_bit(v) for v in channel_values(shot, eye * eye_w, eye_w)]
        mse = sum((a - b) ** 2 for a, b in zip(got, expected)) / len(expected)
        psnrs.append(float("inf") if mse == 0 else 10.0 * math.log10(255.0 ** 2 / mse))
    return psnrs


def main(argv):
    args = [a for a in argv[1:]]
    minimum = 40.0
    if "--min-psnr" in args:
        i = args.index("--min-psnr")
        minimum = float(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__)
        return 2
    # One screenshot with an optional footage and width, or groups of all three.
    if len(args) <= 3:
        args += [".cache/footage/courtyard.exr", "4096"][len(args) - 1:]
    if len(args) % 3:
        print(__doc__)
        return 2
    worst = float("inf")
    for index in range(len(args) // 3):
        shot_path, footage, width = args[3 * index:3 * index + 3]
        try:
            psnrs = eye_psnrs(index, shot_path, footage, int(width))
        except RuntimeError as e:
            print("hmd-check: %s: %s" % (shot_path, e))
            return 1
        for name, psnr in zip(("left", "right"), psnrs):
            worst = min(worst, psnr)
            size = "%s as a %d-wide lat-long" % (footage, int(width)) if int(width) > 0 else footage
            print("hmd-check: %s, %s eye against the rectilinear view: PSNR %.2f dB" % (size, name, psnr))
    if worst < minimum:
        print("hmd-check: below %.1f dB" % minimum)
        return 1
    return 0


sys.exit(main(sys.argv))
