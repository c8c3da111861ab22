// The spherical transform's full render of a 4096 x 2048 lat-long panorama,
// cubic filter, on the CPU: to a 6x1 cube map (4096 x 683) and to a
// 1920 x 1080 rectilinear view. The source renders once and stays cached;
// each iteration renders the operator's whole plane again.

#include <benchmark/benchmark.h>

#include <SphericalTransform/SphericalTransformPlugin.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Node.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

namespace NI = Norv::Image;
using Quennel::Research::SphericalTransformPlugin;

// A 4096 x 2048 RGBA panorama, rendered once per node.
class BenchPanorama : public NI::PlanarIop {
public:
    explicit BenchPanorama(NI::Node* n) : PlanarIop(n) {}
    const char* Class() const override { return "BenchPanorama"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        // A function-local static, so the format is registered once per process and shared by
        // later instances, while the info is rebuilt on each validation.
        static NI::Format* format = NI::Format::add(NI::Format(4096, 2048));
        info_ = NI::IopInfo();
        info_.set(0, 0, 4096, 2048);
        info_.format(*format);
        info_.full_size_format(*format);
        info_.channels(NI::ChannelSet{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue, NI::Chan_Alpha});
    }
    // renderPlane steps by one float per pixel within a row, which fits only the planar layout
    // asked for here.
    int planeLayoutPreference() const override { return NI::kPlanarLayout; }
    // Fills just the box of the plane it is given. The value depends on absolute x and y, so
    // separately rendered parts join without a seam, and z + 1 gives each channel its own
    // frequency. Results stay within 0 to 1.
    void renderPlane(NI::ImagePlane& plane) override
    {
        const NI::Box& b = plane.box();
        float* data = plane.writableData();
        for (int z = 0; z < plane.nComps(); ++z)
            for (int y = b.y(); y < b.t(); ++y)
                for (int x = b.x(); x < b.r(); ++x)
                    data[z * plane.chanStride() + (y - b.y()) * plane.rowStride() + (x - b.x())] =
                        0.5f + 0.5f * std::sin(0.01f * x * (z + 1) + 0.02f * y);
    }
};

// The nodes are owned here, while op is a plain pointer obtained from transform and usable only
// while that node lives. Members are destroyed in reverse order, so transform goes before the
// source it takes as input.
struct Setup {
    std::unique_ptr<NI::Node> source, transform;
    SphericalTransformPlugin* op = nullptr;
};

// Builds the two-node graph, loads the knobs and validates, leaving the source already rendered.
// count must equal the number of name and value pairs in knobs, as nothing here checks it.
Setup makeSetup(const char* const (*knobs)[2], int count)
{
    // Both descriptions come before the nodes, which are created by class name; being static, they
    // are built once although each benchmark calls this function.
    static const NI::Description st(Quennel::Research::sphericalTransformClassName(),
                                    Quennel::Research::buildSphericalTransform,
                                    Quennel::Research::sphericalTransformBuildStamp());
    static const NI::Description panorama("BenchPanorama", [](NI::Node* n) -> NI::Op* { return new BenchPanorama(n); });
    Setup s;
    s.source = std::make_unique<NI::Node>("BenchPanorama", "Panorama");
    s.transform = std::make_unique<NI::Node>(Quennel::Research::sphericalTransformClassName(), "ST");
    s.transform->setInput(0, s.source.get());
    // Keeps the work on the CPU, which is what these timings are meant to measure.
    s.transform->loadKnob("useGPUIfAvailable", "false");
    for (int i = 0; i < count; ++i)
        s.transform->loadKnob(knobs[i][0], knobs[i][1]);
    s.op = dynamic_cast<SphericalTransformPlugin*>(s.transform->op(NI::OutputContext()));
    s.op->validate(true);
    // Render the source now, so the loop times the transform alone.
    auto* source = dynamic_cast<NI::Iop*>(s.source->op(NI::OutputContext()));
    // Validation fills in the info that the box and channels on the next line are read from.
    source->validate(true);
    NI::ImagePlane whole(source->info().box(), false, source->channels());
    source->fetchPlane(whole);
    // Returning may move the owners but not the nodes themselves, so the input link and op stay
    // valid.
    return s;
}

void renderWhole(benchmark::State& state, Setup& s)
{
    const NI::ChannelSet rgba{NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue, NI::Chan_Alpha};
    for (auto _ : state) {
        // Without this a later iteration could be served from the transform's cache. It is called
        // on the transform alone and its small cost falls inside the timed loop.
        s.op->clearPlaneCache();
        NI::ImagePlane plane(s.op->info().box(), false, rgba);
        s.op->fetchPlane(plane);
        benchmark::DoNotOptimize(plane.readable());
    }
    // Checked after the loop, so a failed render is reported as an error rather than as a time.
    if (s.op->hasError())
        state.SkipWithError(s.op->errorMessage().c_str());
    state.counters["width"] = s.op->format().width();
    state.counters["height"] = s.op->format().height();
    // One item is one output pixel: a 1920 x 1080 view counts 2,073,600 per iteration, so the
    // reported rate is pixels per second.
    state.SetItemsProcessed(state.iterations() * s.op->format().width() * s.op->format().height());
}

void BM_LatLongToCubeMap6x1(benchmark::State& state)
{
    // No size knob is set, so the output size is the one the operator works out itself; 4096 / 6
    // is about 682.7, which fits the 683 rows.
    const char* const knobs[][2] = {
        {"projTypeOutput", "Cubemap"}, {"cubemapPackingOutput", "6x1"}, {"resampleType", "Cubic"}};
    Setup s = makeSetup(knobs, 3);
    renderWhole(state, s);
}

void BM_LatLongToRectilinear1920x1080(benchmark::State& state)
{
    // The 36 x 20.25 sensor has the 16:9 shape of 1920 x 1080, and only the width is given. Pan
    // and tilt turn the view off the panorama's axes.
    const char* const knobs[][2] = {
        {"projTypeOutput", "Rectilinear"},  {"sensorOutput", "{36 20.25}"}, {"formatMode", "1"}, {"width", "1920"},
        {"panTiltRollOutput", "{30 10 0}"}, {"resampleType", "Cubic"}};
    Setup s = makeSetup(knobs, 6);
    renderWhole(state, s);
}

} // namespace

// Wall-clock time is used because the default measure is the main thread's CPU time, which would
// miss work done on other threads.
BENCHMARK(BM_LatLongToCubeMap6x1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LatLongToRectilinear1920x1080)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
