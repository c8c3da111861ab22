"""Renders demo/ray/scene.json with S_ZirIvozov1_0 through `ambrel render` and checks the renders against exact figures.

    ambrel python demo/ray-check.py [--ambrel build/bin/ambrel] [--out demo-output] [--samples 16]

Writes every render as EXR (every channel) and PNG into the output folder, with the script that made it:
- the demo scene as a 1280 x 720 perspective view (depth and all seven passes: the lighting passes take their
  light out of red, green and blue, so its PNG comes from a second render with the surface passes only), a 2048 x 1024 lat-long panorama and a stereo pair (default eye knobs; depth
  and the point, normal and motion passes), with 16 stochastic samples;
- a white diffuse sphere (256 x 128 segments) under a point light with quadratic falloff, against
  c * I * max(0, N.L) / d^2 of the exact sphere;
- depth of a ground plane and a sphere in a lat-long render at pixel centres, against the exact distances;
- the lat-long panorama against six 90-degree perspective renders on the cube faces, joined by
  S_SphericalTransform1_0's six-face input with every channel of the faces (and the same with two
  faces swapped, which must fail);
- the stereo disparity of a small bright sphere straight ahead, without and with convergence at its distance;
- light through shared triangle edges: a lit 16 x 32 sphere at 640 x 480 and a grid of quads seen nearly
  edge-on, at the intersection epsilons 0, the default and 0.001, counting the pixels where a ray passed
  between two triangles to a surface behind (deeper than all four neighbours, or empty among hit ones).
Prints each figure with its limit; exits 1 when one fails.
"""

import json
import math
import os
import subprocess
import sys
import time

import ambrel

SCENE = "demo/ray/scene.json"
RENDER = "Render"
FAILURES = []


def report(name, value, limit, ok, unit=""):
    print("%-58s %12.6g%s  (limit %s)  %s" % (name, value, unit, limit, "ok" if ok else "FAILED"))
    if not ok:
        FAILURES.append(name)


class Renders:
    """Writes scripts into the output folder and renders them with `ambrel render`."""

    def __init__(self, ambrel_path, out):
        self.ambrel = ambrel_path
        self.out = out
        self.seconds = 0.0

    def run(self, name, script):
        path = os.path.join(self.out, name + ".json")
        with open(path, "w") as f:
            json.dump(script, f, indent=1)
        start = time.time()
        subprocess.run([self.ambrel, "render", "-q", path], check=True)
        elapsed = time.time() - start
        self.seconds += elapsed
        print("  rendered %s in %.1f s" % (name, elapsed))

    def exr(self, name, view=None):
        return os.path.join(self.out, name + ("_" + view if view else "") + ".exr")


def node(cls, name, inputs=None, **knobs):
    n = {"class": cls, "name": name, "knobs": {k: str(v) for k, v in knobs.items()}}
    if inputs:
        n["inputs"] = inputs
    return n


def writers(render_node, out, name, stereo=False, exr=True, png=True):
    """An EXR of every channel and a PNG of the colour (a file a view for a stereo pair)."""
    base = os.path.join(out, name + ("_%V" if stereo else ""))
    nodes = []
    if exr:
        nodes.append(node("Write", "OutExr", [render_node], file=base + ".exr", channels="all",
                          datatype="32 bit float", views=""))
    if png:
        nodes.append(node("Write", "OutPng", [render_node], file=base + ".png", channels="rgba",
                          datatype="8 bit", views=""))
    return nodes


def script(nodes, views=("main",)):
    return {"views": list(views), "first_frame": 1, "last_frame": 1, "nodes": nodes}


def demo_nodes(width, height, **render_knobs):
    """The demo scene without its Write node, rendered at width x height with the given knobs."""
    with open(SCENE) as f:
        nodes = [n for n in json.load(f)["nodes"] if n["class"] != "Write"]
    for n in nodes:
        if n["name"] == "Background":
            n["knobs"]["format"] = "{%d %d 1}" % (width, height)
        if n["name"] == RENDER:
            n["knobs"].update({k: str(v) for k, v in render_knobs.items()})
    return nodes


SURFACE_AOVS = {
    "output_shader_vectors": "true",
    "AOV_Point": "{P.x P.y P.z}",
    "AOV_Normal": "{N.x N.y N.z}",
    "AOV_Motion": "{motion.x motion.y motion.z}",
}
# The lighting passes take the light they name out of red, green and blue.
AOVS = dict(SURFACE_AOVS, **{
    "AOV_Direct_Diffuse": "{direct_diffuse.red direct_diffuse.green direct_diffuse.blue}",
    "AOV_Direct_Specular": "{direct_specular.red direct_specular.green direct_specular.blue}",
    "AOV_Reflection": "{reflection.red reflection.green reflection.blue}",
    "AOV_Emissive": "{emissive.red emissive.green emissive.blue}",
})


