// Test fixtures: the operator registered in the test binary, a generated
// stereo source (a smooth texture; the right view moved to the right by
// `shift` pixels, with or without alpha) and helpers to render planes.
#pragma once

#include <DisparityGenerator/DisparityGeneratorPlugin.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>
#include <TestSupport/PictureSource.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include "Base/qnAngles.h"

namespace DisparityTestGraph {

namespace NI = Norv::Image;
using Quennel::Research::DisparityGeneratorPlugin;

// Grey value of the texture at (x, y): a sum of plane waves of 12 to 48 px,
// whole periods across `width` so that a lat-long image of it has no seam.
inline float texture(double x, double y, int width)
{
    struct Wave {
        double kx, ky, phase, a;
    };
    static const std::vector<Wave> waves = [] {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> angle(0.0, 2.0 * Quennel::Base::kPi), period(12.0, 48.0), amp(0.5, 1.0);
        std::vector<Wave> w;
        for (int i = 0; i < 24; ++i) {
            const double a = angle(rng), p = period(rng);
            w.push_back({std::cos(a) / p, std::sin(a) * 2 * Quennel::Base::kPi / p, angle(rng), amp(rng)});
        }
        return w;
    }();
    double v = 0;
    for (const Wave& w : waves) {
        const double cycles = std::round(w.kx * width);
        v += w.a * std::sin(2 * Quennel::Base::kPi * cycles * x / width + w.ky * y + w.phase);
    }
    return static_cast<float>(0.5 + v / 16);
}

// View 2 and above show the texture moved right by `shift` pixels.
class StereoSource : public TessimTest::PictureSource {
public:
    explicit StereoSource(NI::Node* n) : PictureSource(n) {}
    const char* Class() const override { return "DgStereoSource"; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Int_knob(f, &width_, "width");
        NI::Int_knob(f, &height_, "height");
        NI::Float_knob(f, &shift_, "shift");
        NI::Bool_knob(f, &alpha_, "alpha");
        NI::Float_knob(f, &alphaValue_, "alphaValue");
        NI::Float_knob(f, &spotValue_, "spotValue");
        NI::Bool_knob(f, &spotNaN_, "spotNaN");
        NI::Int_knob(f, &spotView_, "spotView");
        NI::Bool_knob(f, &spotInAlpha_, "spotInAlpha");
    }
    void _validate(bool) override
    {
        NI::ChannelSet c{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue};
        if (alpha_)
            c += NI::Chan_Alpha;
        setPicture(width_, height_, c);
    }
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        const double s = outputContext().view() >= 2 ? shift_ : 0.0;
        const float* grey = picture(s).data() + static_cast<size_t>(y) * width_;
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = c == NI::Chan_Alpha ? alphaValue_ : grey[i];
            // One pixel of another value (a NaN with spotNaN) at (10, 20), in view spotView only.
            const bool spot = spotView_ == outputContext().view() && y == 20 && x <= 10 && 10 < r &&
                              (c == NI::Chan_Alpha) == spotInAlpha_;
            if (spot)
                out[10] = spotNaN_ ? std::numeric_limits<float>::quiet_NaN() : spotValue_;
        }
    }

private:
    // The texture is made once per size and shift, not on every fetch: a render's time
    // is the operator's, not the waves'. Each shift keeps its own picture, as the two
    // views of one render ask for both in turn.
    const std::vector<float>& picture(double s)
    {
        std::lock_guard<std::mutex> lock(pictureMutex_);
        if (pictureWidth_ != width_ || pictureHeight_ != height_) {
            pictures_.clear();
            pictureWidth_ = width_;
            pictureHeight_ = height_;
        }
        for (const auto& kept : pictures_)
            if (kept.first == s)
                return kept.second;
        std::vector<float> made(static_cast<size_t>(std::max(0, width_)) * std::max(0, height_), 0.f);
        for (int y = 0; y < height_; ++y)
            for (int i = 0; i < width_; ++i)
                made[static_cast<size_t>(y) * width_ + i] = texture(i - s, y, width_);
        pictures_.emplace_back(s, std::move(made));
        return pictures_.back().second;
    }

    std::mutex pictureMutex_;
    // A list: references to its pictures stay valid while others are added.
    std::list<std::pair<double, std::vector<float>>> pictures_;
    int pictureWidth_ = -1, pictureHeight_ = -1;
    int width_ = 256, height_ = 128;
    float shift_ = 0.f;
    bool alpha_ = false;
    float alphaValue_ = 1.f;
    float spotValue_ = 0.f;
    bool spotNaN_ = false;
    int spotView_ = 0; // 0: no spot
    bool spotInAlpha_ = false;
};

