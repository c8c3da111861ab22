// A small graph for the tests: a Read of one tiny PNG held over a frame
// range, a ModifyMetaData node "Rig" with the rig text given and the
// stitcher "Stitch".
#pragma once

#include <Stitcher/StitcherPlugin.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>

#include <TestSupport/ScratchDir.h>

#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace StitcherGraph {

namespace NI = Norv::Image;

inline void registerStitcher()
{
    using namespace Quennel::Research;
    static const NI::Description description(stitcherClassName(), buildStitcherPlugin, stitcherBuildStamp());
    static const NI::Description mono("VR_MonoStitcher1_0", buildStitcherPlugin, stitcherBuildStamp());
    static const NI::Description alias("S_MonoStitcher1_0", buildStitcherPlugin, stitcherBuildStamp());
    Ambrel::registerBuiltinNodes();
}

// The plates' folder, one per process (CTest runs the cases side by side), removed when the process ends.
inline const TessimTest::ScratchDir& plateFolder()
{
    static const TessimTest::ScratchDir folder{"stitcher-plates"};
    return folder;
}

inline std::string writePlate(const char* name, int channels)
{
    const std::string p = plateFolder().file(name);
    auto out = OIIO::ImageOutput::create(p);
    OIIO::ImageSpec imageSpec(4, 2, channels, OIIO::TypeDesc::UINT8);
    if (channels == 1) { // alpha alone: a grey picture would read as red, green and blue
        imageSpec.channelnames = {"A"};
        imageSpec.alpha_channel = 0;
    }
    const std::vector<unsigned char> pixels(static_cast<std::size_t>(8 * channels), 128);
    if (out && out->open(p, imageSpec))
        out->write_image(OIIO::TypeDesc::UINT8, pixels.data());
    return p;
}

// A 4 x 2 picture of value 128 in the temporary folder, made once: an RGB PNG, or an EXR of alpha alone.
inline std::string plate()
{
    static const std::string path = writePlate("stitcher-test-plate.png", 3);
    return path;
}

inline std::string alphaPlate()
{
    static const std::string path = writePlate("stitcher-test-alpha.exr", 1);
    return path;
}

inline std::string twoCameraRig() { return "vr/rig/numberOfCameras = 2\nvr/rig/diameter = 0.3\n"; }

inline std::unique_ptr<Ambrel::Graph> makeGraph(int first, int last, const std::string& rig = twoCameraRig(),
                                                const std::vector<std::pair<std::string, std::string>>& knobs = {},
                                                const std::vector<std::string>& views = {"main"},
                                                const std::string& file = plate())
{
    registerStitcher();
    Ambrel::Script script;
    script.views = views;
    script.path = "stitch.json";
    script.nodes.push_back(
        {"Read", "Plate", {}, {{"file", file}, {"first", std::to_string(first)}, {"last", std::to_string(last)}}});
    script.nodes.push_back({"ModifyMetaData", "Rig", {"Plate"}, {{"metadata", rig}}});
    script.nodes.push_back({"S_Stitcher1_0", "Stitch", {"Rig"}, knobs});
    return Ambrel::Graph::fromScript(script);
}

inline Quennel::Research::StitcherPlugin* stitcher(const Ambrel::Graph& graph)
{
    return dynamic_cast<Quennel::Research::StitcherPlugin*>(graph.find("Stitch")->firstOp());
}

} // namespace StitcherGraph
