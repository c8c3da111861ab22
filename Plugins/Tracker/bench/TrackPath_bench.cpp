// One line pass of the headless viewer over 50 tracks whose paths hold 100
// keys each: with the cached lines (the key data unchanged, so only the key
// hash is taken again) against the same pass with every line sampled anew.
// The ratio is printed at the end.

#include <TestSupport/RatioReport.h>

#include <Tracker/Tracker4Iop.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerHarness.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

// Both benchmarks share one scene, built on first use: script text holding a "tracks" table is
// loaded through a graph, and a viewer harness then draws the operator found there. Each iteration
// runs a single DRAW_LINES pass, which reaches the paths through PathDrawer. The rebuilt benchmark
// differs from the cached one only in spoiling the stored path hashes before its pass, so the gap
// between the two times is the cost of sampling.
constexpr int kTracks = 50, kKeys = 100;

// Draws only the tracks' paths.
class PathDrawer : public QR::Tracker4Iop {
public:
    explicit PathDrawer(NI::Node* node) : Tracker4Iop(node) {}
    void build_handles(NI::ViewerContext* ctx) override { add_draw_handle(ctx); }
    void draw_handle(NI::ViewerContext* ctx) override
    {
        for (int r = 0; r < trackCount(); ++r)
            trackRecords[r].path.draw(ctx, this);
    }
};
NI::Op* buildDrawer(NI::Node* n) { return new PathDrawer(n); }

// Writes frame and value pairs. Track 0 in x starts with 100 + 15 + 30 cos(0.13), so the text
// begins "{curve 1 144.747". The shift of 0.1 per track gives the tracks different keys.
std::string curve(int track, bool y)
{
    std::ostringstream s;
    s << "{curve";
    for (int k = 1; k <= kKeys; ++k) {
        const double t = k + 0.1 * track;
        s << " " << k << " " << (y ? 500 + 200 * std::sin(0.07 * t) : 100 + 15 * k + 30 * std::cos(0.13 * t));
    }
    return s.str() + "}";
}

std::string tracksText()
{
    std::ostringstream s;
    s << "{";
    for (int r = 0; r < kTracks; ++r) {
        s << (r ? " " : "") << "{true \"track " << r + 1 << "\" " << curve(r, false) << " " << curve(r, true)
          << " 0 0 0 0 1 false false false 0 0 1 -10 -10 10 10 -7 -7 7 7";
        // The text above fills columns 0 to 22; these zeros fill 23 to 33, making 34 cells a row.
        for (int c = 23; c < 34; ++c)
            s << " 0";
        s << "}";
    }
    return s.str() + "}";
}

// The graph owns the operator and op only borrows it. The viewer refers to the operator too, so it
// is declared after the graph and is destroyed before it.
struct Scene {
    std::unique_ptr<Ambrel::Graph> graph;
    PathDrawer* op = nullptr;
    std::unique_ptr<NI::ViewerHarness> viewer;
    Scene()
    {
        static const NI::Description drawer("B_PathDrawer", buildDrawer, "bench");
        Ambrel::registerBuiltinNodes();
        NI::HostServices::setUIContext(NI::OutputContext(50, 1));
        Ambrel::Script script;
        script.path = "paths.json";
        script.nodes.push_back({"Constant", "Plate", {}, {{"format", "2048 1024 1"}}});
        script.nodes.push_back({"B_PathDrawer", "T", {"Plate"}, {{"tracks", tracksText()}}});
        graph = Ambrel::Graph::fromScript(script);
        op = dynamic_cast<PathDrawer*>(graph->find("T")->firstOp());
        viewer = std::make_unique<NI::ViewerHarness>(*op, NI::Box(0, 0, 2048, 1024));
        viewer->context().zoom(0.5f);
        // This untimed pass samples the lines once, so the cached benchmark starts with filled
        // caches.
        viewer->pass(NI::ViewerContext::DRAW_LINES);
    }
    static Scene& get()
    {
        static Scene s;
        return s;
    }
};

void BM_LinePassCached(benchmark::State& state)
{
    Scene& s = Scene::get();
    for (auto _ : state)
        s.viewer->pass(NI::ViewerContext::DRAW_LINES);
    state.counters["drawCalls"] = static_cast<double>(s.viewer->drawCalls().size());
}
BENCHMARK(BM_LinePassCached)->Unit(benchmark::kMicrosecond);

void BM_LinePassRebuilt(benchmark::State& state)
{
    Scene& s = Scene::get();
    for (auto _ : state) {
        // Overwriting the stored hash makes the comparison with the fresh one fail, so the line is
        // sampled again. The pass stores a new hash, hence the reset in every iteration; these 50
        // writes are timed too.
        for (QR::TrackState& t : s.op->trackRecords)
            t.path.pathHash = 0;
        s.viewer->pass(NI::ViewerContext::DRAW_LINES);
    }
    state.counters["drawCalls"] = static_cast<double>(s.viewer->drawCalls().size());
}
BENCHMARK(BM_LinePassRebuilt)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv, {{"BM_LinePassCached", "BM_LinePassRebuilt"}});
}
