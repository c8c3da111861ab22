// A tracker node's "tracks" table loaded from script text and saved back, at
// 2,000 and at 32,000 rows, each through the host's graph as a script load
// does it. The yardstick of each is the same text loaded into the table knob
// of a plain node (the parse and the cells, no track records): the ratios
// stay level from 2,000 to 32,000 rows when the tracker's share grows with
// the rows and not with their square.

#include <TestSupport/RatioReport.h>

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

std::string tracksText(int rows)
{
    std::ostringstream s;
    s << "{";
    for (int r = 0; r < rows; ++r)
        s << (r ? " " : "") << "{true \"track " << r + 1 << "\" " << 30 + r % 7 << " 16 0 0 0 0 1 false false false "
          << "0 1 0 -5 -5 5 5 -4 -4 4 4 0 0 0 0 0 0 0 0 0 0 0}";
    return s.str() + "}";
}

// A node with only a table of the tracker's 34 columns.
class PlainTable : public NI::NoIop {
public:
    explicit PlainTable(NI::Node* node) : NoIop(node) {}
    const char* Class() const override { return "B_PlainTable"; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Knob* k = NI::Table_knob(f, "tracks", "");
        if (!f.makeKnobs() || !k || !k->table())
            return;
        for (int c = 0; c < QR::kTrackColumnCount; ++c) {
            const bool box = c == QR::kColEnable || (c >= QR::kColPan && c <= QR::kColRoll);
            const int kind = c == QR::kColName ? NI::KnobTable::TEXT_COLUMN
                             : box             ? NI::KnobTable::CHECKBOX_COLUMN
                                               : NI::KnobTable::ANIMATED_NUMBER_COLUMN;
            k->table()->addColumn(("c" + std::to_string(c)).c_str(), "", kind, true);
        }
    }
};
NI::Op* buildPlain(NI::Node* n) { return new PlainTable(n); }

void loadAndSave(benchmark::State& state, const char* className)
{
    static const NI::Description plain("B_PlainTable", buildPlain, "bench");
    static const NI::Description tracker(QR::Tracker4Iop::registeredClassName().c_str(), QR::buildTracker, "bench");
    static const NI::Description view(QR::SphericalToPerspectiveIop::registeredClassName(),
                                      QR::buildSphericalToPerspective, "bench");
    Ambrel::registerBuiltinNodes();
    NI::HostServices::setUIContext(NI::OutputContext(1, 1));
    const int rows = static_cast<int>(state.range(0));
    Ambrel::Script script;
    script.path = "tracks.json";
    script.nodes.push_back({"Constant", "Plate", {}, {{"format", "2048 1024 1"}}});
    script.nodes.push_back({className, "T", {"Plate"}, {{"tracks", tracksText(rows)}}});
    for (auto _ : state) {
        std::unique_ptr<Ambrel::Graph> graph = Ambrel::Graph::fromScript(script);
        NI::Knob* k = graph->find("T")->firstOp()->knob("tracks");
        benchmark::DoNotOptimize(k->table()->rowCount());
        benchmark::DoNotOptimize(graph->toScript());
    }
    state.counters["rows"] = rows;
}

void BM_TrackerTable(benchmark::State& state) { loadAndSave(state, "S_Tracker1_0"); }
void BM_PlainTable(benchmark::State& state) { loadAndSave(state, "B_PlainTable"); }
BENCHMARK(BM_TrackerTable)->Arg(2000)->Arg(32000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTable)->Arg(2000)->Arg(32000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(
        argc, argv, {{"BM_TrackerTable/2000", "BM_PlainTable/2000"}, {"BM_TrackerTable/32000", "BM_PlainTable/32000"}});
}
