"""Writes a script that cuts a ring of 8 views (512 x 512, 90 degrees wide, yaw 0, 45, ..., 315) out of a
lat-long photograph with the demo's cutting helpers, puts the true rig, each camera linked to its two
neighbours, into the metadata and joins the views as the inputs of a TestRigMatch node named "Match".

    ambrel python match-ring.py FOOTAGE SCRIPT [--unconnected N] [--cuts DIR] [--match-type T]
                                               [--solve S] [--start-rig] [--arrange]

--unconnected leaves input N of Match unconnected; --cuts also writes view i as DIR/view<i>.exr;
--match-type sets Match's match type (0 by default); --solve sets Match's solve (0 by default);
--start-rig puts a rough rig into the metadata instead of the true one, as a solve starts from:
yaws off by up to 3 degrees, pitches by up to 2 and focal lengths 10 % short (the views are
still cut with the true rig).
--arrange switches Match to arranging the rig from the images alone, starting from zero rotations
and the default focal length.
"""

import importlib.util
import math
import os
import re
import sys

import ambrel

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "cut_rig", os.path.join(_here, "..", "..", "..", "..", "demo", "cut-rig.py"))
cut_rig = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(cut_rig)

COUNT = 8
CAMERAS = [{"name": "ring%d" % i, "projection": "rectilinear", "yaw": 45 * i, "pitch": 0, "fov": 90,
            "size": 512} for i in range(COUNT)]


YAW_ERRORS = [2.5, -3.0, 1.0, -1.5, 3.0, -2.0, 0.5, -2.5]
PITCH_ERRORS = [-2.0, 1.5, 0.5, -1.0, 2.0, -0.5, 1.0, -1.5]


def start_cameras():
    """The ring as a solve starts from it; a pinhole 10 % short of focal length is wider."""
    fov = math.degrees(2.0 * math.atan(math.tan(math.radians(45.0)) / 0.9))
    return [dict(camera, yaw=camera["yaw"] + YAW_ERRORS[i], pitch=camera["pitch"] + PITCH_ERRORS[i], fov=fov)
            for i, camera in enumerate(CAMERAS)]


def ring_metadata(cameras=CAMERAS):
    """The rig text with every camera linked to its neighbours only (numbered from 1)."""
    def neighbours(match):
        i = int(match.group(2)) - 1
        return '%s"%d,%d"' % (match.group(1), (i + 1) % COUNT + 1, (i + COUNT - 1) % COUNT + 1)
    return re.sub(r'(vr/camera(\d+)/links = )"[^"]*"', neighbours, cut_rig.rig_metadata(cameras))


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    footage, script = argv[1], argv[2]
    unconnected, cuts, match_type, solve, cameras, arrange = -1, None, 0, 0, CAMERAS, False
    i = 3
    while i < len(argv):
        if argv[i] == "--arrange":
            arrange = True
            i += 1
            continue
        if argv[i] == "--start-rig":
            cameras = start_cameras()
            i += 1
            continue
        if argv[i] == "--unconnected" and i + 1 < len(argv):
            unconnected = int(argv[i + 1])
        elif argv[i] == "--cuts" and i + 1 < len(argv):
            cuts = argv[i + 1]
        elif argv[i] == "--match-type" and i + 1 < len(argv):
            match_type = int(argv[i + 1])
        elif argv[i] == "--solve" and i + 1 < len(argv):
            solve = int(argv[i + 1])
        else:
            raise SystemExit(__doc__)
        i += 2
    read = ambrel.createNode("Read", "Footage")
    read["file"].setValue(footage)
    rig = ambrel.createNode("ModifyMetaData", "Rig")
    rig.setInput(0, read)
    rig["metadata"].setValue(ring_metadata(cameras))
    match = ambrel.createNode("TestRigMatch", "Match")
    match["matchType"].setValue(match_type)
    match["solve"].setValue(solve)
    if arrange:
        match["arrange"].setValue(True)
    for v, camera in enumerate(CAMERAS):
        view = cut_rig.cut_camera(rig, camera)
        if cuts:
            cut_rig.write(view, os.path.join(cuts, "view%d.exr" % v))
        if v != unconnected:
            match.setInput(v, view)
    ambrel.save(script)


if __name__ == "__main__":
    main(sys.argv)
