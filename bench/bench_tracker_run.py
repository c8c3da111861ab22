#!/usr/bin/env python3
"""The tracker's whole run through ambrel against an OpenCV Lucas-Kanade script on the same files.

  bench/bench_tracker_run.py [build-dir] [--runs N] [--threads T] [--footage FILE] [--python] [--against DIR]

Makes 24 frames of 2048 x 1024 PNG from a real lat-long panorama of .cache/footage (forest.exr by
default) turned by a known smooth pan, tilt and roll with a wobble (its own remapper: numpy and
cv2.remap), picks four textured spots of the first frame, and times

- `ambrel press SCRIPT T.track_to_end -o OUT` of S_Tracker1_0 with the four tracks saved as selected,
- a Python script that reads the same PNG files with OpenCV and follows the same four spots with
  calcOpticalFlowPyrLK from frame to frame (window the tracker's pattern size, 3 levels),

both on the same T CPUs (taskset; AMBREL_NUM_CPUS and cv2.setNumThreads say the same). Each prints
its median wall time over N runs (run alternately, so a change of load falls on both alike), its
time per frame and its mean position error against the known path; the ratio's goal is at most 1.5x.
With --against DIR a third run, alternating with the two, loads the plug-ins of DIR (say an older
build's tracker.so) and prints its figures beside, for before and after figures on a noisy machine.
With --python the same run goes through `ambrel python` (selectRows, then the press), for a host
whose press does not honour the saved selection.
"""
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo"))
from tracks_text import parse_list  # noqa: E402

W, H, FRAMES, TRACKS = 2048, 1024, 24, 4
PATTERN, SEARCH = W // 64, W * 7 // 640  # the tracker's default pattern half-size and search margin


def known_turn(k):
    """Pan, tilt and roll in degrees at frame k: a smooth path with a wobble."""
    t = k - 1
    return (1.2 * t + 0.4 * math.sin(0.9 * t), 0.5 * t + 0.25 * math.sin(1.3 * t),
            0.3 * t + 0.2 * math.sin(0.7 * t))


def turn_matrix(ptr):
    """Rz(roll) Rx(-tilt) Ry(pan): frame k shows an input direction e at M e."""
    p, t, r = [math.radians(a) for a in ptr]
    cp, sp, ct, st, cr, sr = math.cos(p), math.sin(p), math.cos(-t), math.sin(-t), math.cos(r), math.sin(r)
    ry = [[cp, 0, sp], [0, 1, 0], [-sp, 0, cp]]
    rx = [[1, 0, 0], [0, ct, -st], [0, st, ct]]
    rz = [[cr, -sr, 0], [sr, cr, 0], [0, 0, 1]]
    mul = lambda a, b: [[sum(a[i][j] * b[j][c] for j in range(3)) for c in range(3)] for i in range(3)]
    return mul(mul(rz, rx), ry)


def direction(x, y, w, h):
    """Direction of a pixel position, rows from the bottom, pixel centres at integers."""
    lon = ((2 * x + 1) / w - 1) * math.pi
    lat = ((2 * y + 1) / h - 1) * math.pi / 2
    return [math.sin(lon) * math.cos(lat), math.sin(lat), -math.cos(lon) * math.cos(lat)]


def pixel(d, w, h):
    n = math.sqrt(sum(c * c for c in d))
    d = [c / n for c in d]
    return (((math.atan2(d[0], -d[2]) / math.pi + 1) * w - 1) / 2,
            ((math.asin(max(-1.0, min(1.0, d[1]))) * 2 / math.pi + 1) * h - 1) / 2)


def expected(x1, y1, k):
    """Where the turn takes a frame-1 position at frame k."""
    m1, mk = turn_matrix(known_turn(1)), turn_matrix(known_turn(k))
    d = direction(x1, y1, W, H)
    e = [sum(m1[j][i] * d[j] for j in range(3)) for i in range(3)]  # M1^T d
    return pixel([sum(mk[i][j] * e[j] for j in range(3)) for i in range(3)], W, H)


