// The operator linked directly and driven through the host's graph: the
// analysis hooks, the gain knobs and the pixels of camera views and preview.
#include <ColourMatcher/ColourMatcherPlugin.h>

#include "RigFixture.h"

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace NI = Norv::Image;
namespace fs = std::filesystem;
using Quennel::Research::ColourMatcherPlugin;
using RigFixture::Exposure;
using Knobs = std::vector<std::pair<std::string, std::string>>;

// The function-local static is constructed on the first call only, so the plugin class is
// registered once although each test's SetUp comes through here.
void registerClasses()
{
    static const NI::Description cm(ColourMatcherPlugin::registeredClassName().c_str(),
                                    Quennel::Research::buildColourMatcherPlugin);
    Ambrel::registerBuiltinNodes();
}

// Gives each test its own directory and a graph of one Read per camera, a JoinViews and the
// matcher. The helpers reach the matcher through op(), so build() has to run first; calling it
// again replaces the graph, which the table-driven tests do for each case.
class ColourMatcherAnalysis : public testing::Test {
protected:
    void SetUp() override
    {
        registerClasses();
        // Under $TMPDIR, where the test run looks for what was left.
        std::string pattern = (std::filesystem::temp_directory_path() / "colourmatcher-XXXXXX").string();
        // mkdtemp replaces the X characters in the buffer itself, so the path is taken from
        // pattern only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The graph's Read nodes refer to files in dir_, so the graph goes before the directory is
        // removed.
        graph_.reset();
        fs::remove_all(dir_);
    }

    // cam1.. of the exposures, joined into views, into the matcher.
    // With `spoiled`, camera `spoiledCamera` (from 0) has that value in its left three quarters.
    void build(const std::vector<Exposure>& exposures, Knobs cmKnobs = {}, int last = 1, bool alpha = false,
               int extraChannels = 0, std::optional<float> spoiled = std::nullopt, std::size_t spoiledCamera = 1)
    {
        Ambrel::Script s;
        s.path = (dir_ / "rig.json").string();
        s.views = {"main"};
        s.lastFrame = last;
        // The main view shows camera 1, so that every input has a picture.
        std::vector<std::string> reads{"Rcam1"};
        // Reads and view names are paired by position and grow together: two cameras give the
        // inputs Rcam1, Rcam1, Rcam2 for the views main, cam1, cam2.
        std::string viewNames = "main";
        for (std::size_t k = 0; k < exposures.size(); ++k) {
            const std::string name = "cam" + std::to_string(k + 1);
            const std::string file = (dir_ / (name + ".exr")).string();
            ASSERT_TRUE(RigFixture::writeCamera(file, exposures[k], 128, alpha, extraChannels,
                                                k == spoiledCamera ? spoiled : std::nullopt));
            s.views.push_back(name);
            // The file name carries no frame number, so one picture serves the whole frame range
            // and the gains should not vary with the frame.
            s.nodes.push_back({"Read",
                               "R" + name,
                               {},
                               {{"file", file}, {"first", "1"}, {"last", std::to_string(last)}, {"hold", "true"}}});
            reads.push_back("R" + name);
            viewNames += " " + name;
        }
        s.nodes.push_back({"JoinViews", "Join", reads, {{"views", viewNames}}});
        // The fixture's scene is lat-long, so every matcher gets that projection, placed ahead of
        // the knobs the test asks for.
        cmKnobs.insert(cmKnobs.begin(), {"inputProjectionType", "Latlong"});
        s.nodes.push_back({ColourMatcherPlugin::registeredClassName(), "CM", {"Join"}, cmKnobs});
        graph_ = Ambrel::Graph::fromScript(s);
    }

