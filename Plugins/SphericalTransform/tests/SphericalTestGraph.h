// Test fixtures: the operator registered in the test binary, a source of a
// smooth lat-long pattern (colour = 0.5 + 0.5 * direction), constants, and
// helpers to validate and read pixels.
#pragma once

#include <SphericalTransform/SphericalTransformPlugin.h>

#include <MouseRotate/LatLongRotation.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>
#include <TestSupport/PictureSource.h>

#include <array>
#include <iterator>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace SphericalTestGraph {

namespace NI = Norv::Image;
using Quennel::Research::SphericalTransformPlugin;

// Direction of cube face f (+X, -X, +Y, -Y, +Z, -Z) at face coordinates
// (u, v) in [-1, 1], u right and v up.
inline NI::Vector3 cubeFaceDirection(int face, float u, float v)
{
    switch (face) {
    case 0:
        return {1.f, v, u};
    case 1:
        return {-1.f, v, -u};
    case 2:
        return {u, 1.f, v};
    case 3:
        return {u, -1.f, -v};
    case 4:
        return {-u, v, 1.f};
    default:
        return {u, v, -1.f};
    }
}

// Lat-long pattern of a direction.
inline std::array<float, 3> patternOf(const NI::Vector3& d)
{
    const NI::Vector3 n = d.normalized();
    return {0.5f + 0.5f * n.x, 0.5f + 0.5f * n.y, 0.5f + 0.5f * n.z};
}

// The first n of red, green, blue, alpha, depth and the left disparities.
inline NI::ChannelSet firstChannels(int n)
{
    static const NI::Channel order[] = {NI::Chan_Red, NI::Chan_Green,       NI::Chan_Blue,       NI::Chan_Alpha,
                                        NI::Chan_Z,   NI::Chan_DisparityLX, NI::Chan_DisparityLY};
    NI::ChannelSet set;
    for (int i = 0; i < n && i < int(std::size(order)); ++i)
        set += order[i];
    return set;
}

// How much of red, green or blue a channel past alpha carries: depth is 1.25
// red, the left disparities 1.5 green and 1.75 blue.
inline float extraScale(NI::Channel c) { return 1.f + 0.25f * float(c - NI::Chan_Alpha); }
inline int extraSource(NI::Channel c) { return (c - NI::Chan_Z) % 3; }

// width x height of `channels` channels (firstChannels); with value >= 0 a
// constant, else the lat-long pattern in red, green and blue. Alpha is 1.
class PatternIop : public TessimTest::PictureSource {
public:
    explicit PatternIop(NI::Node* n) : PictureSource(n) {}
    const char* Class() const override { return "StPattern"; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Int_knob(f, &width_, "width");
        NI::Int_knob(f, &height_, "height");
        NI::Float_knob(f, &value_, "value");
        NI::Int_knob(f, &channels_, "channels");
    }
    void _validate(bool) override { setPicture(width_, height_, firstChannels(channels_)); }
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            const int component = c >= NI::Chan_Z ? extraSource(c) : c - NI::Chan_Red;
            const float scale = c >= NI::Chan_Z ? extraScale(c) : 1.f;
            for (int i = x; i < r; ++i) {
                if (value_ >= 0 || c == NI::Chan_Alpha) {
                    out[i] = c == NI::Chan_Alpha ? 1.f : value_ * scale;
                    continue;
                }
                const NI::Vector3 d =
                    Quennel::Research::latLongPixelToDirection({float(i), float(y)}, float(width_), float(height_));
                out[i] = patternOf(d)[component] * scale;
            }
        }
    }

private:
    int width_ = 64, height_ = 32;
    float value_ = -1.f;
    int channels_ = 4;
};

inline void registerClasses()
{
    static const NI::Description st(Quennel::Research::sphericalTransformClassName(),
                                    Quennel::Research::buildSphericalTransform,
                                    Quennel::Research::sphericalTransformBuildStamp());
    static const NI::Description alias(Quennel::Research::sphericalTransformAlias(),
                                       Quennel::Research::buildSphericalTransform,
                                       Quennel::Research::sphericalTransformBuildStamp());
    static const NI::Description pattern("StPattern", [](NI::Node* n) -> NI::Op* { return new PatternIop(n); });
}

struct Graph {
    std::vector<std::unique_ptr<NI::Node>> sources;
    std::unique_ptr<NI::Node> node;

    // One pattern source (width x height) into a new transform node.
    static Graph latLong(int width, int height)
    {
        Graph g;
        g.node = std::make_unique<NI::Node>(Quennel::Research::sphericalTransformClassName(), "ST");
        g.addSource(0, width, height);
        return g;
    }

    Graph()
    {
        registerClasses();
        NI::OutputContext::setViews({"main"});
    }

    NI::Node* addSource(int input, int width, int height, float value = -1.f)
    {
        registerClasses();
        sources.push_back(std::make_unique<NI::Node>("StPattern", ("P" + std::to_string(sources.size())).c_str()));
        NI::Node* s = sources.back().get();
        s->loadKnob("width", std::to_string(width).c_str());
        s->loadKnob("height", std::to_string(height).c_str());
        s->loadKnob("value", std::to_string(value).c_str());
        if (node)
            node->setInput(input, s);
        return s;
    }

    void set(const char* knob, const std::string& text)
    {
        std::string error;
        node->loadKnob(knob, text.c_str(), &error);
    }

    SphericalTransformPlugin& op(const NI::OutputContext& ctx = NI::OutputContext())
    {
        auto* o = dynamic_cast<SphericalTransformPlugin*>(node->op(ctx));
        o->validate(true);
        return *o;
    }

    // The whole output box, planar RGBA.
    NI::ImagePlane render(const NI::OutputContext& ctx = NI::OutputContext())
    {
        return render(NI::ChannelSet{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue, NI::Chan_Alpha}, ctx);
    }
    NI::ImagePlane render(const NI::ChannelSet& channels, const NI::OutputContext& ctx = NI::OutputContext())
    {
        SphericalTransformPlugin& o = op(ctx);
        NI::ImagePlane plane(o.info().box(), false, channels);
        o.fetchPlane(plane);
        return plane;
    }
};

inline std::array<float, 3> rgbAt(const NI::ImagePlane& p, int x, int y)
{
    return {p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)};
}

inline float maxDifference(const std::array<float, 3>& a, const std::array<float, 3>& b)
{
    float m = 0;
    for (int i = 0; i < 3; ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

} // namespace SphericalTestGraph
