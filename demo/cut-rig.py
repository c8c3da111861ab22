"""Cuts camera views of a rig out of a lat-long photograph, joins them as cam1..camN with the rig in the
metadata, stitches them back with S_Stitcher1_0 and measures the stitch against the original.

    ambrel python demo/cut-rig.py [--footage FILE] [--rig NAME|--table FILE.json] [--out DIR] [--quick]

Without --rig or --table both built-in rigs run. A table is a JSON list of cameras:
    {"name": "front", "projection": "rectilinear" | "fisheye", "yaw": 0, "pitch": 0, "fov": 110, "size": 512}
Angles in degrees; the rig metadata turns a camera by X = pitch, Y = yaw, Z = 0, applied in the order Y, X, Z,
and fisheyes are equidistant. Other tools import this file and call cut_rig / stitch / psnr with their table.
"""

import json
import math
import os
import sys

import ambrel

SENSOR = 36.0  # millimetres, square

RECTILINEAR_RIG = [
    {"name": "front", "projection": "rectilinear", "yaw": 0, "pitch": 0, "fov": 110, "size": 512},
    {"name": "right", "projection": "rectilinear", "yaw": 90, "pitch": 0, "fov": 110, "size": 512},
    {"name": "back", "projection": "rectilinear", "yaw": 180, "pitch": 0, "fov": 110, "size": 512},
    {"name": "left", "projection": "rectilinear", "yaw": 270, "pitch": 0, "fov": 110, "size": 512},
    {"name": "up", "projection": "rectilinear", "yaw": 0, "pitch": 90, "fov": 110, "size": 512},
    {"name": "down", "projection": "rectilinear", "yaw": 0, "pitch": -90, "fov": 110, "size": 512},
]

FISHEYE_RIG = [
    {"name": "fish1", "projection": "fisheye", "yaw": 0, "pitch": 0, "fov": 200, "size": 640},
    {"name": "fish2", "projection": "fisheye", "yaw": 120, "pitch": 0, "fov": 200, "size": 640},
    {"name": "fish3", "projection": "fisheye", "yaw": 240, "pitch": 0, "fov": 200, "size": 640},
]

RIGS = {"rectilinear": RECTILINEAR_RIG, "fisheye": FISHEYE_RIG}

_counter = [0]


def running_ambrel():
    """The executable running this script (a build of its own, such as the sanitizers'), else the checkout's."""
    path = os.path.realpath("/proc/self/exe")
    if os.path.basename(path) != "ambrel":
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "bin", "ambrel")
    return path


def _name(stem):
    _counter[0] += 1
    return "%s%d" % (stem, _counter[0])


def focal_length(camera):
    """Focal length in millimetres that spans the camera's field of view across the sensor."""
    half = math.radians(camera["fov"]) / 2.0
    if camera["projection"] == "fisheye":
        return (SENSOR / 2.0) / half  # equidistant: r = f theta
    return (SENSOR / 2.0) / math.tan(half)


def min_size(camera, source_width):
    """The smallest square size whose pixels are nowhere coarser than the source's."""
    per_radian = source_width / (2.0 * math.pi)
    half = math.radians(camera["fov"]) / 2.0
    if camera["projection"] == "fisheye":
        return int(math.ceil(2.0 * half * per_radian))
    return int(math.ceil(2.0 * math.tan(half) * per_radian))


def _set(node, knobs):
    for name, value in knobs.items():
        if isinstance(value, (list, tuple)):
            for i, v in enumerate(value):
                node[name].setValue(v, i)
        else:
            node[name].setValue(value)


def _lens_knobs(camera, side):
    knobs = {"projType" + side: "Fisheye" if camera["projection"] == "fisheye" else "Rectilinear",
             "focal" + side: focal_length(camera), "sensor" + side: [SENSOR, SENSOR],
             "mode" + side: "Pan-Tilt-Roll", "panTiltRoll" + side: [-camera["yaw"], camera["pitch"], 0]}
    if camera["projection"] == "fisheye":
        knobs["fisheyeType" + side] = "Equidistant"
    return knobs


def cut_camera(source, camera):
    """One camera's view of the lat-long source."""
    node = ambrel.createNode("S_SphericalTransform1_0", _name("Cut"))
    node.setInput(0, source)
    knobs = _lens_knobs(camera, "Output")
    knobs.update({"formatMode": 1, "width": camera["size"]})
    _set(node, knobs)
    return node