    // Fetches the operator for a frame and view and validates it on every call, so a test can
    // change a knob and simply ask again. View 1 is the one the preview test renders; camera views
    // are looked up with camView().
    ColourMatcherPlugin& op(int view = 1, double frame = 1) const
    {
        auto* o = dynamic_cast<ColourMatcherPlugin*>(graph_->find("CM")->op(NI::OutputContext(frame, view)));
        o->validate(true);
        return *o;
    }
    NI::Knob* knob(const char* name) const { return op().knob(name); }
    // Cameras are counted from 1 here, whereas the exposures and the result of gains() are indexed
    // from 0.
    int camView(int k) const { return op().inputManager().layout().cameraView(k); }

    // "Analyse": executeType 0, then the host's driver over the frames.
    bool analyse(int first = 1, int last = 1)
    {
        ColourMatcherPlugin& o = op();
        // Must come before the driver runs: with any other value tested here the analysis hooks do
        // nothing.
        knob("executeType")->set_value(0.0);
        return NI::execute(*o.executable(), first, last);
    }
    void press(const char* name) { op().knob_changed(knob(name)); }

    // Entry k - 1 holds the red, green and blue gains of camera k, the same order as the exposures
    // passed to build(), so the two can go straight into recoveryError().
    std::vector<std::vector<float>> gains(double frame = 1)
    {
        std::vector<std::vector<float>> out;
        const int n = op().inputManager().numberOfCameras();
        for (int k = 1; k <= n; ++k) {
            const auto g = op().manager().gainsAt(camView(k), frame);
            out.push_back({g[0], g[1], g[2]});
        }
        return out;
    }

    // Fetches the whole box of the view. The position of a channel in the plane comes from
    // chanNo(), while `packed` chooses between interleaved and planar storage.
    NI::ImagePlane render(int view, const NI::ChannelSet& channels = NI::Mask_RGBA, bool packed = true)
    {
        ColourMatcherPlugin& o = op(view);
        NI::ImagePlane plane(o.info().box(), packed, channels);
        o.fetchPlane(plane);
        return plane;
    }

    fs::path dir_;
    // Null until the first build(). A reference obtained from op() belongs to the graph of that
    // moment and must not be used after another build().
    std::unique_ptr<Ambrel::Graph> graph_;
};

// Exposure mode recovers per-camera exposures; colour mode per-channel ones.
TEST_F(ColourMatcherAnalysis, SolvedGainsUndoTheAppliedExposures)
{
    struct Case {
        const char* match;
        std::vector<Exposure> exposures;
        // One bound per channel. In the colour case the middle camera's red and blue are 10% off
        // its green, so they get 0.05 where green gets 0.01.
        double tolerance[3];
    };
    // The colour mode's two steps per channel leave part of a channel change.
    const std::vector<Case> cases{
        {"Exposure", {{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}}, {0.02, 0.02, 0.02}},
        {"Exposure", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {1e-3, 1e-3, 1e-3}},
        {"{Exposure and Colour}", {{0.7f, 0.7f, 0.7f}, {1.1f, 1.0f, 0.9f}, {1.4f, 1.4f, 1.4f}}, {0.05, 0.01, 0.05}},
    };
    for (const Case& c : cases) {
        build(c.exposures, {{"matchType", c.match}});
        ASSERT_TRUE(analyse()) << c.match;
        // Only the products of gain and exposure are compared, relative to their mean. Exposures
        // 0.7, 1 and 1.4 are undone by any gains in the proportion 1/0.7 : 1 : 1/1.4, so a common
        // factor does not count as an error.
        const auto g = gains();
        ASSERT_EQ(g.size(), 3u);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_LE(RigFixture::recoveryError(g, c.exposures, ch), c.tolerance[ch]) << c.match << " channel " << ch;
        // A finished run must leave the gains flagged as present and the analysing flag lowered
        // again.
        EXPECT_EQ(knob("hasGains")->get_value_at(1.0, 0, 0), 1.0);
        EXPECT_EQ(knob("isAnalysing")->get_value_at(1.0, 0, 0), 0.0);
        for (int k = 1; k <= 3; ++k)
            EXPECT_TRUE(op().manager().hasGainsForView(camView(k)));
        EXPECT_TRUE(knob("gainsOutput")->isEnabled());
    }
}

