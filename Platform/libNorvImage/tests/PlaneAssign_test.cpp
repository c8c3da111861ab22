// Assigning the overlap of another plane must read exactly like zeroing the
// plane and copying the overlap in, whatever memory the buffer started with.
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Node.h>

#include "TestOps.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Norv::Image;

namespace {

const Op::Description gradientDescription("T_AssignGradient", testops::buildGradient, "stamp");

// Hands out memory full of a non-zero pattern, as a recycled block would be.
class DirtyMemory : public PlaneMemoryProvider {
public:
    std::shared_ptr<void> allocate(std::size_t bytes, float** data) override
    {
        // The byte count rounds up to whole floats, so 10 bytes give (10 + 3) / 4 = 3 of them. The
        // returned handle owns the vector, which keeps the pointer in data good for as long as a
        // holder keeps the handle.
        auto block = std::make_shared<std::vector<float>>((bytes + 3) / 4, 7.f);
        *data = block->data();
        return block;
    }
    const char* name() const override { return "dirty"; }
};

ImagePlane source(const Box& box, bool packed, const ChannelSet& channels)
{
    // The sample value encodes its position, so a copy shifted by one pixel, row or component
    // shows up as a mismatch: (2, 1) in component 2 holds 1 + 2 + 1000 + 0.5 = 1003.5. Quarters
    // and sums of this size are exact in a float, which lets the tests compare with equality.
    ImagePlane src(box, packed, channels);
    for (int y = box.y(); y < box.t(); ++y)
        for (int x = box.x(); x < box.r(); ++x)
            for (int z = 0; z < src.nComps(); ++z)
                src.writableAt(x, y, z) = 1 + x + 1000.f * y + 0.25f * z;
    return src;
}

// Every sample of a against b.
void expectSame(const ImagePlane& a, const ImagePlane& b)
{
    // The loops cover the box and components of a, so b needs at least the same extent for the
    // comparison to mean anything. ASSERT_EQ leaves this helper at the first mismatch, but the
    // calling test carries on.
    const Box& box = a.bounds();
    for (int z = 0; z < a.nComps(); ++z)
        for (int y = box.y(); y < box.t(); ++y)
            for (int x = box.x(); x < box.r(); ++x)
                ASSERT_EQ(a.at(x, y, z), b.at(x, y, z)) << "x " << x << " y " << y << " z " << z;
}

class PlaneAssign : public ::testing::Test {
protected:
    // The provider has to be in place before a test creates its planes, otherwise their buffers
    // would not start out filled with 7.
    void SetUp() override { setPlaneMemoryProvider(std::make_shared<DirtyMemory>()); }
    void TearDown() override
    {
        // Provider and thread count outlive the fixture object, so they are reset here to keep
        // them from leaking into later tests.
        setPlaneMemoryProvider(nullptr);
        setRenderThreads(0);
    }
};

} // namespace

TEST_F(PlaneAssign, MatchesZeroThenCopyForEveryOverlapAndLayout)
{
    struct Case {
        const char* name;
        Box src;
    };
    // Boxes exclude their right and top edges, so this is 9 by 7 pixels. The corner case, for
    // example, overlaps it in x 5 to 8 and y 4 to 6, and the rest must be cleared.
    const Box dst(0, 0, 9, 7);
    const Case cases[] = {
        {"inside with margins", Box(2, 1, 6, 5)},
        {"covers all", Box(-1, -1, 12, 9)},
        {"beside", Box(20, 0, 25, 7)},
        {"corner", Box(5, 4, 14, 11)},
        {"full rows", Box(-3, 2, 15, 4)},
        {"full columns", Box(3, -2, 5, 10)},
    };
    const ChannelSet rgba(Mask_RGBA), rgb(Mask_RGB);
    for (const Case& c : cases)
        for (bool dstPacked : {true, false})
            for (bool srcPacked : {true, false})
                for (bool used : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.name << " dst packed " << dstPacked << " src packed "
                                                    << srcPacked << " used " << used);
                    ImagePlane src = source(c.src, srcPacked, rgb); // alpha missing: zero
                    // The reference result takes the slow route of clearing everything and then
                    // copying, in the same layout and channels as the plane under test.
                    ImagePlane want(dst, dstPacked, rgba);
                    want.fillZero();
                    want.copyIntersectionFrom(src);
                    ImagePlane got(dst, dstPacked, rgba);
                    // An unused plane gets its buffer during the assignment, while a used one
                    // already has pixels that must not survive outside the overlap or in alpha.
                    if (used)
                        got = source(dst, dstPacked, rgba); // stale pixels everywhere
                    got.assignIntersectionFrom(src);
                    expectSame(got, want);
                }
}