class Picture:
    """A file's pixels by channel name; row 0 is the bottom row."""

    count = 0

    def __init__(self, path):
        Picture.count += 1
        read = ambrel.createNode("Read", "Check%d" % Picture.count)
        read["file"].setValue(path)
        p = ambrel.pixels(read, 1)
        self.width, self.height = p["width"], p["height"]
        self.channels = p["channels"]
        self.values = p["values"]
        self.n = len(self.channels)

    def plane(self, name):
        c = self.channels.index(name)
        return self.values[c::self.n]


def latlong_direction(x, y, width, height):
    """The camera-space direction of lat-long raster (x, y): row 0 looks down, the middle column along -z."""
    theta = math.pi * (y + 0.5) / height
    phi = 2.0 * math.pi * (x + 0.5) / width
    return (-math.sin(theta) * math.sin(phi), -math.cos(theta), math.sin(theta) * math.cos(phi))


def ray_sphere(d, centre, radius):
    """Distance along unit direction d from the origin to the sphere, or None."""
    b = d[0] * centre[0] + d[1] * centre[1] + d[2] * centre[2]
    c = centre[0] ** 2 + centre[1] ** 2 + centre[2] ** 2 - radius * radius
    disc = b * b - c
    if disc < 0.0:
        return None
    t = b - math.sqrt(disc)
    return t if t > 0.0 else None


def angle_to(d, centre):
    length = math.sqrt(sum(c * c for c in centre))
    cos = sum(a * b / length for a, b in zip(d, centre))
    return math.acos(max(-1.0, min(1.0, cos)))


def check_scene_nodes(width, height, objects, lights=(), camera_transform="{translate {0 0 0}}", samples=1,
                      extra=None):
    nodes = [node("Constant", "Background", color="{0 0 0 0}", channels="rgba.red rgba.green rgba.blue rgba.alpha", format="{%d %d 1}" % (width, height))]
    nodes += objects
    nodes += list(lights)
    names = [n["name"] for n in objects if n["class"] in ("Sphere", "Plane", "Cube", "ReadMesh")]
    names += [n["name"] for n in lights]
    nodes.append(node("Scene", "World", names))
    nodes.append(node("Camera", "View", projection="spherical", transform=camera_transform))
    knobs = {"projection_mode": "spherical", "stochastic_samples": samples}
    knobs.update(extra or {})
    nodes.append(node("S_ZirIvozov1_0", RENDER, ["Background", "World", "View"], **knobs))
    return nodes


def white_diffuse():
    return node("Diffuse", "White", white="{1 1 1}", channels="rgba.red rgba.green rgba.blue")


def fine_sphere(centre, radius):
    """A white diffuse sphere of 256 x 128 segments (smooth normals)."""
    return node("Sphere", "Ball", ["White"], radius=radius, rows=128, columns=256,
                transform="{translate {%g %g %g}}" % centre)


def render_plane(renders, name, nodes, channel):
    renders.run(name, script(nodes + writers(RENDER, renders.out, name)))
    return Picture(renders.exr(name)).plane(channel)


def silhouette_angle(centre, radius):
    return math.asin(radius / math.sqrt(sum(c * c for c in centre)))


def check_diffuse_sphere(renders):
    width, height = 2048, 1024
    centre, radius = (0.0, 0.0, -4.0), 1.0
    light, intensity = (2.0, 1.5, -1.0), 10.0
    objects = [white_diffuse(), fine_sphere(centre, radius)]
    lights = [node("PointLight", "Lamp", intensity=intensity, falloff_type="Quadratic", cast_shadows="false",
                   transform="{translate {%g %g %g}}" % light)]
    red = render_plane(renders, "ray-check-diffuse-sphere", check_scene_nodes(width, height, objects, lights), "R")
    pixel = math.pi / height
    silhouette = silhouette_angle(centre, radius)
    errors = []
    for y in range(height):
        for x in range(width):
            d = latlong_direction(x, y, width, height)
            if d[2] > 0.0 or angle_to(d, centre) > silhouette - 3.0 * pixel:
                continue
            t = ray_sphere(d, centre, radius)
            if t is None:
                continue
            p = [t * c for c in d]
            n = [(p[i] - centre[i]) / radius for i in range(3)]
            to_light = [light[i] - p[i] for i in range(3)]
            dist = math.sqrt(sum(c * c for c in to_light))
            nl = sum(n[i] * to_light[i] for i in range(3)) / dist
            if nl <= 0.1:
                continue
            expected = intensity * nl / (dist * dist)
            errors.append(abs(red[y * width + x] - expected))
    report("diffuse sphere: lit pixels compared", len(errors), "> 1000", len(errors) > 1000)
    if errors:
        report("diffuse sphere: mean absolute error", sum(errors) / len(errors), "<= 0.003",
               sum(errors) / len(errors) <= 0.003)
        report("diffuse sphere: largest absolute error", max(errors), "<= 0.02", max(errors) <= 0.02)


