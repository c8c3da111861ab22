// One line pass of the tracker's viewer drawing (Tracker4Iop::draw_handle)
// over 50 tracks whose positions carry 100 keys each: drawn again with
// nothing changed (the tracks' paths come from their caches) beside the
// same pass with the viewer's zoom changing every time, which makes every
// path sample its line again. The ratio cached / rebuilt shows what the
// caches save.
#include <TestSupport/RatioReport.h>

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerContext.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

constexpr int kTracks = 50, kKeys = 100;

// A curve of kKeys keys over frames 1.. kKeys: a slow wave round a centre.
std::string curve(double centre, double amplitude, double phase)
{
    std::ostringstream s;
    s << "{curve";
    for (int k = 1; k <= kKeys; ++k)
        s << " " << k << " " << centre + amplitude * std::sin(0.13 * k + phase);
    s << "}";
    return s.str();
}

std::string tracksText()
{
    std::ostringstream s;
    s << "{";
    for (int r = 0; r < kTracks; ++r) {
        const double x = 40 + 18 * r, y = 100 + 6 * (r % 40);
        s << "{true \"track " << r + 1 << "\" " << curve(x, 12, r) << " " << curve(y, 8, 2 * r)
          << " 0 0 0 0 1 false false false 0 1 0 -10 -10 10 10 -7 -7 7 7";
        for (int c = 23; c < 34; ++c)
            s << " 0";
        s << "}";
    }
    return s.str() + "}";
}

struct Scene {
    std::unique_ptr<Ambrel::Graph> graph;
    QR::Tracker4Iop* op = nullptr;
    NI::ViewerContext ctx;

    Scene()
    {
        static const NI::Description tracker(QR::Tracker4Iop::registeredClassName().c_str(), QR::buildTracker,
                                             "Sep  7 2016 for 9.0v6");
        static const NI::Description view(QR::SphericalToPerspectiveIop::registeredClassName(),
                                          QR::buildSphericalToPerspective, "Sep  7 2016 for 9.0v6");
        Ambrel::registerBuiltinNodes();
        Ambrel::Script script;
        script.path = "viewer-pass.json";
        script.nodes.push_back({"Constant", "Plate", {}, {{"format", "1024 512 1"}}});
        script.nodes.push_back({"S_Tracker1_0", "T", {"Plate"}, {{"tracks", tracksText()}}});
        graph = Ambrel::Graph::fromScript(script);
        if (graph)
            op = dynamic_cast<QR::Tracker4Iop*>(graph->find("T")->firstOp());
        ctx.format(NI::Box(0, 0, 1024, 512));
        ctx.viewport(NI::Box(0, 0, 1600, 900));
        ctx.displayArea(NI::Box(0, 0, 1600, 900));
    }
    void linePass(float zoom)
    {
        ctx.zoom(zoom);
        ctx.beginPass(NI::ViewerContext::DRAW_LINES);
        op->draw_handle(&ctx);
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

void BM_LinePassCached(benchmark::State& state)
{
    Scene& s = scene();
    if (!s.op) {
        state.SkipWithError("no tracker");
        return;
    }
    s.linePass(1.f);
    for (auto _ : state)
        s.linePass(1.f);
}
BENCHMARK(BM_LinePassCached)->Name("line pass, 50 tracks, cached")->Unit(benchmark::kMicrosecond);

void BM_LinePassRebuilt(benchmark::State& state)
{
    Scene& s = scene();
    if (!s.op) {
        state.SkipWithError("no tracker");
        return;
    }
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        s.linePass(flip ? 1.5f : 1.f);
    }
}
BENCHMARK(BM_LinePassRebuilt)->Name("line pass, 50 tracks, rebuilt")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv, {{"line pass, 50 tracks, cached", "line pass, 50 tracks, rebuilt"}});
}