// Windows over NaN, infinite or absurdly bright pixels are no evidence: the
// rest of the overlap still gives the gains (one such sample made the solve
// NaN and its matrix check abort the process).
TEST_F(ColourMatcherAnalysis, UnusablePixelsInAnOverlapAreLeftOutOfTheSolve)
{
    const std::vector<Exposure> exposures{{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}};
    const float inf = std::numeric_limits<float>::infinity();
    for (const char* match : {"Exposure", "{Exposure and Colour}"})
        for (float spoiled : {std::nanf(""), inf, -inf, 1e30f}) {
            // The default spoiled camera is the middle one, and its columns 0 to 95 of 128 take
            // the value, so only its last 32 columns are usable. 1e30 is finite, but its square
            // overflows a float, so a mere finiteness test on the pixels would not be enough.
            build(exposures, {{"matchType", match}}, 1, false, 0, spoiled);
            ASSERT_TRUE(analyse()) << match << ", " << spoiled;
            const auto g = gains();
            ASSERT_EQ(g.size(), 3u);
            // This has to precede the recovery check: with a NaN gain the mean is NaN,
            // std::max(worst, NaN) keeps worst, and recoveryError() would return 0.
            for (const auto& camera : g)
                for (float v : camera)
                    ASSERT_TRUE(std::isfinite(v) && v > 0.f) << match << ", " << spoiled;
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_LE(RigFixture::recoveryError(g, exposures, ch), 0.05) << match << ", " << spoiled;
        }
}

TEST_F(ColourMatcherAnalysis, TwoRunsGiveIdenticalGains)
{
    build({{0.7f, 0.7f, 0.7f}, {1, 1, 1}, {1.4f, 1.4f, 1.4f}});
    ASSERT_TRUE(analyse());
    const auto first = gains();
    // The second run starts with the first run's gains stored, so exact equality also shows that
    // old gains do not influence a new solve.
    ASSERT_TRUE(analyse());
    EXPECT_EQ(gains(), first);
}

