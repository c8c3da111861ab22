// The camera solver's viewer tools with 24 cameras in a ring of three rows
// and 5,000 matches between neighbours: one refresh (both tools rebuilding
// their projections, outlines, links, chains, per-camera lists and points)
// against one draw of the viewer's passes from the caches, in the headless
// viewer. The last line prints their ratio: what a refresh costs in cached
// draws.
#include <benchmark/benchmark.h>

#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/ToolboxManager.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerHarness.h>

#include <OpenImageIO/imageio.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <TestSupport/RatioReport.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

// The loops below also use a literal 8 for the cameras in a row, so kCameras has to stay a
// multiple of 8 for the rows to close; 24 gives three.
constexpr int kCameras = 24, kMatches = 5000, kSize = 64;

struct Fixture {
    Fixture()
    {
        dir = std::filesystem::temp_directory_path() / ("camerasolver-tools-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string file = (dir / "cam.exr").string();
        std::vector<float> pixels(static_cast<std::size_t>(kSize) * kSize * 3, 0.5f);
        auto out = OIIO::ImageOutput::create(file);
        if (out && out->open(file, OIIO::ImageSpec(kSize, kSize, 3, OIIO::TypeDesc::FLOAT)))
            out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
        out.reset();
        Ambrel::Script script;
        std::vector<std::string> inputs;
        for (int i = 0; i < kCameras; ++i) {
            inputs.push_back("Cam" + std::to_string(i + 1));
            script.nodes.push_back({"Read", inputs.back(), {}, {{"file", file}}});
        }
        script.nodes.push_back({"S_RezavoVezuzo1_0", "Solver", inputs, {}});
        // Being static, it outlives this constructor, and as it is finished before the fixture
        // itself it is also destroyed after it, graph included.
        static const NI::Description description(QR::cameraSolverClassName(), QR::buildCameraSolverPlugin, "bench");
        Ambrel::registerBuiltinNodes();
        graph = Ambrel::Graph::fromScript(script);
        node = graph->find("Solver");
        op = dynamic_cast<QR::CameraSolverPlugin*>(node->firstOp());
        node->showPanel();
        QR::CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(false);
        for (int i = 0; i < kCameras; ++i) {
            QR::CameraDefinition c = rig.getCamera(static_cast<unsigned long>(i));
            c.setProjection(QR::eProjectionRectilinear);
            // A focal length of half the sensor width gives a rectilinear view of 2 * atan(1) = 90
            // degrees, so neighbours 45 degrees apart overlap.
            c.setFocalLength(c.getSensorSize()[0] * 0.5);
            c.setFieldOfViewFromFocalLength();
            c.setRotation((i / 8 - 1) * 45.0, (i % 8) * 45.0, 0);
            c.setPosition(0, 0, 0);
            rig.setCamera(static_cast<unsigned long>(i), c);
        }
        op->getCameraRigManager().setRig(rig);
        auto* cp = dynamic_cast<QR::ControlPointsKnob*>(node->knob("controlPoints"));
        const int frame = static_cast<int>(op->uiContext().frame());
        for (int m = 0; m < kMatches; ++m) {
            const std::size_t a = static_cast<std::size_t>(m % kCameras);
            // The next camera in the same row, wrapping at its end: m = 15 pairs camera 15 with 8
            // + (7 + 1) % 8 = 8, not with 16.
            const std::size_t b = static_cast<std::size_t>((m % kCameras) / 8 * 8 + (m % 8 + 1) % 8);
            QR::FeatureTrack t;
            // Keeps both coordinates from 4 to 59, inside the 64-pixel image; m = 10 gives x = 4 +
            // 70 % 56 = 18 and y = 4 + 130 % 56 = 22.
            const double x = 4 + (m * 7) % 56, y = 4 + (m * 13) % 56;
            t.setFeatures({{a, QR::Feature(x, y)}, {b, QR::Feature(kSize - x, y)}});
            t.setPoint(QR::Point(x, y, -10, (m % 20) * 1.0));
            t.setColour(0.2, 0.4, 0.6);
            cp->getCameraTrack(frame).getTracks().push_back(t);
        }
        // The tracks went straight into the knob's list, so it is told once, after all of them.
        cp->changed();
        // No solver runs here: the rig was posed by hand, so the flag is set by hand too.
        node->knob("isSolved")->set_value(1);
        op->validate(true);
        viewer = std::make_unique<NI::ViewerHarness>(*op, NI::Box(0, 0, 2048, 1024));
        viewer->draw();
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    // Owns the node and op that the raw pointers below refer to. The viewer is declared last, so
    // it is destroyed before the graph whose op it was given.
    std::unique_ptr<Ambrel::Graph> graph;
    NI::Node* node = nullptr;
    QR::CameraSolverPlugin* op = nullptr;
    std::unique_ptr<NI::ViewerHarness> viewer;
};

// Built on the first call and shared after that, since the library may run a benchmark function
// several times while it settles the iteration count.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_RefreshBothTools(benchmark::State& state)
{
    Fixture& f = fixture();
    QR::ToolboxManager& toolbox = f.op->getToolboxManager();
    // Copies taken before timing, so every iteration feeds both tools the same rig and transform.
    const QR::CameraRigDefinition rig = toolbox.cachedRig();
    const NI::Matrix4 transform = toolbox.cachedRigTransform();
    for (auto _ : state) {
        toolbox.cameraTool().setDisplayRig(&f.viewer->context(), rig, transform);
        toolbox.matchTool().update(&f.viewer->context(), rig, transform);
        benchmark::DoNotOptimize(toolbox.matchTool().paths().data());
    }
    state.counters["matches"] = static_cast<double>(toolbox.matchTool().paths().size());
    state.counters["links"] = static_cast<double>(toolbox.cameraTool().links().size());
}

void BM_CachedDrawPass(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        f.viewer->draw();
        benchmark::DoNotOptimize(f.viewer->drawCalls().size());
    }
    state.counters["calls"] = static_cast<double>(f.viewer->drawCalls().size());
}

BENCHMARK(BM_RefreshBothTools)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CachedDrawPass)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // UseRealTime adds /real_time to the reported names, so these strings must carry it to match.
    return benchratio::runWithRatios(argc, argv, {{"BM_RefreshBothTools/real_time", "BM_CachedDrawPass/real_time"}});
}