inline void registerClasses()
{
    static const NI::Description dg(Quennel::Research::disparityGeneratorClassName(),
                                    Quennel::Research::buildDisparityGenerator,
                                    Quennel::Research::disparityGeneratorBuildStamp());
    static const NI::Description alias(Quennel::Research::disparityGeneratorAlias(),
                                       Quennel::Research::buildDisparityGenerator,
                                       Quennel::Research::disparityGeneratorBuildStamp());
    static const NI::Description source("DgStereoSource", [](NI::Node* n) -> NI::Op* { return new StereoSource(n); });
    Ambrel::registerBuiltinNodes();
}

using Knobs = std::vector<std::pair<std::string, std::string>>;

struct Graph {
    std::unique_ptr<Ambrel::Graph> graph;

    // Source "Src" (its knobs), optional mask source "Matte", and "DG".
    Graph(const Knobs& dgKnobs, const Knobs& sourceKnobs = {}, bool withMatte = false,
          std::vector<std::string> views = {"left", "right"}, const Knobs& matteKnobs = {{"alpha", "true"}})
    {
        registerClasses();
        Ambrel::Script s;
        s.path = "disparity.json";
        s.views = std::move(views);
        s.nodes.push_back({"DgStereoSource", "Src", {}, sourceKnobs});
        std::vector<std::string> inputs{"Src"};
        if (withMatte) {
            s.nodes.push_back({"DgStereoSource", "Matte", {}, matteKnobs});
            inputs.push_back("Matte");
        }
        s.nodes.push_back({"S_DisparityGenerator1_0", "DG", inputs, dgKnobs});
        graph = Ambrel::Graph::fromScript(s);
    }

    NI::Node& node() const { return *graph->find("DG"); }

    DisparityGeneratorPlugin& op(int view = 1) const
    {
        auto* o = dynamic_cast<DisparityGeneratorPlugin*>(node().op(NI::OutputContext(1, view)));
        o->validate(true);
        return *o;
    }

    // A planar plane of the channels over the operator's box.
    NI::ImagePlane render(const NI::ChannelSet& channels) const
    {
        DisparityGeneratorPlugin& o = op();
        NI::ImagePlane plane(o.info().box(), false, channels);
        o.fetchPlane(plane);
        return plane;
    }
};

// Mean |value - expected| of a plane component, `margin` px from the borders.
inline double meanError(const NI::ImagePlane& p, int component, double expected, int margin = 10)
{
    const NI::Box b = p.bounds();
    double sum = 0;
    long n = 0;
    for (int y = b.y() + margin; y < b.t() - margin; ++y)
        for (int x = b.x() + margin; x < b.r() - margin; ++x, ++n)
            sum += std::fabs(p.at(x, y, component) - expected);
    return n ? sum / static_cast<double>(n) : 1e9;
}

inline double maxAbs(const NI::ImagePlane& p, int component)
{
    const NI::Box b = p.bounds();
    double m = 0;
    for (int y = b.y(); y < b.t(); ++y)
        for (int x = b.x(); x < b.r(); ++x)
            m = std::max(m, static_cast<double>(std::fabs(p.at(x, y, component))));
    return m;
}

} // namespace DisparityTestGraph
