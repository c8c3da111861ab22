// The operator's buttons run their Python scripts in the host as written.
#include "SphericalTestGraph.h"

#include <ambrel/BuiltinNodes.h>
#include <ambrel/ConsoleServices.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>
#include <ambrel/Scripting.h>

#include <gtest/gtest.h>

#include <map>

using namespace SphericalTestGraph;

namespace {

// Both registrations come before fromScript, which has to resolve the two class names. The knob
// pairs are given as script text, and knobs left out keep their defaults.
std::unique_ptr<Ambrel::Graph> makeGraph(const std::vector<std::pair<std::string, std::string>>& knobs)
{
    registerClasses();
    Ambrel::registerBuiltinNodes();
    Ambrel::Script script;
    script.path = "buttons.json";
    script.nodes.push_back({"Constant", "Plate", {}, {}});
    script.nodes.push_back({"S_SphericalTransform1_0", "ST", {"Plate"}, knobs});
    return Ambrel::Graph::fromScript(script);
}

// Snapshot of the node as knob name to script text, for comparing whole states. Nameless knobs are
// left out, since they would all share one empty key.
std::map<std::string, std::string> knobTexts(NI::Node& node)
{
    std::map<std::string, std::string> texts;
    for (NI::Knob* k : node.knobs())
        if (!k->name().empty())
            texts[k->name()] = k->toScript();
    return texts;
}

// Pressed as in the host: its console runs the Python.
void press(Ambrel::Graph& graph, const char* button)
{
    Ambrel::ConsoleServices console(nullptr, stderr);
    NI::setHostServices(&console);
    const Ambrel::ScriptSession session(graph, console);
    // Declared last, so destroyed first: the host services are reset to null before the session
    // and the console they point to go away. This also holds when the ASSERT below returns early,
    // which leaves only this function and not the calling test.
    struct Restore {
        ~Restore() { NI::setHostServices(nullptr); }
    } restore;
    std::string error;
    ASSERT_TRUE(Ambrel::pressButton(graph, *graph.find("ST")->knob(button), &error)) << error;
}

} // namespace

TEST(ButtonScripts, SwapExchangesEverySideAndTwiceRestoresEveryKnob)
{
    // Values are set on both sides, some Input and some Output, so that one press has to move text
    // in both directions, including a curve and a three-part value.
    auto graph = makeGraph({{"projTypeInput", "Fisheye"},
                            {"panTiltRollOutput", "{10 20 30}"},
                            {"focalInput", "{curve 1 12 10 20}"},
                            {"KOutput", "{0.1 0 0.02}"},
                            {"modeInput", "From-To"}});
    NI::Node& st = *graph->find("ST");
    const auto before = knobTexts(st);
    press(*graph, "swap");
    EXPECT_EQ(st.knob("projTypeOutput")->get_text(), "Fisheye");
    // projTypeOutput was not set above, so this is its default arriving on the Input side.
    EXPECT_EQ(st.knob("projTypeInput")->get_text(), "Latlong");
    EXPECT_EQ(st.knob("panTiltRollInput")->toScript(), before.at("panTiltRollOutput"));
    EXPECT_EQ(st.knob("focalOutput")->toScript(), before.at("focalInput"));
    EXPECT_EQ(st.knob("modeOutput")->get_text(), "From-To");
    press(*graph, "swap");
    // Compares the full snapshot, so a knob that the swap changed and did not put back fails here
    // even if no line above names it.
    EXPECT_EQ(knobTexts(st), before);
}

TEST(ButtonScripts, CopyFromOutputCopiesTheLensOnly)
{
    auto graph = makeGraph({{"projTypeOutput", "Rectilinear"},
                            {"KOutput", "{0.1 0.2 0.3}"},
                            {"shiftOutput", "{0.01 -0.02}"},
                            {"undistortOutput", "false"},
                            {"focalOutput", "24"},
                            {"sensorOutput", "{30 20}"},
                            {"positionOutput", "{1 2 3}"},
                            {"panTiltRollOutput", "{5 6 7}"}});
    NI::Node& st = *graph->find("ST");
    press(*graph, "copyOutputToInput");
    // The stems lie between the two tabs, where the copy script looks. filmBackPreset is not set
    // above, so for it the check is only that both sides agree.
    for (const char* stem : {"K", "shift", "undistort", "focal", "sensor", "position", "filmBackPreset"})
        EXPECT_EQ(st.knob((std::string(stem) + "Input").c_str())->toScript(),
                  st.knob((std::string(stem) + "Output").c_str())->toScript())
            << stem;
    // The projection and the rotation were set on the Output side but are outside the copied
    // stretch, so the Input side keeps its defaults.
    EXPECT_EQ(st.knob("projTypeInput")->get_text(), "Latlong");
    EXPECT_EQ(st.knob("panTiltRollInput")->toScript(), "{0 0 0}");
}

TEST(ButtonScripts, CopyFromInputCopiesTheOtherWay)
{
    auto graph = makeGraph({{"focalInput", "50"}, {"sensorInput", "{24 24}"}});
    NI::Node& st = *graph->find("ST");
    press(*graph, "copyInputToOutput");
    // Both values are set only on the Input side, so finding them on the Output side shows the
    // direction of the copy.
    EXPECT_EQ(st.knob("focalOutput")->get_value(), 50);
    EXPECT_EQ(st.knob("sensorOutput")->get_value(0), 24);
}