def check_depth(renders):
    width, height = 2048, 1024
    h = 1.5
    centre, radius = (1.0, 0.0, -5.0), 1.0
    objects = [
        white_diffuse(),
        node("Plane", "Ground", ["White"], width=200, depth=200, rows=1, columns=1,
             transform="{translate {0 %g 0}}" % -h),
        fine_sphere(centre, radius),
    ]
    depth = render_plane(renders, "ray-check-depth", check_scene_nodes(width, height, objects), "Z")
    pixel = math.pi / height
    silhouette = silhouette_angle(centre, radius)
    ground, ball = [], []
    for y in range(height):
        for x in range(width):
            d = latlong_direction(x, y, width, height)
            z = depth[y * width + x]
            near_edge = abs(angle_to(d, centre) - silhouette) < 3.0 * pixel
            if near_edge:
                continue
            t = ray_sphere(d, centre, radius)
            if t is not None:
                ball.append(abs(1.0 / z - t) / t if z > 0.0 else 1.0)
                continue
            if d[1] < 0.0:
                t = h / abs(d[1])
                if t < 50.0:
                    ground.append(abs(1.0 / z - t) / t if z > 0.0 else 1.0)
    report("depth: ground pixels compared", len(ground), "> 100000", len(ground) > 100000)
    report("depth: sphere pixels compared", len(ball), "> 1000", len(ball) > 1000)
    if ground:
        report("depth: ground plane largest relative error of 1/Z", max(ground), "<= 1e-4", max(ground) <= 1e-4)
    if ball:
        report("depth: sphere largest relative error of 1/Z", max(ball), "<= 0.002", max(ball) <= 0.002)


FACES = [  # the spherical transform's face inputs in order, as turns of the camera
    ("+X", "{0 -90 0}"),
    ("-X", "{0 90 0}"),
    ("+Y", "{90 0 0}"),
    ("-Y", "{-90 0 0}"),
    ("+Z", "{0 180 0}"),
    ("-Z", "{0 0 0}"),
]
FACE_SIZE = 768


def clamped_rgb(pic):
    return [[min(1.0, max(0.0, v)) for v in pic.plane(c)] for c in ("R", "G", "B")]


def psnr(a, b):
    total = 0.0
    count = 0
    for pa, pb in zip(a, b):
        total += sum((x - y) * (x - y) for x, y in zip(pa, pb))
        count += len(pa)
    mse = total / count
    return float("inf") if mse == 0.0 else 10.0 * math.log10(1.0 / mse)


def demo_view(transform):
    with open(SCENE) as f:
        view = [n for n in json.load(f)["nodes"] if n["name"] == "View"][0]
    translate = view["knobs"]["transform"].strip()[1:-1]  # "translate {...}"
    return "{%s rotate %s}" % (translate, transform)