def offset(x, y, ex, ey):
    dx = x - ex
    dx -= W * round(dx / W)
    return math.hypot(dx, y - ey)


def make_frames(footage, folder, frames):
    """frames.%04d.png: the panorama turned by the known path, rows of the files from the top."""
    os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
    import cv2
    import numpy as np
    src = cv2.imread(footage, cv2.IMREAD_UNCHANGED)
    if src is None:
        sys.exit(f"cannot read {footage}: run scripts/fetch-footage.sh")
    src = np.ascontiguousarray(src[::-1, :, :3]).astype(np.float32)  # rows from the bottom
    hs, ws = src.shape[:2]
    pad = 4
    wrapped = np.concatenate([src[:, -pad:], src, src[:, :pad]], axis=1)
    xs, ys = np.meshgrid(np.arange(W, dtype=np.float64), np.arange(H, dtype=np.float64))
    lon = ((2 * xs + 1) / W - 1) * np.pi
    lat = ((2 * ys + 1) / H - 1) * np.pi / 2
    d = np.stack([np.sin(lon) * np.cos(lat), np.sin(lat), -np.cos(lon) * np.cos(lat)])
    for k in range(1, frames + 1):
        m = np.array(turn_matrix(known_turn(k)))
        e = np.tensordot(m.T, d, axes=1)  # the input direction each output pixel shows
        slon = np.arctan2(e[0], -e[2])
        slat = np.arcsin(np.clip(e[1], -1, 1))
        sx = np.mod(((slon / np.pi + 1) * ws - 1) / 2, ws) + pad
        sy = ((slat * 2 / np.pi + 1) * hs - 1) / 2
        out = cv2.remap(wrapped, sx.astype(np.float32), sy.astype(np.float32), cv2.INTER_CUBIC,
                        borderMode=cv2.BORDER_REPLICATE)
        png = np.clip(np.clip(out, 0, 1) ** (1 / 2.2) * 255 + 0.5, 0, 255).astype(np.uint8)
        cv2.imwrite(os.path.join(folder, "frames.%04d.png" % k), png[::-1])


