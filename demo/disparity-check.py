# Prints the mean horizontal disparities of the demo's lat-long pair between
# latitudes -60 and +60 degrees, beside the pixel shift of the 2-degree turn.
import sys

import ambrel

path = sys.argv[1] if len(sys.argv) > 1 else "demo-output/courtyard-disparity.exr"
read = ambrel.createNode("Read")
read["file"].setValue(path)
p = ambrel.pixels(read)
w, h, channels, values = p["width"], p["height"], p["channels"], p["values"]
n = len(channels)
lx, rx = channels.index("disparityL.x"), channels.index("disparityR.x")
first, last = h // 6, h - h // 6
sums = [0.0, 0.0]
seam = [0.0, 0.0]
count = seam_count = 0
for y in range(first, last):
    row = y * w * n
    for x in range(w):
        i = row + x * n
        sums[0] += values[i + lx]
        sums[1] += values[i + rx]
        count += 1
        if x < 3 or x >= w - 3:
            seam[0] += values[i + lx]
            seam[1] += values[i + rx]
            seam_count += 1
print("turn of 2 degrees: %.2f px at width %d" % (w * 2.0 / 360.0, w))
print("mean disparityL.x %.2f, disparityR.x %.2f (latitudes -60 to 60)" % (sums[0] / count, sums[1] / count))
print("next to the seam: disparityL.x %.2f, disparityR.x %.2f" % (seam[0] / seam_count, seam[1] / seam_count))
