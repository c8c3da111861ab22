"""Turns a lat-long photograph by a known pan, tilt and roll per frame, tracks two textured spots with
S_Tracker1_0 and checks the tracks, the tracker's stabilising rotation and the stabilised frames against
the known turn; two more spots, one carried across the wrap seam and one within 25 degrees of the south
pole, are tracked beside them and their errors printed.

    ambrel python demo/track-pan.py [--footage FILE] [--out DIR] [--frames N]

Conventions. S_SphericalTransform1_0 with the output mode Pan-Tilt-Roll (pan, tilt, roll) in degrees
shows an input direction d at T d, with T = Rz(roll) Rx(-tilt) Ry(pan) (column vectors, right-handed,
Y up, longitude 0 along -Z). S_Tracker1_0's pan_tilt_roll (pan, tilt, roll) means the same matrix M =
Rz(roll) Rx(-tilt) Ry(pan): with transform "stabilize" the render undoes it. Directions of lat-long
pixels: longitude ((2x + 1) / W - 1) pi, latitude ((2y + 1) / H - 1) pi / 2, rows counted from the
bottom.
"""

import argparse
import importlib.util
import math
import os
import subprocess
import sys

import ambrel

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("cut_rig", os.path.join(HERE, "cut-rig.py"))
cut_rig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cut_rig)
sys.path.insert(0, HERE)
from tracks_text import parse_list  # noqa: E402

PAN, TILT, ROLL = 1.5, 0.75, 0.5  # degrees per frame after the first


def known_turn(k):
    return (PAN * (k - 1), TILT * (k - 1), ROLL * (k - 1))


# ---- Rotations of directions (3 x 3 lists).

def _rx(a):
    c, s = math.cos(a), math.sin(a)
    return [[1, 0, 0], [0, c, -s], [0, s, c]]


def _ry(a):
    c, s = math.cos(a), math.sin(a)
    return [[c, 0, s], [0, 1, 0], [-s, 0, c]]


def _rz(a):
    c, s = math.cos(a), math.sin(a)
    return [[c, -s, 0], [s, c, 0], [0, 0, 1]]


def _mul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(3)) for j in range(3)] for i in range(3)]


def _apply(m, v):
    return [sum(m[i][k] * v[k] for k in range(3)) for i in range(3)]


def turn_matrix(ptr):
    p, t, r = [math.radians(a) for a in ptr]
    return _mul(_mul(_rz(r), _rx(-t)), _ry(p))


def angle_between(a, b):
    """Degrees of the turn a^-1 b."""
    m = _mul([[a[j][i] for j in range(3)] for i in range(3)], b)
    c = max(-1.0, min(1.0, (m[0][0] + m[1][1] + m[2][2] - 1) / 2))
    return math.degrees(math.acos(c))


def direction(x, y, w, h):
    lon = ((2 * x + 1) / w - 1) * math.pi
    lat = ((2 * y + 1) / h - 1) * math.pi / 2
    return [math.sin(lon) * math.cos(lat), math.sin(lat), -math.cos(lon) * math.cos(lat)]


def pixel(d, w, h):
    n = math.sqrt(sum(c * c for c in d))
    d = [c / n for c in d]
    return (((math.atan2(d[0], -d[2]) / math.pi + 1) * w - 1) / 2,
            ((math.asin(max(-1.0, min(1.0, d[1]))) * 2 / math.pi + 1) * h - 1) / 2)


# ---- The tracks table's text: one list per row, one item per cell.

def unbrace(item):
    return item[1:-1] if item.startswith("{") else item


def table_rows(knob):
    return [parse_list(unbrace(row)) for row in parse_list(unbrace(knob.toScript().strip()))]


def set_table(knob, rows):
    knob.fromScript("{" + " ".join("{" + " ".join(r) + "}" for r in rows) + "}")


def keyed(cell):
    """frame -> value of a cell's curve text (a plain number holds at every frame)."""
    words = unbrace(cell).split()
    if not words or words[0] != "curve":
        return None
    values = [float(v) for v in words[1:]]
    return dict(zip(values[0::2], values[1::2]))


