// Small graphs for the tracker's in-process tests: a Constant of a given
// format feeding the tracker "T", with its tracks table given as text.
#pragma once

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace TrackerGraph {

namespace NI = Norv::Image;
using Quennel::Research::Tracker4Iop;

// The plug-in file registers the classes when the host loads it; a test
// binary links the operators directly and registers them once itself.
inline void registerTracker()
{
    using namespace Quennel::Research;
    // Function-local statics are built on the first call and live until the program ends, so
    // makeGraph can call this for each graph without registering a class twice. Both tracker names
    // get the same buildTracker, which the test of the names relies on.
    static const NI::Description tracker(Tracker4Iop::registeredClassName().c_str(), buildTracker,
                                         "Sep  7 2016 for 9.0v6");
    static const NI::Description alias(Tracker4Iop::aliasClassName(), buildTracker, "Sep  7 2016 for 9.0v6");
    static const NI::Description view(SphericalToPerspectiveIop::registeredClassName(), buildSphericalToPerspective,
                                      "Sep  7 2016 for 9.0v6");
    Ambrel::registerBuiltinNodes();
}

// One row of the tracks table, in script text: position, boxes and name.
struct Row {
    std::string name = "track 1";
    double x = 100, y = 50;
    double pattern[4] = {-10, -10, 10, 10};
    double search[4] = {-7, -7, 7, 7};
    // The minimum starts above the maximum, so no error lies between them.
    double errorMin = 1, errorMax = 0;
};

inline std::string rowText(const Row& r)
{
    std::ostringstream s;
    // Writes columns 0 to 14, with fixed values around the name, position and error bounds. The
    // name is not escaped, so it must not contain a double quote. The stream keeps six significant
    // digits: 1234.567 comes out as 1234.57.
    s << "{true \"" << r.name << "\" " << r.x << " " << r.y << " 0 0 0 0 1 false false false 0 " << r.errorMin << " "
      << r.errorMax;
    for (double v : r.pattern)
        s << " " << v;
    for (double v : r.search)
        s << " " << v;
    // The two boxes filled columns 15 to 22; eleven zeros for 23 to 33 complete the 34 columns of
    // the table.
    for (int c = 23; c < 34; ++c)
        s << " 0";
    s << "}";
    return s.str();
}

inline std::string tableText(const std::vector<Row>& rows)
{
    std::string text = "{";
    for (size_t i = 0; i < rows.size(); ++i)
        text += (i ? " " : "") + rowText(rows[i]);
    return text + "}";
}

inline std::vector<Row> namedRows(int n)
{
    std::vector<Row> rows(n);
    for (int i = 0; i < n; ++i) {
        rows[i].name = "track " + std::to_string(i + 1);
        // Two rows give "track 1" at (100, 50) and "track 2" at (110, 55), so a mix-up of rows
        // shows in both name and position.
        rows[i].x = 100 + 10 * i;
        rows[i].y = 50 + 5 * i;
    }
    return rows;
}

inline std::unique_ptr<Ambrel::Graph> makeGraph(const std::string& format, const std::vector<Row>& rows,
                                                std::vector<std::pair<std::string, std::string>> knobs = {})
{
    registerTracker();
    Ambrel::Script script;
    script.path = "tracker.json";
    script.nodes.push_back({"Constant", "Plate", {}, {{"format", format}}});
    // The table goes in front of the caller's knobs. Without rows the script gets no tracks entry
    // at all, not an empty one.
    if (!rows.empty())
        knobs.insert(knobs.begin(), {"tracks", tableText(rows)});
    script.nodes.push_back({"S_Tracker1_0", "T", {"Plate"}, knobs});
    return Ambrel::Graph::fromScript(script);
}

inline Tracker4Iop* trackerAt(const Ambrel::Graph& graph, const NI::OutputContext& ctx)
{
    // Null if the op is of another class, so callers check the result before using it.
    return dynamic_cast<Tracker4Iop*>(graph.find("T")->op(ctx));
}

inline Tracker4Iop* uiTracker(const Ambrel::Graph& graph)
{
    return dynamic_cast<Tracker4Iop*>(graph.find("T")->firstOp());
}

inline NI::KnobTable* tracksOf(const Ambrel::Graph& graph) { return graph.find("T")->knob("tracks")->table(); }

} // namespace TrackerGraph
