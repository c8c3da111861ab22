/*
 * Exercises image planes and the operators that render them: memory layout, lazy allocation, rows,
 * tiles, caching, threading, abort and failure. Small operators are registered by name, built
 * through a Node and asked for pixels with fetchPlane, get, at or a GeneralTile. The results are
 * compared with a formula that gives the value at each position, while render counters tell a
 * cached plane from a new render. Thread count, memory provider and cache limit are shared
 * settings, so a test that changes them must put them back.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Tile.h>

#include "TestOps.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Norv::Image;
using testops::Gradient;

namespace {

const Op::Description gradientDescription("T_PlaneGradient", testops::buildGradient, "stamp");

// Reads input 0 through a tile and doubles it.
class Doubler : public PlanarIop {
public:
    using PlanarIop::PlanarIop;
    const char* Class() const override { return "TestDoubler"; }
    int planeLayoutPreference() const override { return kPlanarLayout; }
    void renderPlane(ImagePlane& plane) override
    {
        // Without an input the method returns before touching the plane, leaving its contents as
        // they were handed in.
        Iop* in = iop(0);
        if (!in)
            return;
        // The tile spans exactly the box and channels of the output plane, so the loops below can
        // use the same coordinates for reading and writing. It is not valid if the input was
        // aborted, and its lines must not be read then.
        GeneralTile tile(*in, plane.bounds(), plane.channels());
        if (!tile.valid())
            return;
        for (Channel c : plane.channels())
            for (int y = plane.bounds().y(); y < plane.bounds().t(); ++y) {
                const float* line = tile.lookupLine(c, y);
                if (!line) {
                    // The text goes in as an argument to a fixed format, so a percent sign in a
                    // message would not be taken as a conversion.
                    error("%s", "Missing src row");
                    return;
                }
                // The line pointer is indexed by absolute x, not by an offset from the left edge
                // of the box. chanNo turns the channel into its component index within this plane,
                // which differs from the channel's own number when the set has gaps.
                for (int x = plane.bounds().x(); x < plane.bounds().r(); ++x)
                    plane.writableAt(x, y, plane.chanNo(c)) = 2 * line[x];
            }
    }
};
Op* buildDoubler(Node* n) { return new Doubler(n); }
const Op::Description doublerDescription("T_PlaneDoubler", buildDoubler, "stamp");

// Fails each render with an exception. The percent sign in the message shows whether the text
// reaches the error report unchanged or is mistaken for a format string.
class Throwing : public Gradient {
public:
    using Gradient::Gradient;
    void renderPlane(ImagePlane&) override { throw std::runtime_error("render failed: 100%"); }
};
Op* buildThrowing(Node* n) { return new Throwing(n); }
const Op::Description throwingDescription("T_PlaneThrowing", buildThrowing, "stamp");

// The gain scales the position part and leaves the channel offset alone: (1, 1) in red with gain 2
// is 2 * 101 + Chan_Red.
float expected(int x, int y, Channel c, float gain = 1.f) { return gain * (x + 100.f * y) + c; }

class PlaneTest : public ::testing::Test {
protected:
    // One render thread is the baseline; tests that need more raise the number themselves, and
    // TearDown resets it either way.
    void SetUp() override { setRenderThreads(1); }
    void TearDown() override { setRenderThreads(0); }
};

} // namespace

TEST_F(PlaneTest, StridesFollowTheLayout)
{
    // The box is 4 wide and 2 high with 3 channels. Packed keeps the channels of a pixel together,
    // so a row takes 4 * 3 = 12 floats; planar stores whole channels one after another, each 4 * 2
    // = 8 floats.
    ImagePlane packed(Box(2, 3, 6, 5), true, Mask_RGB);
    ImagePlane planar(Box(2, 3, 6, 5), false, Mask_RGB);
    EXPECT_EQ(packed.colStride(), 3u);
    EXPECT_EQ(packed.rowStride(), 12u);
    EXPECT_EQ(packed.chanStride(), 1u);
    EXPECT_EQ(planar.colStride(), 1u);
    EXPECT_EQ(planar.rowStride(), 4u);
    EXPECT_EQ(planar.chanStride(), 8u);
    EXPECT_FALSE(planar.writable());
    EXPECT_EQ(planar.at(3, 4, 1), 0.f); // no buffer yet reads as zero
    // The first writable access allocates the buffer, which is why the plane turns writable only
    // after this line.
    planar.writableAt(3, 4, 1) = 5.f;
    EXPECT_TRUE(planar.writable());
    // The right edge 6 is exclusive and components run from 0 to 2, so both writes are refused.
    // Reading outside the box with at gives zero instead of throwing.
    EXPECT_THROW(planar.writableAt(6, 4, 0), std::out_of_range);
    EXPECT_THROW(planar.writableAt(3, 4, 3), std::out_of_range);
    EXPECT_EQ(planar.at(1, 4, 0), 0.f);
    // The offset is the component times 8, plus the row within the box times 4, plus the column
    // within the box: 8 + (4 - 3) * 4 + (3 - 2) = 13. Index 13 is therefore the one skipped in the
    // loop below.
    EXPECT_EQ(planar.readable()[1 * 8 + 1 * 4 + 1], 5.f);
    for (size_t i = 0; i < planar.memory().size(); ++i) {
        if (i != 13) {
            EXPECT_EQ(planar.readable()[i], 0.f) << i; // zero-filled
        }
    }
}

TEST_F(PlaneTest, ConcurrentWritersShareOneBuffer)
{
    // No buffer exists when the threads start, so their first writes race to allocate it. If two
    // buffers were made, the ones written to the losing buffer would be missing from the sum.
    ImagePlane plane(Box(0, 0, 64, 64), false, Mask_RGBA);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&plane, t] {
            // Each thread takes every eighth row starting at its own number, so no two threads
            // write the same sample.
            for (int y = t; y < 64; y += 8)
                for (int x = 0; x < 64; ++x)
                    plane.writableAt(x, y, 0) = 1.f;
        });
    for (auto& th : threads)
        th.join();
    float sum = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            sum += plane.at(x, y, 0);
    EXPECT_EQ(sum, 64.f * 64.f);
}

TEST_F(PlaneTest, PlanesComePackedOrPlanarAsTheOperatorPrefers)
{
    for (int layout : {kPackedLayout, kPlanarLayout}) {
        Node n("T_PlaneGradient", "G");
        auto& op = *dynamic_cast<Gradient*>(n.firstOp());
        op.layout = layout;
        op.validate(true);
        // The caller asks for planar whichever layout the operator prefers. With a packed
        // preference the fetch has to convert between the two.
        ImagePlane out(Box(0, 0, 8, 4), false, Mask_RGB);
        op.fetchPlane(out);
        EXPECT_EQ(op.seenPacked.load(), layout == kPackedLayout) << layout;
        EXPECT_TRUE(op.seenZero.load());
        EXPECT_EQ(out.at(5, 3, 2), expected(5, 3, Chan_Blue));
    }
}

TEST_F(PlaneTest, RendersOncePerHashChannelsAndContextAndCopiesSubBoxes)
{
    Node n("T_PlaneGradient", "G");
    auto& op = *dynamic_cast<Gradient*>(n.firstOp());
    op.validate(true);
    // The small box is fetched first, yet the larger requests below cause no further render. The
    // operator therefore renders and keeps its full box, and smaller requests are copied from
    // that.
    ImagePlane sub(Box(2, 1, 5, 3), true, ChannelSet{Chan_Red, Chan_Alpha});
    op.fetchPlane(sub);
    EXPECT_EQ(sub.at(4, 2, 1), expected(4, 2, Chan_Alpha));
    ImagePlane again(Box(0, 0, 8, 4), false, ChannelSet{Chan_Red, Chan_Alpha});
    op.fetchPlane(again);
    Row row(0, 8);
    op.get(1, 0, 8, ChannelSet{Chan_Red, Chan_Alpha}, row);
    EXPECT_EQ(row[Chan_Red][6], expected(6, 1, Chan_Red));
    // The two planes and the row ask for the same channels at the same hash and context, so one
    // render serves all three.
    EXPECT_EQ(op.renders.load(), 1);
    EXPECT_EQ(op.renderCount(), 1);

    // Pixels outside the box and channels the op lacks are zero.
    ImagePlane wide(Box(-2, -1, 10, 5), true, ChannelSet{Chan_Red, Chan_Z});
    op.fetchPlane(wide);
    EXPECT_EQ(op.renders.load(), 2); // other channels: another plane
    EXPECT_EQ(wide.at(-2, -1, 0), 0.f);
    EXPECT_EQ(wide.at(3, 2, 1), 0.f);
    EXPECT_EQ(wide.at(3, 2, 0), expected(3, 2, Chan_Red));

    // The knob change reaches the hash through validate, and the new hash makes the cached plane
    // unusable for the next fetch.
    n.knob("gain")->set_value(2);
    op.validate(true);
    ImagePlane changed(Box(0, 0, 8, 4), true, ChannelSet{Chan_Red, Chan_Alpha});
    op.fetchPlane(changed);
    EXPECT_EQ(op.renders.load(), 3);
    EXPECT_EQ(changed.at(1, 1, 0), expected(1, 1, Chan_Red, 2.f));
}

TEST_F(PlaneTest, StripesAndThreadsGiveTheSamePixels)
{
    for (int threads : {1, 4}) {
        setRenderThreads(threads);
        Node n("T_PlaneGradient", "G");
        auto& op = *dynamic_cast<Gradient*>(n.firstOp());
        // Ten rows in stripes of three make four renders, of 3, 3, 3 and 1 rows. The count must
        // not depend on how many threads share the work.
        op.stripes = true;
        op.width = 33;
        op.height = 10;
        op.validate(true);
        ImagePlane out(Box(0, 0, 33, 10), false, Mask_RGBA);
        op.fetchPlane(out);
        EXPECT_EQ(op.renders.load(), 4) << threads; // stripes of 3 rows
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 33; ++x)
                ASSERT_EQ(out.at(x, y, 3), expected(x, y, Chan_Alpha)) << x << "," << y;
    }
}

TEST_F(PlaneTest, ManyThreadsAskingForOnePlaneWaitForOneRender)
{
    Node n("T_PlaneGradient", "G");
    auto& op = *dynamic_cast<Gradient*>(n.firstOp());
    op.validate(true);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so no lock is needed. Its number also serves as the x it
    // reads, which fits the 8 pixel width.
    std::vector<float> seen(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Row row(0, 8);
            op.get(t % 4, 0, 8, Mask_RGBA, row);
            seen[t] = row[Chan_Green][t];
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(op.renders.load(), 1);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(seen[t], expected(t, t % 4, Chan_Green));
}

TEST_F(PlaneTest, TilesReadInputsAndUpstreamPlanesChain)
{
    Node src("T_PlaneGradient", "Src");
    Node dbl("T_PlaneDoubler", "Double");
    dbl.setInput(0, &src);
    auto* op = dynamic_cast<Iop*>(dbl.firstOp());
    op->validate(true);
    // The width of 8 comes from the source node, since the doubler sets no size of its own.
    EXPECT_EQ(op->info().w(), 8);
    ImagePlane out(Box(0, 0, 8, 4), true, Mask_RGB);
    op->fetchPlane(out);
    EXPECT_FALSE(op->hasError());
    EXPECT_EQ(out.at(7, 3, 0), 2 * expected(7, 3, Chan_Red));

    auto* in = dynamic_cast<Iop*>(src.firstOp());
    // The tile starts one pixel left of the input's box and includes a channel the input lacks.
    // Both read as zero because they were asked for, whereas a row or channel outside the request
    // gives a null line.
    GeneralTile tile(*in, Box(-1, 0, 4, 2), ChannelSet{Chan_Red, Chan_Z});
    ASSERT_TRUE(tile.valid());
    ASSERT_NE(tile.lookupLine(Chan_Red, 1), nullptr);
    EXPECT_EQ(tile.lookupLine(Chan_Red, 1)[3], expected(3, 1, Chan_Red));
    EXPECT_EQ(tile.lookupLine(Chan_Red, 1)[-1], 0.f); // left of the input's box
    EXPECT_EQ(tile.lookupLine(Chan_Z, 0)[2], 0.f);    // asked for, input lacks it
    EXPECT_EQ(tile.lookupLine(Chan_Red, 2), nullptr); // row outside the tile
    EXPECT_EQ(tile.lookupLine(Chan_Green, 0), nullptr);

    // A tile built on an aborted input reports itself invalid, the condition Doubler checks before
    // reading lines.
    in->abort();
    GeneralTile aborted(*in, Box(0, 0, 2, 2), Mask_RGB);
    EXPECT_FALSE(aborted.valid());
}

TEST_F(PlaneTest, AtClampsIntoTheBox)
{
    Node n("T_PlaneGradient", "G");
    auto* op = dynamic_cast<Iop*>(n.firstOp());
    const struct {
        int x, y, cx, cy;
    } cases[] = {{3, 2, 3, 2}, {-5, 2, 0, 2}, {20, -3, 7, 0}, {100, 100, 7, 3}};
    // The operator covers 8 by 4 pixels, so x is held to 0 to 7 and y to 0 to 3: (20, -3) reads
    // (7, 0). The Pixel and single channel forms must agree.
    for (auto& c : cases) {
        Pixel p;
        p.channels = Mask_RGB;
        op->at(c.x, c.y, p);
        EXPECT_EQ(p[Chan_Green], expected(c.cx, c.cy, Chan_Green)) << c.x << "," << c.y;
        EXPECT_EQ(op->at(c.x, c.y, Chan_Blue), expected(c.cx, c.cy, Chan_Blue));
    }
}

TEST_F(PlaneTest, FailedRenderReportsAndIsNotCached)
{
    Node n("T_PlaneThrowing", "T");
    auto* op = dynamic_cast<PlanarIop*>(n.firstOp());
    ImagePlane out(Box(0, 0, 8, 4), true, Mask_RGB);
    op->fetchPlane(out);
    EXPECT_EQ(op->errorMessage(), "render failed: 100%");
    EXPECT_EQ(out.at(2, 2, 0), 0.f);
    // The second fetch renders again, giving a count of 2. Had the failed plane been cached, the
    // error would have stuck as a zero image.
    op->fetchPlane(out);
    EXPECT_EQ(op->renderCount(), 2);
}

TEST_F(PlaneTest, AbortedRenderIsNotCached)
{
    Node n("T_PlaneGradient", "G");
    auto& op = *dynamic_cast<Gradient*>(n.firstOp());
    op.validate(true);
    // The abort is raised before the fetch, but the render function still runs once, and its
    // result is thrown away. Clearing the interrupt lets the second fetch produce and deliver real
    // pixels, for two renders in total.
    op.abort();
    ImagePlane out(Box(0, 0, 8, 4), true, Mask_RGB);
    op.fetchPlane(out);
    op.clearInterrupts();
    op.fetchPlane(out);
    EXPECT_EQ(op.renders.load(), 2);
    EXPECT_EQ(out.at(1, 1, 0), expected(1, 1, Chan_Red));
}

TEST_F(PlaneTest, RowsIndexByAbsoluteXAndReadZeroForUnwrittenChannels)
{
    Row a(10, 15), b(10, 15);
    a.writable(Chan_Red)[12] = 3.f;
    EXPECT_EQ(a[Chan_Green][14], 0.f);
    EXPECT_FALSE(a.has(Chan_Green));
    // The copied range excludes its end, so x 11 and 12 are taken and 12 carries the value written
    // above.
    b.copy(a, Mask_RGB, 11, 13);
    EXPECT_EQ(b[Chan_Red][12], 3.f);
    b.erase(Chan_Red);
    EXPECT_EQ(b[Chan_Red][12], 0.f);
}

namespace {
class CountingMemory : public PlaneMemoryProvider {
public:
    std::shared_ptr<void> allocate(std::size_t bytes, float** data) override
    {
        ++allocations;
        auto block = std::make_shared<std::vector<float>>((bytes + 3) / 4, 7.f); // not zero
        *data = block->data();
        return block;
    }
    const char* name() const override { return "counting"; }
    int allocations = 0;
};
} // namespace

TEST_F(PlaneTest, PlaneMemoryComesFromTheInstalledProvider)
{
    auto memory = std::make_shared<CountingMemory>();
    setPlaneMemoryProvider(memory);
    ImagePlane plane(Box(0, 0, 4, 4), true, Mask_RGB);
    plane.makeWritable();
    EXPECT_EQ(memory->allocations, 1);
    EXPECT_STREQ(plane.memory().provider()->name(), "counting");
    EXPECT_EQ(plane.at(3, 3, 2), 0.f); // zero-filled whatever the provider gave
    // The handle is a second owner of the plane's memory beside the plane itself, hence the use
    // count of 2 at the end.
    std::shared_ptr<void> handle = plane.memory().memoryHandle();
    // Switching providers affects later allocations only. The first plane keeps its memory, and
    // the counter staying at 1 shows that the new plane did not use the old provider.
    setPlaneMemoryProvider(nullptr);
    ImagePlane other(Box(0, 0, 4, 4), true, Mask_RGB);
    other.makeWritable();
    EXPECT_STREQ(other.memory().provider()->name(), "host");
    EXPECT_EQ(memory->allocations, 1);
    EXPECT_EQ(handle.use_count(), 2); // a holder keeps the memory alive
}

TEST_F(PlaneTest, FetchingAPlaneSeesUpstreamChanges)
{
    Node src("T_PlaneGradient", "Src");
    Node dbl("T_PlaneDoubler", "Double");
    dbl.setInput(0, &src);
    auto* op = dynamic_cast<Iop*>(dbl.firstOp());
    // There is no validate call in this test, so fetchPlane itself must notice the knob change two
    // nodes up and not return the plane cached for the old gain.
    ImagePlane out(Box(0, 0, 8, 4), true, Mask_RGB);
    op->fetchPlane(out);
    EXPECT_EQ(out.at(1, 1, 0), 2 * expected(1, 1, Chan_Red));
    src.knob("gain")->set_value(3);
    op->fetchPlane(out);
    EXPECT_EQ(out.at(1, 1, 0), 2 * expected(1, 1, Chan_Red, 3.f));
}

TEST_F(PlaneTest, CachedPlanesShareOneBudgetAndTheOldestAreDropped)
{
    std::size_t saved = planeCacheLimit();
    const std::size_t onePlane = 8 * 4 * 4 * sizeof(float); // RGBA over 8 x 4
    // The limit is 8 * 4 * 4 * 4 = 512 bytes with four byte floats, room for exactly one RGBA
    // plane, so the two operators must push each other out.
    setPlaneCacheLimit(onePlane);
    Node a("T_PlaneGradient", "A"), b("T_PlaneGradient", "B");
    auto& opA = *dynamic_cast<Gradient*>(a.firstOp());
    auto& opB = *dynamic_cast<Gradient*>(b.firstOp());
    ImagePlane out(Box(0, 0, 8, 4), true, Mask_RGBA);
    opA.fetchPlane(out);
    EXPECT_EQ(planeCacheBytes(), onePlane);
    opB.fetchPlane(out);
    EXPECT_EQ(planeCacheBytes(), onePlane); // A's plane made room
    opB.fetchPlane(out);
    EXPECT_EQ(opB.renders.load(), 1);
    // A's plane was dropped when B's came in, so this is its second render, while B was served
    // from the cache just above.
    opA.fetchPlane(out);
    EXPECT_EQ(opA.renders.load(), 2);
    EXPECT_EQ(out.at(2, 3, 0), expected(2, 3, Chan_Red));
    // The limit is restored for later tests, and both operators give up their planes so that the
    // shared byte count can be checked to return to zero.
    setPlaneCacheLimit(saved);
    opA.clearPlaneCache();
    opB.clearPlaneCache();
    EXPECT_EQ(planeCacheBytes(), 0u);
}

TEST_F(PlaneTest, ConcurrentRowsThroughAChainRenderEachPlaneOnce)
{
    // Eight callers compete while four render threads work, and the outer render itself waits on a
    // plane from upstream. A lock held across that wait in the wrong order would show up as a
    // hang.
    setRenderThreads(4);
    Node src("T_PlaneGradient", "Src");
    Node dbl("T_PlaneDoubler", "Double");
    dbl.setInput(0, &src);
    auto* op = dynamic_cast<PlanarIop*>(dbl.firstOp());
    op->validate(true);
    std::vector<std::thread> threads;
    // The threads add mismatches to an atomic counter that is checked after the joins, so a bad
    // pixel is reported once by the main thread.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int y = 0; y < 4; ++y) {
                Row row(0, 8);
                op->get((y + t) % 4, 0, 8, Mask_RGB, row);
                for (int x = 0; x < 8; ++x)
                    if (row[Chan_Blue][x] != 2 * expected(x, (y + t) % 4, Chan_Blue))
                        ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(op->renderCount(), 1);
    EXPECT_EQ(dynamic_cast<Gradient*>(src.firstOp())->renders.load(), 1);
}