# ---- Finding textured spots.

def texture(img, x0, y0, half):
    """Smaller eigenvalue of the gradient tensor of the grey image over a window."""
    w, n, v = img["width"], len(img["channels"]), img["values"]

    # As the tracker sees it: clamped to [0, 1] (clamp_footage), so that a bright window's
    # range beyond 1 is no texture.
    def grey(x, y):
        i = (y * w + x) * n
        return sum(min(1.0, max(0.0, c)) for c in v[i:i + 3]) / 3

    sxx = syy = sxy = 0.0
    for y in range(y0 - half, y0 + half + 1, 2):
        for x in range(x0 - half, x0 + half + 1, 2):
            gx = grey(x + 1, y) - grey(x - 1, y)
            gy = grey(x, y + 1) - grey(x, y - 1)
            sxx += gx * gx
            syy += gy * gy
            sxy += gx * gy
    tr, det = sxx + syy, sxx * syy - sxy * sxy
    return tr / 2 - math.sqrt(max(0.0, tr * tr / 4 - det))


def textured_spot(img, cx, cy, reach, half):
    best = None
    for y in range(int(cy - reach), int(cy + reach) + 1, 6):
        for x in range(int(cx - reach), int(cx + reach) + 1, 6):
            score = texture(img, x, y, half)
            if best is None or score > best[0]:
                best = (score, x, y)
    return best[1], best[2]


def crosses_seam(x, y, w, h, n):
    """Whether the known turn carries the frame-1 point (x, y) across the wrap seam."""
    start = direction(x, y, w, h)
    xs = [pixel(_apply(turn_matrix(known_turn(k)), start), w, h)[0] for k in range(1, n + 1)]
    return any(abs(b - a) > w / 2 for a, b in zip(xs, xs[1:]))


