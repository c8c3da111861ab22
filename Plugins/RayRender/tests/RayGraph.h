// Graphs for the tests: the operator registered as the plug-in file would, and
// scripts of host nodes around it.
#pragma once

#include <RayRender/RayRender.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>

#include <memory>
#include <string>
#include <vector>

namespace RayGraph {

namespace NI = Norv::Image;

// The two descriptions are function statics, so they are built on the first call and last until
// the program ends; later calls pass over them. Both class names lead to the same build function
// and stamp.
inline void registerRayRender()
{
    using Ambrel::Ray::RayRender;
    static const NI::Description a(RayRender::registeredClassName().c_str(), Ambrel::Ray::buildRayRender,
                                   RayRender::buildStamp());
    static const NI::Description b(RayRender::secondClassName().c_str(), Ambrel::Ray::buildRayRender,
                                   RayRender::buildStamp());
    Ambrel::registerBuiltinNodes();
}

// Registration comes first, since the script names its nodes by class. The graph is handed to the
// caller, who owns it.
inline std::unique_ptr<Ambrel::Graph> makeGraph(const std::vector<Ambrel::ScriptNode>& nodes,
                                                const std::vector<std::string>& views = {"main"})
{
    registerRayRender();
    Ambrel::Script script;
    script.path = "ray.json";
    script.views = views;
    script.nodes = nodes;
    return Ambrel::Graph::fromScript(script);
}

// A cube, a camera and the renderer "Render" with the knobs given.
inline std::unique_ptr<Ambrel::Graph>
renderGraph(const std::vector<std::pair<std::string, std::string>>& renderKnobs,
            const std::vector<std::pair<std::string, std::string>>& cameraKnobs = {},
            const std::vector<std::string>& views = {"main"})
{
    // The box is moved five units down the negative z axis, which is where a camera without a
    // transform looks.
    return makeGraph({{"Constant", "Bg", {}, {{"format", "{8 4 1}"}}},
                      {"Cube", "Box", {}, {{"transform", "{translate {0 0 -5}}"}}},
                      {"Camera", "Cam", {}, cameraKnobs},
                      {"S_ZirIvozov1_0", "Render", {"Bg", "Box", "Cam"}, renderKnobs}},
                     views);
}

// Needs a node named "Render" in the graph. An op of another class comes back as null. The pointer
// is borrowed, so keep the graph alive while using it.
inline Ambrel::Ray::RayRender* rayOp(const Ambrel::Graph& graph, double frame = 1, int view = 1)
{
    return dynamic_cast<Ambrel::Ray::RayRender*>(graph.find("Render")->op(NI::OutputContext(frame, view)));
}

} // namespace RayGraph