def rig_metadata(cameras, diameter=0.3, yaw_errors=None):
    lines = ["vr/rig/numberOfCameras = %d" % len(cameras), "vr/rig/diameter = double %r" % diameter,
             "vr/rig/position = 0 0 0", "vr/rig/rotation = 0 0 0"]
    n = len(cameras)
    for i, camera in enumerate(cameras):
        key = "vr/camera%d/" % (i + 1)
        links = [str(j + 1) for j in range(n) if j != i]
        lines += [key + 'name = "%s"' % camera["name"],
                  key + "outputView = 0",
                  key + "projection = %d" % (1 if camera["projection"] == "fisheye" else 0),
                  key + "width = %d" % camera["size"],
                  key + "height = %d" % camera["size"],
                  key + "focal = double %r" % focal_length(camera),
                  key + "hfov = double %r" % float(camera["fov"]),
                  key + "sensor = %r %r" % (SENSOR, SENSOR),
                  key + "shift = 0 0",
                  key + "K = 0 0 0",
                  key + "position = 0 0 0",
                  key + "rotation = %r %r 0" % (float(camera["pitch"]),
                                                float(camera["yaw"]) + (yaw_errors or {}).get(i, 0.0)),
                  key + 'links = "%s"' % ",".join(links)]
    return "\n".join(lines)


def cut_rig(source, cameras, diameter=0.3, yaw_errors=None, views=None):
    """The rig's views joined as cam1..camN, with the rig in the metadata. The output views "main", "left"
    and "right", which the stitcher reads only for the image description and the metadata, are the source.
    Given views (one node per camera, e.g. the cuts altered on disk), they stand for the cuts."""
    join = ambrel.createNode("JoinViews", _name("Join"))
    for i in range(3):
        join.setInput(i, source)
    for i, camera in enumerate(cameras):
        join.setInput(i + 3, views[i] if views else cut_camera(source, camera))
    join["views"].setValue("main left right " + " ".join("cam%d" % (i + 1) for i in range(len(cameras))))
    rig = ambrel.createNode("ModifyMetaData", _name("Rig"))
    rig.setInput(0, join)
    rig["metadata"].setValue(rig_metadata(cameras, diameter, yaw_errors))
    return rig


def stitch(rig, width, height, warps=False, keyed=False, stereo=False):
    node = ambrel.createNode("S_Stitcher1_0", _name("Stitch"))
    node.setInput(0, rig)
    node["outputFormat"].setValue("%d %d 1" % (width, height))
    node["enableWarps"].setValue(bool(warps))
    if stereo:
        node["enableStereo"].setValue(True)
    if keyed:
        node.showControlPanel()  # the first opening keys the first frame
        node.hideControlPanel()
    return node


def round_trip(source, camera, width):
    """The source through one camera and back to lat-long: what one resampling costs."""
    cut = cut_camera(source, camera)
    back = ambrel.createNode("S_SphericalTransform1_0", _name("Back"))
    back.setInput(0, cut)
    knobs = _lens_knobs(camera, "Input")
    knobs.update({"projTypeOutput": "Latlong", "formatMode": 1, "width": width})
    _set(knobs=knobs, node=back)
    return back


def picture(node, view=None):
    p = ambrel.pixels(node, 1, view) if view else ambrel.pixels(node, 1)
    return p


def channel(p, name):
    chans = p["channels"]
    return chans.index(name) if name in chans else -1


def psnr(result, original, covered=None):
    """PSNR of the colour, clamped to [0, 1], over the pixels the result covers (alpha above 0.5),
    or over the pixels of the covered picture's alpha; with the number of pixels counted."""
    mask = covered or result
    a, b = result["values"], original["values"]
    na, nb, nm = len(result["channels"]), len(original["channels"]), len(mask["channels"])
    alpha = channel(mask, "A")
    total, count = 0.0, 0
    for i in range(result["width"] * result["height"]):
        if alpha >= 0 and mask["values"][i * nm + alpha] <= 0.5:
            continue
        for c in range(3):
            x = min(max(a[i * na + c], 0.0), 1.0)
            y = min(max(b[i * nb + c], 0.0), 1.0)
            total += (x - y) ** 2
        count += 1
    if count == 0:
        return 0.0, 0
    mse = total / (3.0 * count)
    return (99.0 if mse == 0 else 10.0 * math.log10(1.0 / mse)), count


def write(node, path, views="main"):
    w = ambrel.createNode("Write", _name("Write"))
    w.setInput(0, node)
    w["file"].setValue(path)
    w["views"].setValue(views)
    ambrel.render(w, 1)
    return path