def seam_spot(img, w, h, n, half):
    """The most textured point near the seam whose path crosses it."""
    best = None
    for y in range(int(h / 2 - h / 8), int(h / 2 + h / 8) + 1, 6):
        for x in list(range(half + 2, w // 32, 6)) + list(range(w - w // 32, w - half - 2, 6)):
            if not crosses_seam(x, y, w, h, n):
                continue
            score = texture(img, x, y, half)
            if best is None or score > best[0]:
                best = (score, x, y)
    return best[1], best[2]


def arc_pixels(a, b, w):
    """Angle between two directions in pixels of the equator."""
    c = max(-1.0, min(1.0, sum(p * q for p, q in zip(a, b)) /
                      math.sqrt(sum(p * p for p in a) * sum(q * q for q in b))))
    return math.acos(c) * w / (2 * math.pi)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--footage", default=".cache/footage/courtyard.exr")
    parser.add_argument("--out", default="demo-output")
    parser.add_argument("--frames", type=int, default=12)
    args = parser.parse_args(sys.argv[1:])
    out = os.path.join(args.out, "track-pan")
    os.makedirs(out, exist_ok=True)
    n = args.frames
    ambrel.setFrameRange(1, n)
    ambrel.setFrame(1)

    # The clip: the photograph turned by the known pan, tilt and roll.
    photo = ambrel.createNode("Read", "Photo")
    cut_rig._set(photo, {"file": args.footage, "hold": True})
    turn = ambrel.createNode("S_SphericalTransform1_0", "Turn")
    turn.setInput(0, photo)
    turn["modeOutput"].setValue("Pan-Tilt-Roll")
    curves = []
    for c in range(3):
        curves.append("{curve " + " ".join("%d %.17g" % (k, known_turn(k)[c]) for k in range(1, n + 1)) + "}")
    turn["panTiltRollOutput"].fromScript("{" + " ".join(curves) + "}")
    turned = os.path.join(out, "turned.%04d.exr")
    write = ambrel.createNode("Write", "WriteTurned")
    write.setInput(0, turn)
    write["file"].setValue(turned)
    ambrel.render(write, 1, n)

    clip = ambrel.createNode("Read", "Clip")
    cut_rig._set(clip, {"file": turned, "first": 1, "last": n})
    tracker = ambrel.createNode("S_Tracker1_0", "Tracker")
    tracker.setInput(0, clip)
    first = ambrel.pixels(clip, 1)
    w, h = first["width"], first["height"]

    tracker["add_track"].execute()
    tracker["add_track"].execute()
    rows = table_rows(tracker["tracks"])
    half = int(abs(float(rows[0][15])))
    centre = textured_spot(first, w / 2 - 0.5, h / 2 - 0.5, w / 16, half)
    side = textured_spot(first, w / 4 - 0.5, h / 2 - 0.5, w / 16, half)
    spots = [centre, side]
    for r, (x, y) in enumerate(spots):
        rows[r][2], rows[r][3] = "%.17g" % x, "%.17g" % y
        rows[r][9], rows[r][10], rows[r][11] = ("true", "true", "false") if r == 0 else ("false", "false", "true")
    set_table(tracker["tracks"], rows)
    tracker["select_all"].execute()
    tracker["set_key_frame"].execute()
    tracker["grab_behaviour"].setValue("on first frame")
    ambrel.setFrame(1)
    tracker["track_to_end"].execute()

    # Two more spots on a tracker of their own (they turn nothing): one the turn carries across the
    # wrap seam, one about 75 degrees south, within 25 degrees of the pole.
    far = ambrel.createNode("S_Tracker1_0", "FarTracker")
    far.setInput(0, clip)
    far["add_track"].execute()
    far["add_track"].execute()
    pole = textured_spot(first, w * 0.6, h / 12, w / 64, half)
    extra = [("across the seam", seam_spot(first, w, h, n, half)),
             ("near the south pole (latitude %.1f)" % ((pole[1] + 0.5) / h * 180 - 90), pole)]
    far_rows = table_rows(far["tracks"])
    for r, (_, (x, y)) in enumerate(extra):
        far_rows[r][2], far_rows[r][3] = "%.17g" % x, "%.17g" % y
    set_table(far["tracks"], far_rows)
    ambrel.setFrame(1)
    far["select_all"].execute()
    far["set_key_frame"].execute()
    far["grab_behaviour"].setValue("on first frame")
    far["track_to_end"].execute()

    # Tracks against where the known turn takes the frame-1 spots.
    rows = table_rows(tracker["tracks"])
    worst, total, count = 0.0, 0.0, 0
    for r, (x1, y1) in enumerate(spots):
        xs, ys = keyed(rows[r][2]), keyed(rows[r][3])
        start = direction(x1, y1, w, h)
        for k in range(1, n + 1):
            ex, ey = pixel(_apply(turn_matrix(known_turn(k)), start), w, h)
            dx, dy = xs[float(k)] - ex, ys[float(k)] - ey
            dx -= w * round(dx / w)
            err = math.hypot(dx, dy)
            worst, total, count = max(worst, err), total + err, count + 1
            print("track %d frame %2d: (%.3f, %.3f), known (%.3f, %.3f), off %.3f px" %
                  (r + 1, k, xs[float(k)], ys[float(k)], ex, ey, err))
    mean = total / count
    print("track error: at most %.3f px, mean %.3f px" % (worst, mean))

    # The seam and pole spots, off on the sphere (pixels of the equator: near the pole a pixel of
    # the lat-long image spans less than that across) and in the image's pixels.
    far_ok = True
    far_rows = table_rows(far["tracks"])
    for r, (what, (x1, y1)) in enumerate(extra):
        xs, ys = keyed(far_rows[r][2]) or {}, keyed(far_rows[r][3]) or {}
        start = direction(x1, y1, w, h)
        arc_worst, arc_total, frames = 0.0, 0.0, 0
        for k in range(1, n + 1):
            if float(k) not in xs:
                break
            known = _apply(turn_matrix(known_turn(k)), start)
            ex, ey = pixel(known, w, h)
            dx, dy = xs[float(k)] - ex, ys[float(k)] - ey
            dx -= w * round(dx / w)
            arc = arc_pixels(direction(xs[float(k)], ys[float(k)], w, h), known, w)
            arc_worst, arc_total, frames = max(arc_worst, arc), arc_total + arc, frames + 1
            print("%s frame %2d: (%.3f, %.3f), known (%.3f, %.3f), off %.3f px in the image, %.3f px on the "
                  "sphere" % (what, k, xs[float(k)], ys[float(k)], ex, ey, math.hypot(dx, dy), arc))
        print("%s: %d of %d frames keyed, at most %.3f px, mean %.3f px on the sphere" %
              (what, frames, n, arc_worst, arc_total / max(frames, 1)))
        far_ok = far_ok and frames == n and arc_worst <= 0.5

    # The tracker's stabilising rotation against the known turn.
    tracker["transform"].setValue("stabilize")
    residual = 0.0
    for k in range(1, n + 1):
        ambrel.setFrame(k)
        ptr = [tracker["pan_tilt_roll"].getValue(i) for i in range(3)]
        res = angle_between(turn_matrix(ptr), turn_matrix(known_turn(k)))
        residual = max(residual, res)
        print("frame %2d: pan_tilt_roll (%.4f, %.4f, %.4f), known (%.4f, %.4f, %.4f), residual %.4f degrees" %
              (k, ptr[0], ptr[1], ptr[2], known_turn(k)[0], known_turn(k)[1], known_turn(k)[2], res))
    ambrel.setFrame(1)

    # Stabilised frames beside the known turn undone (the ceiling) and the turned frames.
    ceiling = ambrel.createNode("S_Tracker1_0", "Ceiling")
    ceiling.setInput(0, clip)
    ceiling["transform"].setValue("stabilize")
    ceiling["pan_tilt_roll"].fromScript("{" + " ".join(curves) + "}")
    stable = os.path.join(out, "stabilised.%04d.exr")
    stable_write = ambrel.createNode("Write", "WriteStabilised")
    stable_write.setInput(0, tracker)
    stable_write["file"].setValue(stable)
    ambrel.render(stable_write, 1, n)
    psnr_ok = True
    for k in range(1, n + 1):
        ours = cut_rig.psnr(ambrel.pixels(tracker, k), first)[0]
        best = cut_rig.psnr(ambrel.pixels(ceiling, k), first)[0]
        plain = cut_rig.psnr(ambrel.pixels(clip, k), first)[0]
        print("frame %2d: stabilised %.2f dB, known turn undone %.2f dB, unstabilised %.2f dB" % (k, ours, best, plain))
        if k >= 3 and (ours < best - 2 or ours < plain + 6):
            psnr_ok = False

    script = os.path.join(out, "track-pan.json")
    ambrel.save(script)
    # The same build as this one: the sanitizers' plug-ins need their own executable.
    ambrel_bin = cut_rig.running_ambrel()
    resaved = os.path.join(out, "track-pan-resaved.json")
    subprocess.check_call([ambrel_bin, "save", script, "-o", resaved])
    same_script = open(script, "rb").read() == open(resaved, "rb").read()
    print("saved script re-saves byte-identically:", same_script)
    before = [ambrel.pixels(tracker, k)["values"] for k in (1, n)]
    subprocess.check_call([ambrel_bin, "render", "-q", script, "-n", "WriteStabilised"])
    rendered = ambrel.createNode("Read", "Rendered")
    cut_rig._set(rendered, {"file": stable, "first": 1, "last": n})
    same_frames = all(ambrel.pixels(rendered, k)["values"] == before[i] for i, k in enumerate((1, n)))
    print("ambrel render of the saved script writes the same frames:", same_frames)

    ok = worst <= 0.25 and mean <= 0.1 and residual <= 0.1 and psnr_ok and same_script and same_frames and far_ok
    print("track-pan:", "passed" if ok else "FAILED")
    sys.exit(0 if ok else 1)


main()
