// A small graph for the tests: a Constant plate, a ModifyMetaData node
// "Rig" that writes the metadata text given, and the transform "Turn".
#pragma once

#include <MetaDataTransform/MetaDataTransformIop.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <array>
#include <memory>
#include <string>

namespace RigGraph {

namespace NI = Norv::Image;
namespace MD = Norv::Image::MetaData;

// The plug-in file registers the class when the host loads it; a test binary
// links the operator directly and registers it once itself.
inline void registerTransform()
{
    static const NI::Description description(Quennel::Research::MetaDataTransformIop::registeredClassName().c_str(),
                                             Quennel::Research::buildMetaDataTransformIop, "Sep  7 2016 for 9.0v6");
    Ambrel::registerBuiltinNodes();
}

inline std::unique_ptr<Ambrel::Graph> makeGraph(const std::string& metadataText, const std::string& rInput,
                                                const std::string& rOutput)
{
    registerTransform();
    Ambrel::Script script;
    script.path = "turn.json";
    script.nodes.push_back({"Constant", "Plate", {}, {}});
    script.nodes.push_back({"ModifyMetaData", "Rig", {"Plate"}, {{"metadata", metadataText}}});
    script.nodes.push_back({"S_MetaDataTransform1_0", "Turn", {"Rig"}, {{"rInput", rInput}, {"rOutput", rOutput}}});
    return Ambrel::Graph::fromScript(script);
}

inline NI::Op* opOf(const Ambrel::Graph& graph, const std::string& node, int frame = 1)
{
    return graph.find(node)->op(NI::OutputContext(frame, 1));
}

inline std::array<double, 3> rigRotation(const MD::Bundle& bundle)
{
    const MD::Property* p = bundle.getData("vr/rig/rotation");
    if (!p || !MD::isPropertyDouble(p) || MD::getPropertySize(p) != 3)
        return {-999, -999, -999};
    return {MD::getPropertyDouble(p, 0), MD::getPropertyDouble(p, 1), MD::getPropertyDouble(p, 2)};
}

} // namespace RigGraph