def run_rig(label, cameras, read, original, out, quick):
    width, height = original["width"], original["height"]
    for camera in cameras:
        if camera["size"] < min_size(camera, width):
            raise SystemExit("%s: camera %s of %d pixels is coarser than the source" %
                             (label, camera["name"], camera["size"]))
    results = {}
    # First check: one camera alone catches any mismatch of conventions between cut and rig; the second
    # camera is turned, so a wrong sense of rotation shows too.
    probe = cameras[1] if len(cameras) > 1 else cameras[0]
    single = stitch(cut_rig(read, [probe]), width, height)
    single_picture = picture(single)
    results["single"], n1 = psnr(single_picture, original)
    ceiling, _ = psnr(picture(round_trip(read, probe, width)), original, single_picture)
    results["ceiling"] = ceiling
    print("%s: camera %s alone %.2f dB over %d pixels; its round trip through the spherical transform %.2f dB" %
          (label, probe["name"], results["single"], n1, ceiling))

    rig = cut_rig(read, cameras)
    off = stitch(rig, width, height, warps=False)
    results["off"], n = psnr(picture(off), original)
    print("%s: warps off %.2f dB over %d of %d pixels" % (label, results["off"], n, width * height))
    write(off, os.path.join(out, "stitch-%s.exr" % label))
    write(off, os.path.join(out, "stitch-%s.png" % label))
    if not quick:
        on = stitch(rig, width, height, warps=True, keyed=True)
        on_picture = picture(on)
        results["on"], _ = psnr(on_picture, original)
        results["alpha-min-on"] = alpha_minimum(on_picture)
        print("%s: warps on, one key %.2f dB; alpha from %.4f" % (label, results["on"], results["alpha-min-on"]))
        write(on, os.path.join(out, "stitch-%s-warped.exr" % label))

        # A camera's yaw misstated by half a degree: the warps should pull it onto its neighbour.
        wrong = cut_rig(read, cameras, yaw_errors={1: 0.5})
        diffs = []
        for warps in (False, True):
            node = stitch(wrong, width, height, warps=warps, keyed=warps)
            diffs.append(overlap_difference(picture(node, "cam2"), picture(node, "cam1")))
            results["misstated-%s" % ("on" if warps else "off")], _ = psnr(picture(node), original)
        def shared(d):
            # With warps the camera views' alphas are their stitch maps, which may share no pixel.
            return "%.4f (%d pixels)" % d if d[1] else "no pixel both views keep"
        print("%s: camera 2 yaw off by 0.5 degrees: mean difference to camera 1 over their overlap %s "
              "warps off, %s warps on; PSNR %.2f dB off, %.2f dB on" %
              (label, shared(diffs[0]), shared(diffs[1]), results["misstated-off"], results["misstated-on"]))

        stereo = stitch(rig, width, height, warps=True, keyed=True, stereo=True)
        for eye in ("left", "right"):
            results[eye], _ = psnr(picture(stereo, eye), original)
        write(stereo, os.path.join(out, "stitch-%s-stereo.exr" % label), "left right")
        print("%s: stereo with warps (eye separation 0.065, rig diameter 0.3): left %.2f dB, right %.2f dB" %
              (label, results["left"], results["right"]))
    return results


def alpha_minimum(p):
    """The smallest alpha of a picture (1 without an alpha channel)."""
    alpha, n = channel(p, "A"), len(p["channels"])
    if alpha < 0:
        return 1.0
    return min(p["values"][i * n + alpha] for i in range(p["width"] * p["height"]))


def overlap_difference(a, b):
    """Mean absolute colour difference where both pictures are covered."""
    na, nb = len(a["channels"]), len(b["channels"])
    aa, ab = channel(a, "A"), channel(b, "A")
    total, count = 0.0, 0
    for i in range(a["width"] * a["height"]):
        if a["values"][i * na + aa] > 0.5 and b["values"][i * nb + ab] > 0.5:
            total += sum(abs(min(max(a["values"][i * na + c], 0.0), 1.0) - min(max(b["values"][i * nb + c], 0.0), 1.0))
                         for c in range(3)) / 3.0
            count += 1
    return (total / count if count else float("nan")), count


def main(argv):
    footage, out, quick, tables = ".cache/footage/courtyard.exr", "demo-output", False, None
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg in ("--footage", "--out", "--rig", "--table") and i + 1 < len(argv):
            value = argv[i + 1]
            i += 2
            if arg == "--footage":
                footage = value
            elif arg == "--out":
                out = value
            elif arg == "--rig":
                if value not in RIGS:
                    raise SystemExit("unknown rig %s (choose from %s)" % (value, ", ".join(sorted(RIGS))))
                tables = [(value, RIGS[value])]
            else:
                with open(value) as f:
                    tables = [(os.path.splitext(os.path.basename(value))[0], json.load(f))]
        elif arg == "--quick":
            quick = True
            i += 1
        else:
            raise SystemExit(__doc__)
    if tables is None:
        tables = [("rectilinear", RECTILINEAR_RIG), ("fisheye", FISHEYE_RIG)]
    if not os.path.isdir(out):
        os.makedirs(out)
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(footage)
    original = picture(read)
    print("source %s: %d x %d" % (footage, original["width"], original["height"]))
    for label, cameras in tables:
        run_rig(label, cameras, read, original, out, quick)


if __name__ == "__main__":
    main(sys.argv)
