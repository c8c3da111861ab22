// The transform's metadata fetch on a rig of eight cameras, beside a copy of
// the same incoming bundle, the least that an operator rewriting metadata
// pays: "vs_bundle_copy" is the ratio of the two, measured in the same run.

#include <benchmark/benchmark.h>

#include <MetaDataTransform/MetaDataTransformIop.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/MetaData.h>
#include <Norv/Image/Node.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

namespace NI = Norv::Image;
namespace MD = Norv::Image::MetaData;
using Quennel::Research::MetaDataTransformIop;

constexpr int kCameras = 8;

// Makes 20 entries: three for the rig, two for each of the eight cameras and one outside "vr/".
MD::Bundle rigBundle()
{
    MD::Bundle bundle;
    bundle.setData("vr/rig/numberOfCameras", kCameras);
    bundle.setData("vr/rig/position", std::vector<double>{0.5, -1, 2});
    bundle.setData("vr/rig/rotation", std::vector<double>{0, 0, 0});
    // Camera keys count from 1, so the last is "vr/camera8/" with a Y angle of 360 and an X
    // position of 2.
    for (int c = 1; c <= kCameras; ++c) {
        const std::string camera = "vr/camera" + std::to_string(c) + "/";
        bundle.setData(camera + "rotation", std::vector<double>{0, 45.0 * c, 0});
        bundle.setData(camera + "position", std::vector<double>{0.25 * c, 0, 0});
    }
    // A key outside "vr/" makes the transform's separate copying of such keys part of the measured
    // work.
    bundle.setData("input/filename", "plate.0001.exr");
    return bundle;
}

// A source of no pixels whose metadata describes the rig.
class BenchRig : public NI::Iop {
public:
    explicit BenchRig(NI::Node* n) : Iop(n), bundle_(rigBundle()) {}
    const char* Class() const override { return "BenchRig"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_ = NI::IopInfo();
        info_.set(0, 0, 2, 2);
        info_.channels(NI::Mask_RGB);
    }
    // Hands out the member built once in the constructor, so the source adds next to nothing to
    // the timed fetch.
    const MD::Bundle& _fetchMetaData(const char*) override { return bundle_; }

private:
    MD::Bundle bundle_;
};

void BM_TurnRigMetaData(benchmark::State& state)
{
    // Static, because the library may call this function several times with different iteration
    // counts; both classes must be registered before nodes are made by name.
    static const NI::Description transform(MetaDataTransformIop::registeredClassName().c_str(),
                                           Quennel::Research::buildMetaDataTransformIop, "bench");
    static const NI::Description rig("BenchRig", [](NI::Node* n) -> NI::Op* { return new BenchRig(n); });
    NI::Node source("BenchRig", "Rig");
    NI::Node turn(MetaDataTransformIop::registeredClassName().c_str(), "Turn");
    turn.setInput(0, &source);
    // The input rotation stays at zero, so the rig's zero rotation becomes 90 degrees about Y.
    turn.loadKnob("rOutput", "{0 90 0}");
    NI::Op* op = turn.op(NI::OutputContext());
    op->validate(true);
    const MD::Bundle& incoming = source.op(NI::OutputContext())->fetchMetaData(nullptr);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The input never changes, so after the first fetch the result equals the one held and the
    // final bundle assignment is skipped.
    for (auto _ : state)
        benchmark::DoNotOptimize(&op->fetchMetaData(nullptr));
    const double turnSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Checked after the clock is read, so that it costs no measured time; a failed fetch marks the
    // run as an error.
    if (op->hasError())
        state.SkipWithError(op->errorMessage().c_str());

    const auto yardstickStart = Clock::now();
    // The same number of passes as above lets the two totals be divided directly.
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        // Declared inside the loop, so each pass pays for building and destroying a copy.
        MD::Bundle copy = incoming;
        benchmark::DoNotOptimize(&copy);
    }
    const double copySeconds = std::chrono::duration<double>(Clock::now() - yardstickStart).count();
    // Three seconds of fetching against one of copying gives 3; a zero copy time gives 0 instead
    // of a division by zero.
    state.counters["vs_bundle_copy"] = copySeconds > 0 ? turnSeconds / copySeconds : 0;
}

} // namespace

BENCHMARK(BM_TurnRigMetaData);

BENCHMARK_MAIN();
