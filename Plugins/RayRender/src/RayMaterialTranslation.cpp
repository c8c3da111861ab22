// Host material graphs as chains of ray shaders.
#include <RayRender/RayCoordinateShaders.h>
#include <RayRender/RayMaterialTranslation.h>
#include <RayRender/RayRender.h>

#include <Norv/Image/AxisOp.h>
#include <Norv/Image/Knob.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace Ambrel {
namespace Ray {

using Norv::Image::Iop;
using Norv::Image::Knob;
using Norv::Image::Op;
using Norv::Image::OutputContext;
using Quennel::Ray::ref_ptr;

double knobValue(const Knob* knob, int component, const OutputContext& context)
{
    // A knob the node lacks reads as 0; for a channel knob that makes readColorChannels drop the
    // component.
    return knob ? knob->get_value_at(context, component) : 0.0;
}

// Reads n values with their target channels and packs the pairs in use to the front, `kept` of
// them. Channel 0 drops a component, and channel 4 moves its value to `alpha` instead. Pairs stay
// together but their order can change: channels 4, 1, 2, 3 become 3, 1, 2 with `kept` 3 and the
// first value as alpha.
ColorChannels readColorChannels(const Knob* channelKnob, const Knob* colorKnob, int n, const OutputContext& context)
{
    ColorChannels r;
    for (int i = 0; i < n; ++i) {
        r.values[i] = static_cast<float>(knobValue(colorKnob, i, context));
        r.channels[i] = static_cast<int>(knobValue(channelKnob, i, context));
    }
    int i = 0, j = n - 1;
    // Entries from i to j are still unseen. A kept one advances i; a dropped one swaps with j, so
    // i then holds an unseen entry and must not advance. Each step settles one entry, hence
    // exactly n steps.
    for (int step = 0; step < n; ++step) {
        const int c = r.channels[i];
        bool dropped = false;
        if (c == 4) {
            r.alpha = r.values[i];
            dropped = true;
        } else if (c == 0) {
            dropped = true;
        } else {
            ++i;
        }
        // i reaches n - 1 only on the last step with nothing dropped before, and then no entry is
        // left to swap with.
        if (dropped && i != n - 1) {
            std::swap(r.channels[i], r.channels[j]);
            std::swap(r.values[i], r.values[j]);
            --j;
        }
    }
    r.kept = i;
    return r;
}

namespace {

// State shared by one walk over a material graph. translate builds a node's input chain through
// `in` and wraps it in the node's own shader, so the returned shader is the head of the chain and
// the deepest input its tail.
struct Walk {
    RayRender& op;
    bool lightsPresent;
    const OutputContext& context;