TEST_F(ColourMatcherAnalysis, OneCameraWarnsAndStoresNothing)
{
    build({{0.7f, 0.7f, 0.7f}});
    // The return value is deliberately left open; the test judges the knobs and the log.
    analyse();
    EXPECT_EQ(knob("hasGains")->get_value_at(1.0, 0, 0), 0.0);
    EXPECT_TRUE(knob("gainsOutput")->splitViews().empty());
    bool warned = false;
    for (const auto& m : op().log().messages)
        warned = warned || m.text.find("frame 1") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(ColourMatcherAnalysis, AnAbortLeavesNoEntryForTheFrame)
{
    build({{0.7f, 0.7f, 0.7f}, {1, 1, 1}});
    ColourMatcherPlugin& o = op();
    knob("executeType")->set_value(0.0);
    // The hooks are called by hand instead of through analyse(), so that results() can be
    // inspected between the aborted frame and its repeat.
    o.beginExecution();
    o.abortAfter(20);
    o.executeFrame();
    EXPECT_TRUE(o.results().empty());
    // Once the interrupt is cleared the same frame can be executed again without another
    // beginExecution().
    o.clearInterrupts();
    o.executeFrame();
    EXPECT_EQ(o.results().size(), 1u);
}

TEST_F(ColourMatcherAnalysis, ExecuteTypeOtherThanZeroMakesEveryHookANoOp)
{
    build({{0.7f, 0.7f, 0.7f}, {1, 1, 1}});
    ColourMatcherPlugin& o = op();
    knob("executeType")->set_value(1.0);
    // No analysis key exists, yet frame 5 is not reported as skipped: the key test applies only
    // when executeType is 0, as the next test shows.
    EXPECT_FALSE(o.skipFrame(NI::OutputContext(5, 1)));
    o.beginExecution();
    o.executeFrame();
    o.endExecution();
    EXPECT_TRUE(o.results().empty());
    EXPECT_EQ(knob("isAnalysing")->get_value_at(1.0, 0, 0), 0.0);
    EXPECT_TRUE(knob("gainsOutput")->splitViews().empty());
}

TEST_F(ColourMatcherAnalysis, FramesWithoutAnAnalysisKeyAreSkipped)
{
    // One analysis key, at frame 3, in a range of five frames.
    build({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, {{"analysisKeyframe", "{curve 3 3}"}}, 5);
    ColourMatcherPlugin& o = op();
    knob("executeType")->set_value(0.0);
    EXPECT_TRUE(o.skipFrame(NI::OutputContext(2, 1)));
    // A fractional frame counts as the frame of the key it falls in, so 3.5 is matched to the key
    // at 3.
    EXPECT_FALSE(o.skipFrame(NI::OutputContext(3.5, 1)));
    ASSERT_TRUE(analyse(1, 5));
    // All five frames are driven, but only the keyed one may store gains.
    EXPECT_EQ(knob("gainsOutput")->getKeyCount(0, camView(1)), 1);
    EXPECT_TRUE(knob("gainsOutput")->isKeyAt(3, 0, camView(1)));
}

TEST_F(ColourMatcherAnalysis, ResetThenAnalyseWritesOnlyTheRemainingKey)
{
    build({{0.7f, 0.7f, 0.7f}, {1, 1, 1}}, {{"analysisKeyframe", "{curve 1 1 2 2}"}}, 2);
    ASSERT_TRUE(analyse(1, 2));
    EXPECT_EQ(knob("gainsOutput")->getKeyCount(0, camView(1)), 2);
    // Resetting removes the gains and disables the knobs that depend on them, but leaves the
    // analysis keys alone: the later run still finds the key at frame 1 without one being added.
    press("deleteGainCompensation");
    EXPECT_TRUE(knob("gainsOutput")->splitViews().empty());
    EXPECT_EQ(knob("gainsOutput")->getKeyCount(0, 0), 0);
    EXPECT_EQ(knob("hasGains")->get_value_at(1.0, 0, 0), 0.0);
    for (const char* name : {"exportButton", "deleteGainCompensation", "globalExposure", "gainsOutput"})
        EXPECT_FALSE(knob(name)->isEnabled()) << name;
    // With the key at 2 gone, a gain key at frame 2 after the next run could only be a leftover
    // from before the reset.
    knob("analysisKeyframe")->deleteKeyAt(2, -1, 0);
    ASSERT_TRUE(analyse(1, 2));
    EXPECT_EQ(knob("gainsOutput")->getKeyCount(0, camView(1)), 1);
    EXPECT_TRUE(knob("gainsOutput")->isKeyAt(1, 0, camView(1)));
}

TEST_F(ColourMatcherAnalysis, KeyAllKeysEveryStepBeforeTheLastFrame)
{
    struct Case {
        int last;
        const char* step;
        std::vector<double> keys;
    };
    // Keys start at frame 1 and stay below the last frame: 100 with step 25 stops at 76, and a
    // range of one frame gets none. A step of 0 behaves like a step of 1.
    const std::vector<Case> cases{
        {100, "25", {1, 26, 51, 76}}, {1, "25", {}}, {4, "1", {1, 2, 3}}, {4, "0", {1, 2, 3}}};
    for (const Case& c : cases) {
        build({{1, 1, 1}, {1, 1, 1}}, {{"analysisKeyStep", c.step}}, c.last);
        press("addAllAnalysisKeys");
        NI::Knob* keys = knob("analysisKeyframe");
        std::vector<double> got;
        for (int i = 0; i < keys->getKeyCount(0, 0); ++i)
            got.push_back(keys->getKeyTime(i, 0, 0));
        EXPECT_EQ(got, c.keys) << "last " << c.last << " step " << c.step;
        // The manager's own list of key frames has to agree in number with the keys on the knob.
        std::set<float> listed;
        op().manager().getKeyFrames(nullptr, listed);
        EXPECT_EQ(listed.size(), c.keys.size());
    }
}

TEST_F(ColourMatcherAnalysis, OpeningAFreshPanelKeysTheClampedFrame)
{
    build({{1, 1, 1}, {1, 1, 1}}, {}, 100);
    // Frame 150 lies past the last frame, 100, so the key is expected at 100.
    ColourMatcherPlugin& o = op(1, 150);
    o.knob_changed(NI::Knob::showPanel);
    NI::Knob* keys = knob("analysisKeyframe");
    ASSERT_EQ(keys->getKeyCount(0, 0), 1);
    EXPECT_EQ(keys->getKeyTime(0, 0, 0), 100);
    // A key-frame delete off a key changes nothing.
    o.manager().keyFrameAction(nullptr, 1);
    EXPECT_EQ(keys->getKeyCount(0, 0), 1);
}

TEST_F(ColourMatcherAnalysis, GainKnobStateFollowsTheStoredGains)
{
    build({{1, 1, 1}, {1, 1, 1}});
    // Asking for gains that were not stored yields ones, so hasGainsForView() is what tells a
    // missing entry from a neutral one.
    const auto g = op().manager().gainsAt(camView(2), 1);
    EXPECT_EQ(g, (std::array<float, 3>{1, 1, 1}));
    EXPECT_FALSE(op().manager().hasGainsForView(camView(2)));
    // Without animation the flag cannot hold.
    knob("hasGains")->set_value(1.0, -1, 0);
    EXPECT_EQ(knob("hasGains")->get_value_at(1.0, 0, 0), 0.0);
}

TEST_F(ColourMatcherAnalysis, CameraViewsCarryTheirGainsAndTheExposure)
{
    build({{1, 1, 1}, {1, 1, 1}}, {{"globalExposure", "1"}}, 1, true);
    const NI::ImagePlane before = render(camView(1));
    // Without gains the exposure does not apply to a camera view.
    NI::ImagePlane source(before.box(), true, NI::ChannelSet(NI::Mask_RGBA));
    // Input 2 carries the view of camera 1; InputsFollowTheCameraViews checks that mapping.
    dynamic_cast<NI::Iop*>(op(camView(1)).input(2))->fetchPlane(source);
    op().manager().storeGains(2.0f, 1.0f, 0.5f, camView(1), 1);
    const NI::ImagePlane after = render(camView(1));
    const int x = 40, y = 20;
    // Exposure 1 is a factor of 2, so the stored gains 2, 1 and 0.5 become 4, 2 and 1, while alpha
    // keeps its value.
    const float expected[4] = {4, 2, 1, 1};
    for (int c = 0; c < 4; ++c) {
        const NI::Channel ch = static_cast<NI::Channel>(NI::Chan_Red + c);
        EXPECT_FLOAT_EQ(before.at(x, y, before.chanNo(ch)), source.at(x, y, source.chanNo(ch)));
        EXPECT_NEAR(after.at(x, y, after.chanNo(ch)), expected[c] * source.at(x, y, source.chanNo(ch)), 1e-5) << c;
    }
}

// A camera view of more channels than an image holds (four) comes through
// whole: the gains on the colour as with four channels, the channels past
// alpha as they are. (Files are written top row first, planes bottom first.)
TEST_F(ColourMatcherAnalysis, CameraViewsCarryEveryChannelOfWideInputs)
{
    for (int n : {3, 4, 5, 7})
        for (bool packed : {true, false}) {
            SCOPED_TRACE(std::to_string(n) + (packed ? " packed" : " planar"));
            // Three channels mean no alpha, four add it, and five and seven add one and three
            // channels after it.
            build({{1, 1, 1}, {1, 1, 1}}, {{"globalExposure", "1"}}, 1, n >= 4, std::max(0, n - 4));
            auto* in = dynamic_cast<NI::Iop*>(op(camView(1)).input(2));
            // Validated before its channels and box are read, since both size the planes below.
            in->validate(true);
            const NI::ChannelSet channels = in->channels();
            ASSERT_EQ(static_cast<int>(channels.size()), n);
            NI::ImagePlane source(in->info().box(), packed, channels);
            in->fetchPlane(source);
            // Rendered before any gains are stored, so it has to equal the source exactly, despite
            // the exposure of 1.
            const NI::ImagePlane before = render(camView(1), channels, packed);
            op().manager().storeGains(2.0f, 1.0f, 0.5f, camView(1), 1);
            const NI::ImagePlane after = render(camView(1), channels, packed);
            ASSERT_EQ(after.nComps(), n);
            const float gains[4] = {4, 2, 1, 1};
            int mismatches = 0;
            for (int y = 0; y < 64; y += 3)
                for (int x = 0; x < 128; x += 5)
                    for (int c = 0; c < n; ++c) {
                        const float s = source.at(x, y, c), gain = c < 4 ? gains[c] : 1.f;
                        // The post-increment counts every mismatch but reports only the first
                        // three, which keeps a broken layout from flooding the output.
                        if (c >= 4 && s != RigFixture::extraValue(x, 63 - y, c - 4, 128) && mismatches++ < 3)
                            ADD_FAILURE() << "source " << c << " at " << x << " " << y << " is " << s;
                        if ((before.at(x, y, c) != s || std::fabs(after.at(x, y, c) - gain * s) > 1e-5f) &&
                            mismatches++ < 3)
                            ADD_FAILURE() << c << " at " << x << " " << y << ": " << before.at(x, y, c) << " "
                                          << after.at(x, y, c) << " from " << s;
                    }
            EXPECT_EQ(mismatches, 0);
            // The colour checks are relative to the source and would also pass on a black picture,
            // so the last channel must hold a real value.
            EXPECT_GT(after.at(40, 20, n - 1), 0.1f);
        }
}

TEST_F(ColourMatcherAnalysis, InputsFollowTheCameraViews)
{
    build({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    ColourMatcherPlugin& o = op();
    // Three cameras give five inputs: camera k sits at input k + 1, after inputs 0 and 1.
    EXPECT_EQ(o.split_input(0), 5);
    NI::OutputContext ctx;
    EXPECT_EQ(o.inputContext(0, 2, ctx).view(), camView(1));
    EXPECT_EQ(o.inputContext(0, 4, ctx).view(), camView(3));
}

TEST_F(ColourMatcherAnalysis, MainViewHashFollowsEveryGainKey)
{
    build({{1, 1, 1}, {1, 1, 1}});
    op().manager().storeGains(1.0f, 1.0f, 1.0f, camView(2), 1);
    // Taken with a gain key already present, so the difference below comes from the added key and
    // not from gains appearing for the first time.
    const NI::Hash before = op().computeHash();
    // The key belongs to camera 2 at frame 40, while the hash is that of view 1 at frame 1: keys
    // at other frames count too.
    op().manager().storeGains(1.5f, 1.0f, 1.0f, camView(2), 40);
    EXPECT_NE(op().computeHash(), before);
}

TEST_F(ColourMatcherAnalysis, PreviewWithExposureOneIsTwiceAsBright)
{
    build({{1, 1, 1}, {1, 1, 1}}, {{"outputFormat", "128 64 1"}});
    const NI::ImagePlane plain = render(1);
    // No gains are stored here. Unlike in a camera view, the exposure applies to the preview all
    // the same.
    knob("globalExposure")->set_value(1.0);
    const NI::ImagePlane bright = render(1);
    double a = 0, b = 0;
    // A border of 8 pixels is left out on each side of the 128 by 64 picture.
    for (int y = 8; y < 56; ++y)
        for (int x = 8; x < 120; ++x) {
            a += plain.at(x, y, plain.chanNo(NI::Chan_Green));
            b += bright.at(x, y, bright.chanNo(NI::Chan_Green));
        }
    // Guards the division: a black preview must fail here instead of giving a meaningless ratio.
    ASSERT_GT(a, 0);
    EXPECT_NEAR(b / a, 2.0, 1e-3);
    // Lat-long cameras need no rig metadata.
    EXPECT_FALSE(op(1).hasError()) << op(1).errorMessage();
}

} // namespace
