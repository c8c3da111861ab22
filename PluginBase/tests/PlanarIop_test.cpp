/*
 * Exercises the planar operator bases: which inputs they ask for, and how renderPlane decides
 * between the disk cache, a render and the operator's error state. A coded operator counts its
 * renders and fills planes with recognisable values, so a test can tell a cache read from a fresh
 * render. Many tests run one operator to fill the cache folder and then a second one that shares
 * its key. The outcome is read from the render count, the plane, the files in the folder and the
 * error.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>

#include <Norv/Image/Format.h>

#include "Base/qnException.h"
#include "HostPlaneTestSupport.h"
#include "PluginBase/qirDiskCache.h"
#include "PluginBase/qirPlanarIop.h"

namespace {

using namespace planetest;
using Quennel::AmbrelPlugins::QirPlanarIop;
using Quennel::Research::ResearchQirPlanarIop;

// Overrides the class name and nothing else, so the answers it gives are the defaults of the base.
class PlainPlanar : public QirPlanarIop {
public:
    PlainPlanar() : QirPlanarIop(nullptr) {}
    const char* Class() const override { return "PbPlainPlanar"; }
};

// Fills planes with code() + offset, or runs `during` (which may throw).
class CodedPlanar : public ResearchQirPlanarIop {
public:
    CodedPlanar() : ResearchQirPlanarIop(nullptr) {}
    const char* Class() const override { return "PbCodedPlanar"; }
    int minimum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_ = IopInfo();
        info_.set(0, 0, 6, 4);
        info_.channels(Mask_RGBA);
    }
    // The shared non-zero default gives separate instances the same cache key, so one can read
    // what another wrote. Zero falls back to the hash of the base class.
    Hash diskCacheHash() override { return fixedKey ? Hash(fixedKey) : ResearchQirPlanarIop::diskCacheHash(); }
    bool doRenderPlane(ImagePlane& plane) override
    {
        ++renders;
        // The plane is filled before `during` runs, so a throw from there leaves a complete plane
        // behind for the tests to inspect.
        fillCoded(plane, offset);
        if (during)
            during();
        // False keeps renderPlane from writing the plane to the disk cache; the caller still gets
        // the pixels.
        return cacheable;
    }

    int renders = 0;
    float offset = 0.f;
    bool cacheable = true;
    std::uint64_t fixedKey = 0x5eed5eed5eed5eedull;
    std::function<void()> during;
};

// Googletest builds a new fixture for each test, so every test gets its own CacheFolder object.
// The box has the 6 x 4 size that CodedPlanar sets in _validate.
class PlanarIopTest : public ::testing::Test {
protected:
    CacheFolder cache;
    const Box box{0, 0, 6, 4};
};

TEST_F(PlanarIopTest, HostHooksOfBothBases)
{
    PlainPlanar plain;
    CodedPlanar research;
    EXPECT_FALSE(plain.rendersInStripes());
    EXPECT_FALSE(research.rendersInStripes());
    EXPECT_EQ(plain.stripeRowCount(), 256);
    EXPECT_EQ(research.stripeRowCount(), 256);
    EXPECT_EQ(plain.planeLayoutPreference(), kPackedLayout);
    EXPECT_EQ(research.planeLayoutPreference(), kPlanarLayout);
    // The result is the fourth argument minus the second: 10 - 3 = 7, and 4 - (-2) = 6. For the
    // full int range the difference is 2^32 - 1, which is -1 in 32 bits.
    EXPECT_EQ(research.spanLength(0, 3, 0, 10), 7);
    EXPECT_EQ(research.spanLength(5, -2, 9, 4), 6);
    EXPECT_EQ(research.spanLength(0, std::numeric_limits<int>::min(), 0, std::numeric_limits<int>::max()), -1)
        << "wraps as 32-bit integers";
}

TEST_F(PlanarIopTest, PlanInputRequestsAppendsExactlyOneRequestOnInput0)
{
    PlainPlanar op;
    Source source(Box(0, 0, 8, 8));
    RequestList requests;
    // An entry that is already in the list shows that the call appends and does not replace what
    // it finds.
    requests.emplace_back(nullptr, Box(1, 1, 2, 2), Mask_Alpha, 3);

    // The box reaches beyond the 8 x 8 source on purpose: it has to arrive in the request
    // unclipped.
    op.planInputRequests(Box(-3, 2, 40, 9), Mask_RGB, 2, requests);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].input, nullptr) << "unconnected input 0 is still one entry";

    op.set_input(0, &source);
    op.planInputRequests(Box(-3, 2, 40, 9), Mask_RGB, 2, requests);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].input, &source);
    EXPECT_EQ(requests[2].box, Box(-3, 2, 40, 9));
    EXPECT_EQ(requests[2].channels, ChannelSet(Mask_RGB));
    EXPECT_EQ(requests[2].count, 2);
    // The source is declared after the operator and so is destroyed first; disconnecting it keeps
    // the operator from holding a dangling pointer.
    op.set_input(0, nullptr);
}

TEST_F(PlanarIopTest, RenderedPlanesAreCachedAndReadBack)
{
    CodedPlanar first;
    ImagePlane plane(box, false, Mask_RGB);
    first.renderPlane(plane);
    EXPECT_EQ(first.renders, 1);
    // The cache stores one file per channel, hence three for RGB.
    EXPECT_EQ(cache.files().size(), 3u);
    EXPECT_TRUE(Quennel::AmbrelPlugins::isPlaneInDiskCache(Mask_RGB, Hash(first.fixedKey)));

    CodedPlanar second;
    second.offset = 50.f; // a render would show
    ImagePlane again(box, false, Mask_RGB);
    second.renderPlane(again);
    EXPECT_EQ(second.renders, 0);
    for (Channel c : {Chan_Red, Chan_Green, Chan_Blue})
        EXPECT_TRUE(planeIsCoded(again, c));
    EXPECT_FALSE(second.hasError());
}

TEST_F(PlanarIopTest, ThePlanesTheHostHandsOutArePlanarAndCachedUnderTheHostHash)
{
    CodedPlanar op;
    // Zero switches CodedPlanar to the base's diskCacheHash, and the files are then expected under
    // op.hash().
    op.fixedKey = 0;
    op.validate(true);
    ImagePlane plane(box, true, Mask_RGB);
    op.fetchPlane(plane);
    EXPECT_EQ(op.renders, 1);
    EXPECT_TRUE(planeIsCoded(plane, Chan_Green));
    for (Channel c : {Chan_Red, Chan_Green, Chan_Blue})
        EXPECT_TRUE(std::filesystem::exists(cache.pathOf(Quennel::AmbrelPlugins::diskCacheChannelKey(op.hash(), c))))
            << c;
}

TEST_F(PlanarIopTest, AChannelThatDidNotComeBackIsRenderedAgain)
{
    CodedPlanar first;
    ImagePlane plane(box, false, Mask_RGB);
    first.renderPlane(plane);
    // A foreign entry for green.
    const std::string green =
        cache.pathOf(Quennel::AmbrelPlugins::diskCacheChannelKey(Hash(first.fixedKey), Chan_Green));
    // Red and blue stay valid, so this shows that a single unreadable channel is enough to send
    // the plane through doRenderPlane.
    std::ofstream(green, std::ios::binary | std::ios::trunc) << "not a plane";

    CodedPlanar second;
    ImagePlane again(box, false, Mask_RGB);
    second.renderPlane(again);
    EXPECT_EQ(second.renders, 1);
    EXPECT_TRUE(planeIsCoded(again, Chan_Green));

    CodedPlanar third; // the entry was mended by the second render
    ImagePlane once_more(box, false, Mask_RGB);
    third.renderPlane(once_more);
    EXPECT_EQ(third.renders, 0);
    EXPECT_TRUE(planeIsCoded(once_more, Chan_Green));
}

TEST_F(PlanarIopTest, AbortBeforeTheRenderLeavesEverythingAlone)
{
    CodedPlanar seeded;
    ImagePlane seed(box, false, Mask_RGB);
    seeded.renderPlane(seed); // the cache holds the plane
    const auto files = cache.files();

    CodedPlanar op;
    // This operator has the same key as the seeded one, so without the abort the plane would come
    // from the cache. An unreadable plane therefore proves that the abort is checked before the
    // lookup.
    op.abort();
    ImagePlane plane(box, false, Mask_RGB);
    op.renderPlane(plane);
    EXPECT_EQ(op.renders, 0);
    EXPECT_EQ(plane.readable(), nullptr) << "not even read from the cache";
    EXPECT_FALSE(op.hasError());
    EXPECT_EQ(cache.files(), files);

    CodedPlanar fresh;
    // Nothing is cached under this key, so without the abort a render would follow and add files.
    fresh.fixedKey = 77;
    fresh.abort();
    ImagePlane other(box, false, Mask_RGB);
    fresh.renderPlane(other);
    EXPECT_EQ(cache.files(), files) << "nothing written";
}

TEST_F(PlanarIopTest, EmptyChannelSetCountsAsCachedAndIsNotRendered)
{
    CodedPlanar op;
    // With no channels asked for, none can be missing from the cache, so the lookup succeeds
    // without any file.
    ImagePlane plane(box, false, ChannelSet());
    op.renderPlane(plane);
    EXPECT_EQ(op.renders, 0);
    EXPECT_FALSE(op.hasError());
}

TEST_F(PlanarIopTest, AnUncacheableRenderIsNotWritten)
{
    CodedPlanar op;
    op.cacheable = false;
    ImagePlane plane(box, false, Mask_RGB);
    op.renderPlane(plane);
    EXPECT_EQ(op.renders, 1);
    EXPECT_TRUE(planeIsCoded(plane, Chan_Red));
    EXPECT_TRUE(cache.files().empty());
}

TEST_F(PlanarIopTest, WithTheInterfaceOffEveryPlaneIsRenderedAndNothingCached)
{
    Application::ScopedGUIActive off(false);
    // Both rounds use the same key, so a render in the second one shows that the first left
    // nothing to read.
    for (int i = 0; i < 2; ++i) {
        CodedPlanar op;
        ImagePlane plane(box, false, Mask_RGB);
        op.renderPlane(plane);
        EXPECT_EQ(op.renders, 1);
    }
    EXPECT_TRUE(cache.files().empty());
}

TEST_F(PlanarIopTest, ExceptionsBecomeTheOperatorsError)
{
    struct Case {
        std::function<void()> thrower;
        std::string message;
    };
    const Case cases[] = {
        {[] {
             Quennel::Base::Exception e;
             // Only the %%(Size)%% placeholder is replaced, here by 12. The single percent sign
             // and the %s must come through untouched, so the message may not be used as a printf
             // format on its way.
             e.addInfo("UserMessage", "100% of %s done: %%(Size)%% pixels");
             e.addInfo(Quennel::Base::ExceptionInfo<int>("Size", 12));
             throw e;
         },
         "100% of %s done: 12 pixels"},
        {[] { throw std::runtime_error("bad"); }, "bad"},
        {[] { throw 42; }, "Exception while running kernel on device"},
    };
    for (const Case& c : cases) {
        // All cases share one cache key. If a failed render were written, the next operator would
        // be answered from the cache and its thrower would not run.
        CodedPlanar op;
        op.during = c.thrower;
        ImagePlane plane(box, false, Mask_RGB);
        op.renderPlane(plane);
        EXPECT_EQ(op.errorMessage(), c.message);
        EXPECT_TRUE(planeIsCoded(plane, Chan_Blue)) << "what was written stays";
        EXPECT_TRUE(cache.files().empty());
    }
}

TEST_F(PlanarIopTest, AnInterruptionDuringTheRenderIsQuiet)
{
    CodedPlanar op;
    // An interruption is a cancelled render and not a failure: no error is set, but the unfinished
    // result must not enter the cache either.
    op.during = [] { throw Quennel::Base::InterruptedException(); };
    ImagePlane plane(box, false, Mask_RGB);
    op.renderPlane(plane);
    EXPECT_FALSE(op.hasError());
    EXPECT_TRUE(planeIsCoded(plane, Chan_Red));
    EXPECT_TRUE(cache.files().empty());
}

} // namespace