def check_cube_faces(renders, latlong_exr, samples):
    """Six 90-degree perspective views of the demo scene joined into a lat-long against the lat-long render."""
    names = []
    for face, turn in FACES:
        nodes = demo_nodes(FACE_SIZE, FACE_SIZE, projection_mode="perspective", stochastic_samples=samples)
        for n in nodes:
            if n["name"] == "View":
                n["knobs"]["focal_length"] = "12.288"
                n["knobs"]["horizontal_aperture"] = "24.576"
                n["knobs"]["transform"] = demo_view(turn)
        name = "ray-check-face%s" % face.replace("+", "pos").replace("-", "neg")
        renders.run(name, script(nodes + writers(RENDER, renders.out, name)))
        names.append(name)

    def joined(order, name):
        nodes = [node("Read", "Face%d" % i, file=renders.exr(names[k])) for i, k in enumerate(order)]
        nodes.append(node("S_SphericalTransform1_0", "Join", ["Face%d" % i for i in range(6)],
                          projTypeInput="Cubemap", packingTypeInput="Faces", projTypeOutput="Latlong",
                          formatMode="{To Width}", width=2048, resampleType="Cubic"))
        renders.run(name, script(nodes + writers("Join", renders.out, name)))
        return Picture(renders.exr(name))

    reference = clamped_rgb(Picture(latlong_exr))
    join = joined(range(6), "ray-check-cube-joined")
    value = psnr(reference, clamped_rgb(join))
    report("lat-long against the six joined cube faces: PSNR", value, ">= 30 dB", value >= 30.0, " dB")
    face_channels = Picture(renders.exr(names[0])).n
    report("the six joined cube faces: channels", join.n, "== %d" % face_channels, join.n == face_channels)
    swapped = psnr(reference, clamped_rgb(joined([0, 1, 3, 2, 4, 5], "ray-check-cube-swapped")))
    report("the same with +Y and -Y swapped: PSNR", swapped, "< 20 dB", swapped < 20.0, " dB")


def stereo_knobs(**extra):
    knobs = {"projection_mode": "spherical", "stereoScan": "true", "leftView": "left", "rightView": "right"}
    knobs.update(extra)
    return knobs


def centroid_column(pic):
    red = pic.plane("R")
    total = weighted = 0.0
    for y in range(pic.height):
        row = y * pic.width
        for x in range(pic.width):
            v = red[row + x]
            if v > 0.0:
                total += v
                weighted += v * x
    return weighted / total if total > 0.0 else float("nan")


def check_stereo(renders, samples):
    """A small bright sphere straight ahead at D = 2 in both eyes of the slit-scan stereo camera."""
    width, height, distance = 2048, 1024, 2.0
    half, separation = 0.0325, 0.065
    for convergence, expected, limit in ((100.0, None, 0.15), (distance, 0.0, 0.1)):
        tau = math.atan(separation / (2.0 * convergence))
        if expected is None:
            expected = 2.0 * (math.asin(half * math.cos(tau) / distance) - tau) * width / (2.0 * math.pi)
        objects = [
            node("Constant", "Bright", color="{1 1 1 1}", channels="rgba.red rgba.green rgba.blue rgba.alpha"),
            node("Sphere", "Ball", ["Bright"], radius=0.05, rows=32, columns=64,
                 transform="{translate {0 0 %g}}" % -distance),
        ]
        nodes = check_scene_nodes(width, height, objects, samples=samples,
                                  extra=stereo_knobs(convergenceDistance=convergence))
        name = "ray-check-stereo-convergence%g" % convergence
        renders.run(name, script(nodes + writers(RENDER, renders.out, name, stereo=True),
                                 views=("left", "right")))
        left = centroid_column(Picture(renders.exr(name, "left")))
        right = centroid_column(Picture(renders.exr(name, "right")))
        disparity = left - right
        report("stereo, convergence %g: left minus right column (%.3f px expected)" % (convergence, expected),
               disparity, "%.3f +- %g px" % (expected, limit), abs(disparity - expected) <= limit, " px")


def render_demo(renders, samples):
    """The demo scene as a perspective view with depth and all seven passes, and as a lat-long panorama
    and a stereo pair with depth and the surface passes (their colour keeps all its light)."""
    shots = [
        ("ray-demo-perspective", 1280, 720, dict(AOVS, projection_mode="perspective"), ("main",)),
        ("ray-demo-latlong", 2048, 1024, dict(SURFACE_AOVS, projection_mode="spherical"), ("main",)),
        ("ray-demo-stereo", 2048, 1024, dict(SURFACE_AOVS, **stereo_knobs()), ("left", "right")),
    ]
    for name, width, height, knobs, views in shots:
        channels = 5 + 3 * (len([k for k in knobs if k.startswith("AOV_")]))
        stereo = len(views) > 1
        # With the lighting passes on, red, green and blue keep only the light no pass takes, so the
        # view's PNG comes from a render with the surface passes only, which keeps all its light.
        lit_apart = any(k in knobs for k in AOVS if k not in SURFACE_AOVS)
        renders.run(name, script(demo_nodes(width, height, stochastic_samples=samples, **knobs) +
                                 writers(RENDER, renders.out, name, stereo, png=not lit_apart), views=views))
        if lit_apart:
            lit = dict((k, v) for k, v in knobs.items() if k not in AOVS or k in SURFACE_AOVS)
            renders.run(name + "-lit", script(demo_nodes(width, height, stochastic_samples=samples, **lit) +
                                              writers(RENDER, renders.out, name, stereo, exr=False), views=views))
        for view in views:
            pic = Picture(renders.exr(name, view if stereo else None))
            label = "%s%s: %d x %d, channels" % (name, " " + view if stereo else "", pic.width, pic.height)
            report(label, pic.n, "== %d" % channels, pic.n == channels and (pic.width, pic.height) == (width, height))


