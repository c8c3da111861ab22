#!/usr/bin/env python3
"""Whole-process figures of ambrel, each against a yardstick timed in the same run.

  bench/bench_process.py [build-dir] [--runs N]

- `ambrel help` and `ambrel python` of an empty file against a bare python3 -c pass;
- a 4096 x 2048 lat-long EXR to a 1920 x 1280 rectilinear EXR (cubic, zip) against
  oiiotool resizing the same file to the same size and compression, with peak memory;
- Read -> Write of the same EXR against `oiiotool in.exr -o out.exr`;
- with `nona` (Debian hugin-tools) installed: a 4096 x 2048 half RGBA lat-long to a
  1920 x 1280 90-degree rectilinear, cubic, both sides writing half-float PIZ RGBA
  EXR, against nona on the same file, with both peak memories (goals: at most 0.9x
  the time and 1.2x the memory).

The input is made once by oiiotool (noise, float RGB) in the build's bench folder.
Each figure is the median wall time of N runs; ratios below 1 mean ambrel is faster.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

W_IN, H_IN, W_OUT, H_OUT = 4096, 2048, 1920, 1280


def run(cmd, env=None):
    """Wall seconds and peak resident bytes of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{err}")
    return wall, usage.ru_maxrss * 1024


def median(cmd, runs, env=None):
    results = [run(cmd, env) for _ in range(runs)]
    return statistics.median(r[0] for r in results), max(r[1] for r in results)


def report(name, ours, theirs, extra=""):
    print(f"{name:<34} ambrel {ours * 1000:8.1f} ms   yardstick {theirs * 1000:8.1f} ms   "
          f"ratio {ours / theirs:5.2f}x{extra}")


def main():
    args = [a for a in sys.argv[1:]]
    runs = 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    build = os.path.abspath(args[0] if args else "build")
    ambrel = os.path.join(build, "bin", "ambrel")
    oiiotool = shutil.which("oiiotool")
    if not os.access(ambrel, os.X_OK):
        sys.exit(f"no {ambrel}: build first")
    if not oiiotool:
        sys.exit("oiiotool missing: scripts/install-deps.sh installs openimageio-tools")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

    work = tempfile.mkdtemp(prefix="ambrel-process-bench-")
    try:
        source = os.path.join(build, "bench", "latlong-4096x2048.exr")
        if not os.path.exists(source):
            os.makedirs(os.path.dirname(source), exist_ok=True)
            subprocess.run([oiiotool, "--pattern", "noise:type=uniform:min=0:max=1", f"{W_IN}x{H_IN}", "3",
                            "-d", "float", "--compression", "zip", "-o", source], check=True)
        empty = os.path.join(work, "empty.py")
        open(empty, "w").close()

        bare = median([python, "-c", "pass"], runs)[0]
        report("help vs python3 (goal <= 2x)", median([ambrel, "help"], runs)[0], bare)
        report("python empty.py vs python3 (<= 3x)", median([ambrel, "python", empty], runs)[0], bare)

        rect = projection_script(os.path.join(work, "rect.json"), source, {"file": os.path.join(work, "rect.exr")})
        copy = os.path.join(work, "copy.json")
        with open(copy, "w") as f:
            json.dump({"first_frame": 1, "last_frame": 1, "nodes": [
                {"class": "Read", "name": "In", "knobs": {"file": source}},
                {"class": "Write", "name": "Out", "inputs": ["In"],
                 "knobs": {"file": os.path.join(work, "copy.exr"), "channels": "all"}}]}, f)

        planes = (W_IN * H_IN + W_OUT * H_OUT) * 3 * 4
        ours, peak = median([ambrel, "render", rect], runs)
        theirs = median([oiiotool, source, "--resize", f"{W_OUT}x{H_OUT}", "--compression", "zip",
                         "-o", os.path.join(work, "resized.exr")], runs)[0]
        report("4K lat-long -> rectilinear (<= 1x)", ours, theirs,
               f"   peak {peak / 2**20:.0f} MB = {peak / planes:.2f}x planes (<= 2x)")
        ours, peak = median([ambrel, "render", copy], runs)
        theirs = median([oiiotool, source, "--compression", "zip", "-o", os.path.join(work, "o.exr")], runs)[0]
        report("Read -> Write 4K EXR (<= 1x)", ours, theirs, f"   peak {peak / 2**20:.0f} MB")
        nona_job(build, ambrel, oiiotool, work, runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def projection_script(path, source, write_knobs):
    """A script of the 90-degree rectilinear view of source, cubic, W_OUT wide."""
    with open(path, "w") as f:
        json.dump({"first_frame": 1, "last_frame": 1, "nodes": [
            {"class": "Read", "name": "In", "knobs": {"file": source}},
            {"class": "S_SphericalTransform1_0", "name": "Rect", "inputs": ["In"],
             "knobs": {"projTypeOutput": "Rectilinear", "focalOutput": "18", "sensorOutput": "{36 24}",
                       "resampleType": "Cubic", "formatMode": "1", "width": str(W_OUT)}},
            {"class": "Write", "name": "Out", "inputs": ["Rect"], "knobs": write_knobs}]}, f)
    return path


def nona_job(build, ambrel, oiiotool, work, runs):
    """The projection job against nona, each writing half-float PIZ RGBA EXR."""
    nona = shutil.which("nona")
    if not nona:
        print("4K lat-long -> rectilinear vs nona    skipped: no nona (apt-get install hugin-tools)")
        return
    source = os.path.join(build, "bench", "latlong-4096x2048-half-rgba.exr")
    if not os.path.exists(source):
        subprocess.run([oiiotool, "--pattern", "noise:type=uniform:min=0:max=1", f"{W_IN}x{H_IN}", "3",
                        "--ch", "R,G,B,A=1.0", "-d", "half", "--compression", "piz", "-o", source], check=True)
    # 90 degrees across: a 36 mm sensor at 18 mm; poly3 (i0) is nona's cubic.
    project = os.path.join(work, "rect.pto")
    with open(project, "w") as f:
        f.write(f'p f0 w{W_OUT} h{H_OUT} v90 E0 R0 n"EXR"\nm i0\n'
                f'i w{W_IN} h{H_IN} f4 v360 r0 p0 y0 n"{source}"\n')
    script = projection_script(os.path.join(work, "rect-half.json"), source,
                               {"file": os.path.join(work, "rect-half.exr"), "channels": "rgba",
                                "datatype": "16 bit half", "compression": "piz"})
    # Interleaved, so that a change of load on the machine falls on both sides alike.
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(run([ambrel, "render", script]))
        theirs.append(run([nona, "-o", os.path.join(work, "nona"), project]))
    wall = statistics.median(r[0] for r in ours), statistics.median(r[0] for r in theirs)
    peak = max(r[1] for r in ours), max(r[1] for r in theirs)
    report("4K lat-long -> rectilinear vs nona (<= 0.9x)", wall[0], wall[1],
           f"   peak {peak[0] / 2**20:.0f} MB vs {peak[1] / 2**20:.0f} MB = {peak[0] / peak[1]:.2f}x (<= 1.2x)")


if __name__ == "__main__":
    main()
