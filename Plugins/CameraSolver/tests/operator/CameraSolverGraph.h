// A small graph for the operator tests: Read nodes of tiny generated
// pictures, one per camera, into the camera solver "Solver".
#pragma once

#include <CameraSolver/CameraRigKnob.h>
#include <CameraSolver/CameraSolverPlugin.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Node.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace SolverGraph {

namespace NI = Norv::Image;
using Quennel::Research::CameraSolverPlugin;

// Must run before a script that names the solver is loaded; makeGraph calls it, and tests that
// write their own Script call it themselves. The two descriptions are static locals, so each is
// built once per process however often this is called, and both hand the same build function to
// the host under different class names.
inline void registerSolver()
{
    using namespace Quennel::Research;
    static const NI::Description a(cameraSolverClassName(), buildCameraSolverPlugin, cameraSolverBuildStamp());
    static const NI::Description b(cameraSolverSecondName(), buildCameraSolverPlugin, cameraSolverBuildStamp());
    Ambrel::registerBuiltinNodes();
}

// A scratch file of this process, in a folder removed at exit.
inline std::string scratch(const std::string& name)
{
    // Being static, the one folder serves every call in the process, so asking twice for the same
    // name gives the same file and a later picture replaces the earlier one.
    static const TessimTest::ScratchDir folder("camerasolver");
    return folder.file(name);
}

// A w x h picture of one colour (channels 3 or 4; alpha 0.5 with 4).
inline std::string writePicture(const std::string& name, int w, int h, int channels, float r, float g, float b)
{
    const std::string path = scratch(name);
    TessimTest::Pixels pixels;
    pixels.width = w;
    pixels.height = h;
    pixels.channels = {"R", "G", "B"};
    if (channels == 4)
        pixels.channels.push_back("A");
    // Values go in pixel by pixel in the order of the channel list, so a 16 x 8 picture with three
    // channels holds 384 floats, and a fourth value follows each colour only when "A" was added
    // above.
    for (int i = 0; i < w * h; ++i) {
        pixels.values.insert(pixels.values.end(), {r, g, b});
        if (channels == 4)
            pixels.values.push_back(0.5f);
    }
    TessimTest::writeFixture(path, pixels);
    return path;
}

// Inputs are listed in the order the cameras are made, so Cam1 feeds input 0, Cam2 input 1 and so
// on. With no cameras the solver stands alone. The knobs are passed to the solver node only, not
// to the Read nodes.
inline std::unique_ptr<Ambrel::Graph> makeGraph(int cameras,
                                                const std::vector<std::pair<std::string, std::string>>& knobs = {},
                                                const std::vector<std::string>& views = {"main"}, int channels = 3,
                                                int w = 16, int h = 8)
{
    registerSolver();
    Ambrel::Script script;
    script.views = views;
    script.path = "solver.json";
    std::vector<std::string> inputs;
    for (int i = 0; i < cameras; ++i) {
        const std::string name = "Cam" + std::to_string(i + 1);
        // Channel count and width are part of the file name, as in "Cam1-3-16.exr", so graphs that
        // differ in these keep separate pictures. Red grows by 0.25 per camera, 0.25 for the first
        // and 0.5 for the second, which tells the inputs apart.
        const std::string file = writePicture(name + "-" + std::to_string(channels) + "-" + std::to_string(w) + ".exr",
                                              w, h, channels, 0.25f * (i + 1), 0.5f, 0.75f);
        script.nodes.push_back({"Read", name, {}, {{"file", file}}});
        inputs.push_back(name);
    }
    script.nodes.push_back({"S_RezavoVezuzo1_0", "Solver", inputs, knobs});
    return Ambrel::Graph::fromScript(script);
}

// Null when the node's first operator is of another class. The graph must hold a node called
// "Solver" and must outlive the use of the pointer.
inline CameraSolverPlugin* solver(const Ambrel::Graph& graph)
{
    return dynamic_cast<CameraSolverPlugin*>(graph.find("Solver")->firstOp());
}

inline Quennel::Research::CameraRigKnob* rigKnob(const Ambrel::Graph& graph)
{
    return dynamic_cast<Quennel::Research::CameraRigKnob*>(graph.find("Solver")->knob("cameraRig"));
}

inline NI::KnobTable* table(const Ambrel::Graph& graph) { return graph.find("Solver")->knob("cameras")->table(); }

// The table's text as a user's edit would set it: every cell as it stands,
// one cell replaced by the given text.
inline std::string tableTextWith(NI::KnobTable& t, int row, int column, const std::string& cell)
{
    // Rows and the whole table are each wrapped in braces with spaces between cells, so two rows
    // of two cells read {{a b}{c d}}.
    std::string text = "{";
    for (int r = 0; r < t.rowCount(); ++r) {
        text += "{";
        for (int c = 0; c < t.columnCount(); ++c) {
            if (c)
                text += " ";
            // The replacement goes in verbatim, so a text cell must bring its own quotes, as "\"2
            // 4\"" does, while a number is passed bare. A row or column outside the table matches
            // nothing and gives the table's text unchanged.
            if (r == row && c == column) {
                text += cell;
                continue;
            }
            switch (t.columnKind(c)) {
            case NI::KnobTable::CHECKBOX_COLUMN:
                text += t.getBool(r, c) ? "true" : "false";
                break;
            case NI::KnobTable::TEXT_COLUMN:
                text += "\"" + t.getText(r, c) + "\"";
                break;
            default: {
                char buffer[64];
                // Seventeen significant digits bring a double back exactly, so cells that were not
                // meant to change do not drift through the text.
                std::snprintf(buffer, sizeof buffer, "%.17g", t.getPlainValue(r, c));
                text += buffer;
            }
            }
        }
        text += "}";
    }
    return text + "}";
}

} // namespace SolverGraph