def leak_count(pic):
    """Pixels deeper than all four neighbours by 2 %, or empty where all four are hit."""
    alpha, z = pic.plane("A"), pic.plane("Z")
    w, h = pic.width, pic.height
    leaks = inside = 0
    for y in range(1, h - 1):
        for x in range(1, w - 1):
            i = y * w + x
            around = (i - 1, i + 1, i - w, i + w)
            if min(alpha[j] for j in around) < 1.0 or min(z[j] for j in around) <= 0.0:
                continue
            inside += 1
            deepest = max(1.0 / z[j] for j in around)
            if alpha[i] < 1.0 or z[i] <= 0.0 or 1.0 / z[i] > 1.02 * deepest:
                leaks += 1
    return leaks, inside


def check_leaks(renders):
    width, height = 640, 480
    lamp = node("PointLight", "Lamp", intensity=20, falloff_type="Quadratic", transform="{translate {2 3 2}}")
    scenes = {
        "sphere 16 x 32": [white_diffuse(), node("Sphere", "Ball", ["White"], radius=1, rows=16, columns=32,
                                                  transform="{translate {0 0 -3.5} rotate {17 33 0}}")],
        "quads seen edge-on": [
            white_diffuse(),
            node("Plane", "Grid", ["White"], width=10, depth=10, rows=40, columns=40,
                 transform="{translate {0 -0.2 -5} rotate {3 20 0}}"),
            node("Plane", "Floor", ["White"], width=400, depth=400, transform="{translate {0 -8 0}}"),
        ],
    }
    for what, objects in scenes.items():
        for label, epsilon in (("0", "0"), ("the default", None), ("0.001", "0.001")):
            nodes = [node("Constant", "Background", color="{0 0 0 0}",
                          channels="rgba.red rgba.green rgba.blue rgba.alpha", format="{%d %d 1}" % (width, height))]
            nodes += objects + [lamp]
            nodes.append(node("Scene", "World", [n["name"] for n in objects if n["class"] != "Diffuse"] + ["Lamp"]))
            nodes.append(node("Camera", "View", transform="{translate {0 0 0}}"))
            knobs = {} if epsilon is None else {"triangle_intersection_epsilon": epsilon}
            nodes.append(node("S_ZirIvozov1_0", RENDER, ["Background", "World", "View"], **knobs))
            name = "ray-check-leaks-%s-%s" % (what.split()[0], label.split()[-1])
            renders.run(name, script(nodes + writers(RENDER, renders.out, name, png=False)))
            leaks, inside = leak_count(Picture(renders.exr(name)))
            report("leaks: %s, epsilon %s: pixels compared" % (what, label), inside, "> 10000", inside > 10000)
            report("leaks: %s, epsilon %s: rays between triangles" % (what, label), leaks, "== 0", leaks == 0)


def main(argv):
    args = argv[1:]
    ambrel_path, out, samples = "build/bin/ambrel", "demo-output", 16
    if "--ambrel" in args:
        i = args.index("--ambrel")
        ambrel_path = args[i + 1]
        del args[i:i + 2]
    if "--out" in args:
        i = args.index("--out")
        out = args[i + 1]
        del args[i:i + 2]
    if "--samples" in args:
        i = args.index("--samples")
        samples = int(args[i + 1])
        del args[i:i + 2]
    if args:
        print(__doc__)
        return 2
    os.makedirs(out, exist_ok=True)
    renders = Renders(ambrel_path, out)
    start = time.time()
    render_demo(renders, samples)
    check_diffuse_sphere(renders)
    check_depth(renders)
    check_cube_faces(renders, renders.exr("ray-demo-latlong"), samples)
    check_stereo(renders, samples)
    check_leaks(renders)
    print("rendering %.1f s, all %.1f s" % (renders.seconds, time.time() - start))
    if FAILURES:
        print("FAILED: " + ", ".join(FAILURES))
        return 1
    print("every figure within its limit")
    return 0


sys.exit(main(sys.argv))