    double value(Op* node, const char* name, int component = 0) const
    {
        return knobValue(node->knob(name), component, context);
    }
    float f(Op* node, const char* name, int component = 0) const
    {
        return static_cast<float>(value(node, name, component));
    }
    int i(Op* node, const char* name, int component = 0) const
    {
        return static_cast<int>(value(node, name, component));
    }
    Vec3f colour(Op* node, const char* name) const
    {
        return Vec3f(f(node, name, 0), f(node, name, 1), f(node, name, 2));
    }
    ColorChannels read(Op* node, const char* colourName, const char* channelsName, int n) const
    {
        return readColorChannels(node->knob(channelsName), node->knob(colourName), n, context);
    }
    const ChannelMap* map(const ColorChannels& c) { return op.channelMapFor(c.channels, c.kept); }
    // A texture the rows will sample: its pixels are read now, on this thread.
    Iop* image(Op* node) const
    {
        // A missing node or one that is not an image gives null, which the shaders receive as
        // their texture argument.
        Iop* iop = dynamic_cast<Iop*>(node);
        if (iop)
            op.textures().find(iop);
        return iop;
    }
    // An unconnected input reaches translate as null and becomes solid black, so the chain still
    // has an end.
    ref_ptr<RayMaterial> in(Op* node, int index, uint32_t depth) { return translate(node->input(index), depth); }
    ref_ptr<RayMaterial> translate(Op* node, uint32_t depth);
    ref_ptr<RayMaterial> projection(Op* node, uint32_t depth);
};

ref_ptr<RayMaterial> black() { return new RayShaderSolidColor(Vec3f(0, 0, 0), nullptr, 1.0f); }
// Marks a projection whose camera input is missing or whose projection mode is neither 0 nor 3.
ref_ptr<RayMaterial> magenta() { return new RayShaderSolidColor(Vec3f(1, 0, 1), nullptr, 1.0f); }

Quennel::Ray::Matrix44f rowMajor(const float* m)
{
    Quennel::Ray::Matrix44f M;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            M.m[r][c] = m[4 * c + r];
    return M;
}

ref_ptr<RayMaterial> Walk::projection(Op* node, uint32_t depth)
{
    auto* camera = dynamic_cast<Norv::Image::CameraOp*>(node->input(1));
    if (!camera)
        return magenta();
    // Its matrices are only current once it is validated.
    camera->validate(true);
    const int mode = camera->projection_mode();
    if (mode == 3)
        return new RayShaderProject3dSpherical(rowMajor(camera->imatrix().array()), in(node, 0, depth).get());
    if (mode != 0)
        return magenta();
    using Quennel::Ray::Matrix44f;
    const Matrix44f worldToCamera = rowMajor(camera->imatrix().array());
    const float* world = camera->matrix().array();
    const Vec3f projector(world[12], world[13], world[14]);
    const double* wt = camera->win_translate();
    const double* ws = camera->win_scale();
    // For column vectors the factors act from right to left: the roll is undone first, then the
    // window scale, then the window offset is added.
    const Matrix44f window =
        Matrix44f::translation(Vec3f(static_cast<float>(wt[0]), static_cast<float>(wt[1]), 0.0f)) *
        Matrix44f::scaling(Vec3f(static_cast<float>(1.0 / ws[0]), static_cast<float>(1.0 / ws[1]), 1.0f)) *
        Matrix44f::rotationZ(static_cast<float>(-(camera->win_roll() * M_PI / 180.0)));
    // t is half the aperture over the focal length, the tangent of half the horizontal view angle:
    // aperture 24 and focal length 48 give 0.25.
    const float t =
        std::tan(std::atan(static_cast<float>(0.5 * camera->horizontal_aperture() / camera->focal_length())));
    // Width over height of the projected picture, about 1.78 for 1920 by 1080 with square pixels.
    // It stays 1 when input 0 is no image or has no height, which keeps the divisions by `a` below
    // defined.
    float a = 1.0f;
    if (auto* picture = dynamic_cast<Iop*>(node->input(0))) {
        // The picture is validated before its format is read, as the camera is above.
        picture->validate(true);
        const Norv::Image::Format& fmt = picture->format();
        if (fmt.height() > 0)
            a = static_cast<float>(fmt.width() * fmt.pixel_aspect() / fmt.height());
    }
    // With a = 1 and t = 0.25 this is 2, the focal length in units of the full aperture.
    const float k = a / (2.0f * t);
    auto w = [&window](int r, int c) { return window.m[r][c]; };
    const Vec3f axisU(w(0, 0) / a, w(1, 0) / a, w(2, 0) / a);
    const Vec3f axisV(w(0, 1), w(1, 1), w(2, 1));
    const Vec3f axisW(w(0, 2), w(1, 2), w(2, 2));
    const Vec3f origin = axisW * -k + Vec3f(w(0, 3), w(1, 3), w(2, 3)) * (0.5f * a);
    return new RayShaderProject3dPerspective(worldToCamera, axisU, axisV, axisW, origin, projector,
                                             value(node, "crop") > 0 ? 1 : 0, static_cast<float>(camera->Near()),
                                             static_cast<float>(camera->Far()), i(node, "project_on"),
                                             in(node, 0, depth).get());
}

ref_ptr<RayMaterial> Walk::translate(Op* node, uint32_t depth)
{
    if (!node)
        return black();
    const char* name = node->Class();
    auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    // `depth` counts the shaders above a node. Projections and UV tiles pass it on unchanged, so a
    // picture under them still counts as the top surface in the test for texture lighting at the
    // end; other shaders pass `below`.
    const uint32_t below = depth + 1;
    if (is("Black"))
        return black();
    if (is("Constant")) {
        const ColorChannels c = read(node, "color", "channels", 4);
        if (c.kept <= 3)
            return new RayShaderSolidColor(Vec3f(c.values[0], c.values[1], c.values[2]), map(c), c.alpha);
        // One shader carries three values, so four kept channels need two: this one writes the
        // first three, and the one wrapped around it writes the fourth through its own map of one
        // channel.
        ref_ptr<RayMaterial> first = new RayShaderSolidColor(Vec3f(c.values[0], c.values[1], c.values[2]),
                                                             op.channelMapFor(c.channels, 3), c.alpha);
        return new RayShaderSolidColor(Vec3f(c.values[3], 0, 0), first.get(), op.channelMapFor(c.channels + 3, 1));
    }
    if (is("Project3D2") || is("Project3D"))
        return projection(node, depth);
    if (is("Diffuse")) {
        const ColorChannels c = read(node, "white", "channels", 3);
        return new RayShaderDiffuse(Vec3f(c.values[0], c.values[1], c.values[2]), map(c), in(node, 0, below).get(),
                                    image(node->input(1)));
    }
    // The two shininess images sit in neighbouring inputs, starting at `specularInput`: 1 and 2
    // for Specular, 3 and 4 for the combined materials.
    auto specular = [&](const Vec3f& colour, const ChannelMap* m, int specularInput, RayMaterial* next) {
        return new RayShaderSpecular(f(node, "min_shininess"), f(node, "max_shininess"), i(node, "shininess_channel"),
                                     image(node->input(specularInput)), image(node->input(specularInput + 1)), colour,
                                     m, next);
    };
    if (is("Specular")) {
        const ColorChannels c = read(node, "white", "channels", 3);
        return specular(Vec3f(c.values[0], c.values[1], c.values[2]), map(c), 1, in(node, 0, below).get());
    }
    if (is("BasicMaterial") || is("Phong")) {
        const bool phong = is("Phong");
        const ColorChannels c = read(node, phong ? "color" : "diffuse", "channels", 3);
        const ChannelMap* m = map(c);
        Vec3f diffuse(c.values[0], c.values[1], c.values[2]);
        if (phong) {
            const Vec3f d = colour(node, "diffuse");
            diffuse = Vec3f(d.x * diffuse.x, d.y * diffuse.y, d.z * diffuse.z);
        }
        // Built from the inside out: the input chain, then specular, then emission, with diffuse
        // as the head. The three layers share one channel map, and inputs 1 and 2 hold the diffuse
        // and emission images.
        ref_ptr<RayMaterial> rest = in(node, 0, below);
        ref_ptr<RayMaterial> shine = specular(colour(node, "specular"), m, 3, rest.get());
        ref_ptr<RayMaterial> emission =
            new RayShaderEmission(colour(node, "emission"), m, shine.get(), image(node->input(2)));
        return new RayShaderDiffuse(diffuse, m, emission.get(), image(node->input(1)));
    }
    if (is("MergeMat")) {
        // Input 1 becomes the first operand and input 0 the second; swapping them would change any
        // operation that depends on order.
        ref_ptr<RayMaterial> first = in(node, 1, below);
        ref_ptr<RayMaterial> second = in(node, 0, below);
        return new RayShaderMerge(first.get(), second.get(), i(node, "operation"));
    }
    if (is("Reflection")) {
        // Tells the renderer during translation that the scene holds a reflection, even when its
        // reflection value is 0.
        op.noteMirror();
        return new RayShaderReflection(colour(node, "reflection_color") * f(node, "reflection_value"),
                                       in(node, 0, below).get());
    }
    if (is("Refraction"))
        return new RayShaderRefraction(f(node, "refraction_index"), f(node, "refraction_value"),
                                       in(node, 0, below).get());
    if (is("AmbientOcclusion"))
        return new RayShaderAmbientOcclusion(i(node, "samples"), in(node, 0, below).get(), f(node, "spread"),
                                             f(node, "falloff"), f(node, "near"), f(node, "far"));
    if (is("Emission")) {
        const ColorChannels c = read(node, "emission", "channels", 3);
        return new RayShaderEmission(Vec3f(c.values[0], c.values[1], c.values[2]), map(c), in(node, 0, below).get(),
                                     image(node->input(1)));
    }
    if (is("FillMat")) {
        const ColorChannels c = read(node, "color", "channels", 4);
        ref_ptr<RayMaterial> rest = in(node, 0, below);
        if (c.kept <= 3)
            return new RayShaderFill(Vec3f(c.values[0], c.values[1], c.values[2]), map(c), c.alpha, rest.get());
        // The same split as for Constant, but the fourth channel's fill goes innermost, directly
        // over the input chain, and the solid colour for the first three wraps it.
        ref_ptr<RayMaterial> fill =
            new RayShaderFill(Vec3f(c.values[3], 0, 0), op.channelMapFor(c.channels + 3, 1), c.alpha, rest.get());
        return new RayShaderSolidColor(Vec3f(c.values[0], c.values[1], c.values[2]), fill.get(),
                                       op.channelMapFor(c.channels, 3));
    }
    if (is("BlendMat"))
        return new RayShaderBlend(i(node, "surfaceblend"), in(node, 0, below).get());
    if (is("UVTile2")) {
        Vec2f tile;
        if (value(node, "udim_enable") != 0.0) {
            // Clamped before it becomes an integer: a huge or NaN value has no integer.
            const double udim = value(node, "udim");
            // Tiles are numbered from 1001 in rows of ten: 1025 gives u = 24, so column 4 and row
            // 2. NaN and anything below 1001 fall back to 1001, tile (0, 0).
            const int u = static_cast<int>(!(udim >= 1001.0) ? 1001.0 : std::min(udim, 1999.0)) - 1001;
            tile = Vec2f(static_cast<float>(u % 10), static_cast<float>(u / 10));
        } else {
            tile = Vec2f(std::max(f(node, "tile_u"), 0.0f), std::max(f(node, "tile_v"), 0.0f));
        }
        return new RayShaderUVTile(i(node, "wrap_u"), i(node, "wrap_v"),
                                   Vec2f(f(node, "translate", 0), f(node, "translate", 1)),
                                   Vec2f(f(node, "scale", 0), f(node, "scale", 1)), tile, in(node, 0, depth).get());
    }
    if (is("Wireframe"))
        return new RayShaderWireframe(i(node, "operation"), colour(node, "line_color"), f(node, "line_width"),
                                      in(node, 0, below).get());
    // Only the material in input 0 is carried on; the displacement itself has no effect on this
    // chain.
    if (is("Displacement"))
        return new RayShaderNoOP(in(node, 0, below).get());
    // Any class not matched above is tried as a picture, so an unknown node that is no image ends
    // as black.
    Iop* picture = image(node);
    if (!picture)
        return black();
    // A picture placed directly on an object is lit when the scene has lights; deeper in a chain
    // it only supplies colour to the shaders above it.
    if (depth == 0 && lightsPresent)
        return new RayShaderTextureLighting(picture);
    return new RayShaderTexture(picture);
}

} // namespace

ref_ptr<RayMaterial> translateMaterial(Op* node, bool lightsPresent, uint32_t depth, RayRender& op)
{
    // The walk keeps references to the renderer and its context, so it must not outlive this call.
    Walk walk{op, lightsPresent, op.outputContext()};
    return walk.translate(node, depth);
}

} // namespace Ray
} // namespace Ambrel
