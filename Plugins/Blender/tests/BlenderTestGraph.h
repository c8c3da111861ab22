// Test fixtures: the operator registered in the test binary, a source whose
// views each carry one flat colour with its own alpha (and may lack blue or
// alpha), and a graph Source -> optional rig metadata -> Blend.
#pragma once

#include <unistd.h>
#include <Blender/Blender.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Application.h>
#include <TestSupport/PictureSource.h>
#include <TestSupport/ScratchDir.h>
#include <Norv/Image/Description.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BlenderTestGraph {

namespace NI = Norv::Image;
using Quennel::Research::Blender;

// View v: red 0.1 v, green 0.2, blue 0.05 v + 0.3; alpha 1 over the columns
// [8 (v - 1), 8 (v - 1) + 16) wrapping round the width, else 0.25. The view
// named in `noBlue` has no blue, the one in `noAlpha` no alpha, the one in
// `wide` is twice as wide.
class ViewSource : public TessimTest::PictureSource {
public:
    explicit ViewSource(NI::Node* n) : PictureSource(n) {}
    const char* Class() const override { return "BlViewSource"; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Int_knob(f, &width_, "width");
        NI::Int_knob(f, &height_, "height");
        NI::String_knob(f, &noBlue_, "noBlue");
        NI::String_knob(f, &noAlpha_, "noAlpha");
        NI::String_knob(f, &wide_, "wide");
    }
    void _validate(bool) override
    {
        const std::string view = NI::OutputContext::viewname(outputContext().view());
        const int w = view == wide_ ? 2 * width_ : width_;
        NI::ChannelSet c{NI::Chan_Red, NI::Chan_Green};
        if (view != noBlue_)
            c += NI::Chan_Blue;
        if (view != noAlpha_)
            c += NI::Chan_Alpha;
        setPicture(w, height_, c);
    }
    void engine(int, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        const int v = outputContext().view();
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = value(v, i, c, width_);
        }
    }
    static float value(int v, int x, NI::Channel c, int width)
    {
        switch (c) {
        case NI::Chan_Red:
            return 0.1f * v;
        case NI::Chan_Green:
            return 0.2f;
        case NI::Chan_Blue:
            return 0.05f * v + 0.3f;
        case NI::Chan_Alpha:
            return ((x - 8 * (v - 1)) % width + width) % width < 16 ? 1.f : 0.25f;
        default:
            return 0.f;
        }
    }

private:
    int width_ = 32, height_ = 8;
    std::string noBlue_, noAlpha_, wide_;
};

inline void registerClasses()
{
    using namespace Quennel::Research;
    static const NI::Description blender(blenderClassName(), buildBlender, blenderBuildStamp());
    static const NI::Description alias(blenderAlias(), buildBlender, blenderBuildStamp());
    static const NI::Description source("BlViewSource", [](NI::Node* n) -> NI::Op* { return new ViewSource(n); });
    Ambrel::registerBuiltinNodes();
}

using Knobs = std::vector<std::pair<std::string, std::string>>;

struct Graph {
    std::unique_ptr<Ambrel::Graph> graph;

    // Script views, the blender's knobs, the source's knobs and, when not
    // empty, rig metadata text between the source and the blender.
    Graph(const std::vector<std::string>& views, const Knobs& blendKnobs, const Knobs& sourceKnobs = {},
          const std::string& metadata = "", const std::string& blenderClass = "S_Blender1_0")
    {
        registerClasses();
        Ambrel::Script script;
        script.path = "blend.json";
        script.views = views;
        script.nodes.push_back({"BlViewSource", "Src", {}, sourceKnobs});
        std::string upstream = "Src";
        if (!metadata.empty()) {
            script.nodes.push_back({"ModifyMetaData", "Rig", {"Src"}, {{"metadata", metadata}}});
            upstream = "Rig";
        }
        script.nodes.push_back({blenderClass, "Blend", {upstream}, blendKnobs});
        graph = Ambrel::Graph::fromScript(script);
    }
    NI::Node* node() const { return graph->find("Blend"); }
    static int view(const std::string& name) { return NI::OutputContext::lookup_view(name); }
    Blender& op(const std::string& viewName = "main") const
    {
        return *dynamic_cast<Blender*>(node()->op(NI::OutputContext(1, view(viewName))));
    }
    NI::Knob* knob(const char* name) const { return op().knob(name); }
    // Pre-validation, then validation, as the host does.
    Blender& prepared(const std::string& viewName = "main") const
    {
        Blender& b = op(viewName);
        b.doPreValidate(nullptr, nullptr);
        Blender& again = op(viewName);
        again.validate(true);
        return again;
    }
    // The op's RGBA plane over its format.
    static NI::ImagePlane render(Blender& b)
    {
        b.validate(true);
        NI::ImagePlane plane(NI::Box(0, 0, b.format().width(), b.format().height()), false, NI::Mask_RGBA);
        b.renderPlane(plane);
        return plane;
    }
};

// The host's disk cache in a folder of its own for the life of the object.
struct DiskCache {
    TessimTest::ScratchDir scratch;
    std::filesystem::path dir;
    explicit DiskCache(const std::string& name) : scratch("blender-cache-" + name), dir(scratch.path())
    {
        NI::Image_Cache::mainCache().setDirectory(dir.string());
        NI::Application::setGUIActive(true);
    }
    ~DiskCache()
    {
        NI::Image_Cache::mainCache().setDirectory("");
        NI::Application::setGUIActive(false);
    }
    bool empty() const { return std::filesystem::is_empty(dir); }
};

inline std::vector<std::string> names(const std::set<int>& views)
{
    std::vector<std::string> out;
    for (int v : views)
        out.push_back(NI::OutputContext::viewname(v));
    return out;
}

} // namespace BlenderTestGraph