def pick_spots(folder):
    """Four textured spots of frame 1, apart, away from the poles and from the seam that the pan
    takes them towards (rows from the bottom)."""
    import cv2
    import numpy as np
    grey = cv2.cvtColor(cv2.imread(os.path.join(folder, "frames.0001.png")), cv2.COLOR_BGR2GRAY)
    mask = np.zeros_like(grey)
    mask[H // 4:H * 3 // 4, W // 4:W * 15 // 16] = 255
    spots = cv2.goodFeaturesToTrack(grey, TRACKS, 0.01, W / 8, mask=mask, blockSize=9)
    if spots is None or len(spots) < TRACKS:
        sys.exit("fewer than four textured spots in the first frame")
    return [(float(x), float(H - 1 - y)) for x, y in spots.reshape(-1, 2)]


def write_script(folder, spots):
    rows = []
    for i, (x, y) in enumerate(spots):
        cells = ["true", '"track %d"' % (i + 1), repr(x), repr(y), "0 0 0 0 1 false false false 0 1 0",
                 "%d %d %d %d" % (-PATTERN, -PATTERN, PATTERN, PATTERN),
                 "%d %d %d %d" % (-SEARCH, -SEARCH, SEARCH, SEARCH)] + ["0"] * 11
        rows.append("{" + " ".join(cells) + "}")
    script = os.path.join(folder, "track.json")
    with open(script, "w") as f:
        json.dump({"first_frame": 1, "last_frame": FRAMES, "nodes": [
            {"class": "Read", "name": "Clip",
             "knobs": {"file": os.path.join(folder, "frames.%04d.png"), "first": "1", "last": str(FRAMES)}},
            {"class": "S_Tracker1_0", "name": "T", "inputs": ["Clip"],
             "knobs": {"tracks": "{" + " ".join(rows) + "}", "grab_behaviour": "{on first frame}",
                       "selected_tracks": ",".join(str(i) for i in range(TRACKS))}}]}, f)
    return script


def keyed(cell):
    words = (cell[1:-1] if cell.startswith("{") else cell).split()
    if not words or words[0] != "curve":
        return {}
    values = [float(v) for v in words[1:]]
    return dict(zip(values[0::2], values[1::2]))


def tracker_error(saved, spots):
    """Mean offset of the keyed positions from the known path, and how many frames were keyed."""
    with open(saved) as f:
        nodes = json.load(f)["nodes"]
    text = next(n for n in nodes if n["name"] == "T")["knobs"]["tracks"]
    rows = [parse_list(r[1:-1]) for r in parse_list(text.strip()[1:-1])]
    total, count = 0.0, 0
    for (x1, y1), row in zip(spots, rows):
        xs, ys = keyed(row[2]), keyed(row[3])
        for k in range(2, FRAMES + 1):
            if float(k) in xs and float(k) in ys:
                total += offset(xs[float(k)], ys[float(k)], *expected(x1, y1, k))
                count += 1
    return (total / count if count else float("nan")), count


DRIVER = """
import json, sys
import ambrel
nodes = {n["name"]: n for n in json.load(open(sys.argv[1]))["nodes"]}
ambrel.setFrameRange(1, %d)
ambrel.setFrame(1)
clip = ambrel.createNode("Read", "Clip")
clip["file"].setValue(nodes["Clip"]["knobs"]["file"])
clip["first"].setValue(1)
clip["last"].setValue(%d)
t = ambrel.createNode("S_Tracker1_0", "T")
t.setInput(0, clip)
t["tracks"].fromScript(nodes["T"]["knobs"]["tracks"])
t["grab_behaviour"].setValue("on first frame")
t["tracks"].selectRows(list(range(%d)))
t["track_to_end"].execute()
ambrel.save(sys.argv[2])
"""


def lucas_kanade(folder, spots, threads, positions):
    """The yardstick: read each PNG, follow the spots frame to frame; positions to a JSON file."""
    import cv2
    import numpy as np
    cv2.setNumThreads(threads)
    points = np.array([[x, H - 1 - y] for x, y in spots], np.float32).reshape(-1, 1, 2)
    window = (2 * PATTERN + 1, 2 * PATTERN + 1)
    before = cv2.cvtColor(cv2.imread(os.path.join(folder, "frames.0001.png")), cv2.COLOR_BGR2GRAY)
    found = {}
    for k in range(2, FRAMES + 1):
        after = cv2.cvtColor(cv2.imread(os.path.join(folder, "frames.%04d.png" % k)), cv2.COLOR_BGR2GRAY)
        points, status, _ = cv2.calcOpticalFlowPyrLK(before, after, points, None, winSize=window, maxLevel=3)
        found[k] = [[float(p[0]), float(H - 1 - p[1])] for p in points.reshape(-1, 2)]
        before = after
    with open(positions, "w") as f:
        json.dump(found, f)


def lk_error(positions, spots):
    with open(positions) as f:
        found = json.load(f)
    errors = [offset(*found[str(k)][i], *expected(x1, y1, k))
              for k in range(2, FRAMES + 1) for i, (x1, y1) in enumerate(spots)]
    return sum(errors) / len(errors)


def timed(cmd, env):
    start = time.perf_counter()
    proc = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{proc.stderr.decode(errors='replace')}")
    return wall


def main():
    args = sys.argv[1:]
    if args and args[0] == "--lk":
        folder, spots, threads, positions = args[1], json.loads(args[2]), int(args[3]), args[4]
        return lucas_kanade(folder, spots, threads, positions)
    options = {"--runs": "5", "--threads": "4", "--footage": ".cache/footage/forest.exr", "--against": ""}
    rest = []
    through_python = "--python" in args
    args = [a for a in args if a != "--python"]
    while args:
        a = args.pop(0)
        if a in options and args:
            options[a] = args.pop(0)
        else:
            rest.append(a)
    runs, threads = int(options["--runs"]), int(options["--threads"])
    build = os.path.abspath(rest[0] if rest else "build")
    ambrel = os.path.join(build, "bin", "ambrel")
    if not os.access(ambrel, os.X_OK):
        sys.exit(f"no {ambrel}: build first")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    try:
        import cv2  # noqa: F401
    except ImportError:
        sys.exit("no OpenCV for Python: scripts/install-deps.sh installs python3-opencv")

    cpus = sorted(os.sched_getaffinity(0))[:threads]
    pin = ["taskset", "-c", ",".join(str(c) for c in cpus)]
    env = dict(os.environ, AMBREL_NUM_CPUS=str(len(cpus)), OMP_NUM_THREADS=str(len(cpus)))
    work = tempfile.mkdtemp(prefix="tracker-bench-")
    try:
        make_frames(options["--footage"], work, FRAMES)
        spots = pick_spots(work)
        script = write_script(work, spots)
        saved, positions = os.path.join(work, "tracked.json"), os.path.join(work, "lk.json")
        ours_cmd = pin + [ambrel, "press", script, "T.track_to_end", "-o", saved, "-q"]
        if through_python:
            driver = os.path.join(work, "drive.py")
            with open(driver, "w") as f:
                f.write(DRIVER % (FRAMES, FRAMES, TRACKS))
            ours_cmd = pin + [ambrel, "python", "-q", driver, script, saved]
        theirs_cmd = pin + [python, os.path.abspath(__file__), "--lk", work, json.dumps(spots), str(len(cpus)),
                            positions]
        against = options["--against"]
        other_env = dict(env, AMBREL_PLUGIN_PATH=os.path.abspath(against)) if against else None
        ours, theirs, other = [], [], []
        for _ in range(runs):
            ours.append(timed(ours_cmd, env))
            theirs.append(timed(theirs_cmd, env))
            if other_env:
                other.append(timed(ours_cmd, other_env))
        if other_env:
            other_error, other_keyed = tracker_error(saved, spots)
            ours[-1:] = [timed(ours_cmd, env)]  # the files of this build's run for its errors
        ours_error, keyed_frames = tracker_error(saved, spots)
        theirs_error = lk_error(positions, spots)
        a, b = statistics.median(ours), statistics.median(theirs)
        steps = FRAMES - 1
        print(f"{TRACKS} tracks over {FRAMES} frames of {W} x {H} PNG on {len(cpus)} CPUs, median of {runs} runs")
        print(f"ambrel {'python' if through_python else 'press '} track_to_end  {a:7.3f} s  {a / steps * 1000:7.1f} ms a frame  "
              f"mean error {ours_error:.3f} px ({keyed_frames} of {TRACKS * steps} track frames keyed)")
        print(f"OpenCV LK script            {b:7.3f} s  {b / steps * 1000:7.1f} ms a frame  "
              f"mean error {theirs_error:.3f} px")
        print(f"ratio {a / b:.2f}x (goal <= 1.5x)")
        if keyed_frames < TRACKS * steps:
            print("note: fewer track frames keyed than the four saved tracks hold: lost tracks, or a press that "
                  "tracks only row 0 (--python selects the rows itself); the ratio then compares unequal work")
        if other_env:
            c = statistics.median(other)
            print(f"plug-ins of {against}: {c:7.3f} s  {c / steps * 1000:7.1f} ms a frame  mean error "
                  f"{other_error:.3f} px ({other_keyed} keyed), ratio {c / b:.2f}x; this build {a / c:.2f}x of it")
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