TEST_F(PlaneAssign, ComponentsBeyondTheChannelsReadZero)
{
    for (bool packed : {true, false}) {
        ImagePlane src = source(Box(0, 0, 6, 6), packed, Mask_RGB);
        // Five components are requested for three channels, so components 3 and 4 have no channel
        // to be copied from and must be cleared.
        ImagePlane got(Box(1, 1, 5, 5), packed, Mask_RGB, 5);
        got.assignIntersectionFrom(src);
        EXPECT_EQ(got.at(2, 3, 1), src.at(2, 3, 1));
        for (int z : {3, 4})
            EXPECT_EQ(got.at(2, 3, z), 0.f) << "packed " << packed << " z " << z;
    }
}

TEST_F(PlaneAssign, LargePlaneCopiedOnManyThreadsMatchesOneThread)
{
    setRenderThreads(4);
    // The source is packed and the target planar, so samples are rearranged as well as copied. The
    // target sticks out by 10 columns on the left, 5 rows below and 10 rows above, which leaves
    // margins to clear next to the threaded copy.
    ImagePlane src = source(Box(0, 0, 1100, 1000), true, Mask_RGB);
    ImagePlane want(Box(-10, -5, 1090, 1010), false, Mask_RGB);
    want.fillZero();
    want.copyIntersectionFrom(src);
    ImagePlane got(want.bounds(), false, Mask_RGB);
    got.assignIntersectionFrom(src);
    expectSame(got, want);
}

TEST_F(PlaneAssign, FromItsOwnBufferZerosAsBefore)
{
    ImagePlane a = source(Box(0, 0, 4, 4), true, Mask_RGB);
    // Copying a plane shares its buffer, so source and target are the same memory here. The sample
    // checked below was 1 + 2 + 2000 + 0.25 = 2003.25 beforehand, and the expected result is a
    // cleared plane, not preserved pixels.
    ImagePlane shared(a);
    shared.assignIntersectionFrom(a);
    EXPECT_EQ(shared.at(2, 2, 1), 0.f);
    a.assignIntersectionFrom(a);
    EXPECT_EQ(a.at(1, 1, 0), 0.f);
}

TEST_F(PlaneAssign, FetchedPlanesReadZeroOutsideTheOperatorAndInUnusedChannels)
{
    setRenderThreads(1);
    Node n("T_AssignGradient", "G");
    Iop& op = *dynamic_cast<Iop*>(n.firstOp());
    op.validate(true);
    const ChannelSet channels{Chan_Red, Chan_Z};
    for (bool used : {false, true}) {
        ImagePlane wide(Box(-2, -1, 10, 5), true, channels);
        // The second pass starts from stale pixels, so the zeros below must be written by the
        // fetch and cannot come from a fresh buffer.
        if (used)
            wide = source(wide.bounds(), true, channels);
        op.fetchPlane(wide);
        EXPECT_EQ(wide.at(-2, -1, 0), 0.f);
        EXPECT_EQ(wide.at(9, 4, 0), 0.f);
        EXPECT_EQ(wide.at(3, 2, 1), 0.f); // the operator has no depth
        EXPECT_EQ(wide.at(3, 2, 0), 3 + 100.f * 2 + Chan_Red);
    }
}
