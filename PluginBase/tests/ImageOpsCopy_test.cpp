/*
 * Checks the copy operations: whole images, overlaps, rectangles, masked pixels, single channels,
 * padded edges and splices. Sources are mostly built from code(x, y, c), so the expected value of
 * a sample is computed from the place it should have come from. Destinations start at kOld, which
 * tells samples that were written from those that had to be left alone. Where nothing may be
 * written, as after a refused call, the tests check that the whole destination still holds kOld.
 */
#include <algorithm>
#include <stdexcept>

#include "ImageOpsTestSupport.h"
#include "PluginBase/qirImageOpsCopy.h"

using namespace opstest;
namespace ops = Qir::ImageOps;

using PluginBaseImageOpsCopy = ImageOpsTest;

namespace {
constexpr float kOld = -7.f; // what a destination holds before an operation
// Boxes are half open: x1 and y1 are the first column and row outside, so a box with x0 equal to
// x1 contains nothing.
bool inside(const Box& b, int x, int y) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; }
} // namespace

TEST_F(PluginBaseImageOpsCopy, CopyWritesTheComponentsBothImagesHave)
{
    struct Case {
        int source, destination;
    };
    for (const Case k : {Case{3, 4}, Case{4, 3}, Case{2, 2}, Case{1, 4}}) {
        const Image src = coded(Box(0, 0, 5, 5), k.source);
        // The destination starts at (1, 1) inside the larger source, so pixels must be matched by
        // coordinate: its first pixel takes source pixel (1, 1), not (0, 0).
        Image dst = constant(Box(1, 1, 4, 4), k.destination, kOld);
        ops::copy(src, dst);
        // With 3 components into 4 the last one keeps kOld, and with 4 into 3 the source's last
        // one is dropped.
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) { return c < k.source ? code(x, y, c) : kOld; }))
            << k.source << " into " << k.destination;
    }
}

TEST_F(PluginBaseImageOpsCopy, CopyOverlapCoversOnlyTheIntersection)
{
    struct Case {
        const char* what;
        Box source;
    };
    const Box dstBox(0, 0, 4, 4);
    // The partial case shares columns 2 and 3 of rows 1 and 2. The touching box begins at x = 4,
    // the first column outside the destination, so it shares no pixel.
    for (const Case k : {Case{"partial", Box(2, 1, 6, 3)}, Case{"disjoint", Box(5, 5, 8, 8)},
                         Case{"touching edge", Box(4, 0, 6, 4)}, Case{"containing", Box(-1, -1, 5, 5)}}) {
        const Image src = coded(k.source, 3);
        Image dst = constant(dstBox, 4, kOld);
        ops::copyOverlap(src, dst);
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) {
            return c < 3 && inside(k.source, x, y) ? code(x, y, c) : kOld;
        })) << k.what;
    }
}

TEST_F(PluginBaseImageOpsCopy, CopyRectPlacesTheRectangleCornerAtTheOffset)
{
    struct Case {
        const char* what;
        Box rect;
        int dx, dy;
    };
    const Image src = coded(Box(0, 0, 5, 5), 2);
    for (const Case k : {Case{"same place", Box(1, 1, 3, 4), 1, 1}, Case{"to the origin", Box(2, 2, 4, 4), 0, 0},
                         Case{"clipped by both boxes", Box(3, 3, 7, 7), 2, 2},
                         Case{"outside the destination", Box(0, 0, 2, 2), 9, 9}}) {
        Image dst = constant(Box(0, 0, 4, 4), 2, kOld);
        ops::copyRect(src, k.rect, dst, k.dx, k.dy);
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) {
            // Maps a destination pixel back to its source, the rectangle's corner landing at (dx,
            // dy). In the clipped case pixel (2, 2) reads (3, 3) and (3, 3) reads (4, 4), the last
            // pixel of the source, although the rectangle runs on to 7.
            const int sx = x - k.dx + k.rect.x0, sy = y - k.dy + k.rect.y0;
            return inside(k.rect, sx, sy) && inside(src.box(), sx, sy) ? code(sx, sy, c) : kOld;
        })) << k.what;
    }
}

TEST_F(PluginBaseImageOpsCopy, CopyChannelRegionMovesOneChannelLikeCopyRect)
{
    const Image src = coded(Box(0, 0, 4, 4), 3);
    Image dst = constant(Box(0, 0, 4, 4), 4, kOld);
    // The numbers are the source channel 2, the destination channel 0 and the offset (0, 0).
    // Destination pixel (0, 0) therefore takes channel 2 of source pixel (1, 1), and just a 2 by 2
    // corner is written.
    ops::copyChannelRegion(src, Box(1, 1, 3, 3), dst, 2, 0, 0, 0);
    EXPECT_TRUE(
        samplesAre(dst, [](int x, int y, int c) { return c == 0 && x < 2 && y < 2 ? code(x + 1, y + 1, 2) : kOld; }));
}

TEST_F(PluginBaseImageOpsCopy, MaskedCopyCopiesWholePixelsWhereTheMaskIsAboveZero)
{
    const Image src = coded(Box(0, 0, 4, 4), 3);
    // Columns: -1, 0, 0.5, 1; the mask covers rows 0 to 2 only.
    const float column[] = {-1.f, 0.f, 0.5f, 1.f};
    const Image mask = make(Box(0, 0, 4, 3), 1, [&](int x, int, int) { return column[x]; });
    Image dst = constant(Box(0, 0, 4, 4), 3, kOld);
    ops::maskedCopy(src, Box(0, 0, 4, 4), dst, mask, 0, 0);
    // Mask values of zero or below copy nothing, and a pixel the mask does not cover counts as
    // unset, so row 3 keeps kOld even in columns 2 and 3.
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) { return x >= 2 && y < 3 ? code(x, y, c) : kOld; }));

    Image untouched = constant(Box(0, 0, 4, 4), 3, kOld);
    ops::maskedCopy(src, Box(0, 0, 4, 4), untouched, constant(Box(0, 0, 4, 4), 1, 0.f), 0, 0);
    EXPECT_TRUE(samplesAre(untouched, [](int, int, int) { return kOld; }));
}

TEST_F(PluginBaseImageOpsCopy, ClampedEdgesRepeatTheNearestSourcePixel)
{
    const Image src = coded(Box(1, 1, 3, 3), 2);
    // The source holds columns and rows 1 and 2, hence the clamp to 2 and not to the box's
    // exclusive end of 3.
    const auto nearest = [](int x, int y, int c) { return code(std::clamp(x, 1, 2), std::clamp(y, 1, 2), c); };
    Image plain = constant(Box(0, 0, 4, 4), 2, kOld), scaled = constant(Box(0, 0, 4, 4), 2, kOld);
    ops::copyClampedEdges(src, plain);
    // Both variants must give the same samples here, so they are compared with the same rule.
    ops::copyClampedEdgesScaled(src, scaled);
    EXPECT_TRUE(samplesAre(plain, nearest));
    EXPECT_TRUE(samplesAre(scaled, nearest));
    // Opposite corners are checked by hand too, independently of the clamp in the lambda: (0, 0)
    // repeats source pixel (1, 1) and (3, 3) repeats (2, 2).
    EXPECT_EQ(at(plain, 0, 0, 1), code(1, 1, 1));
    EXPECT_EQ(at(plain, 3, 3, 0), code(2, 2, 0));
}

TEST_F(PluginBaseImageOpsCopy, ConstantEdgesPadWithTheEdgeColourAndZeroComponents)
{
    const Image src = coded(Box(1, 1, 3, 3), 1);
    Image wide = constant(Box(0, 0, 4, 4), 4, kOld);
    ops::copyConstantEdges(src, wide);
    // The framework's edge colour is 0 in every component.
    EXPECT_TRUE(samplesAre(
        wide, [](int x, int y, int c) { return c == 0 && inside(Box(1, 1, 3, 3), x, y) ? code(x, y, 0) : 0.f; }));

    // The opposite case: with fewer components in the destination than in the source, the first
    // two are copied and the rest ignored.
    const Image four = coded(Box(0, 0, 4, 4), 4);
    Image narrow = constant(Box(0, 0, 4, 4), 2, kOld);
    ops::copyConstantEdges(four, narrow);
    EXPECT_TRUE(samplesAre(narrow, code));
}

TEST_F(PluginBaseImageOpsCopy, GatherChannelsReadsTheMappedSourceChannel)
{
    const Image src = coded(Box(0, 0, 4, 4), 4);
    Image four = constant(Box(0, 0, 4, 4), 4, kOld), two = constant(Box(0, 0, 4, 4), 2, kOld);
    // Entry c of the map names the source channel for destination channel c, and a source channel
    // may be read twice, as 0 is here for channels 2 and 3. A destination with two components uses
    // the first two entries.
    ops::gatherChannels(src, four, {2, 3, 0, 0});
    ops::gatherChannels(src, two, {0, 1, 0, 0});
    const int map[] = {2, 3, 0, 0};
    EXPECT_TRUE(samplesAre(four, [&](int x, int y, int c) { return code(x, y, map[c]); }));
    EXPECT_TRUE(samplesAre(two, code));
}

TEST_F(PluginBaseImageOpsCopy, ChannelIndicesOutsideTheImagesAreRefused)
{
    const Image src = coded(Box(0, 0, 4, 4), 2);
    Image dst = constant(Box(0, 0, 4, 4), 3, kOld);
    // The destination has three channels, so the third map entry is in use, and it names channel 2
    // of a source that has only 0 and 1.
    EXPECT_THROW(ops::gatherChannels(src, dst, {0, 1, 2, 0}), std::out_of_range);
    EXPECT_THROW(ops::copyChannel(src, dst, 2, 0), std::out_of_range);
    // Here the destination index is at fault: 3 is one past its last channel. In the call before
    // it was the source index.
    EXPECT_THROW(ops::copyChannel(src, dst, 0, 3), std::out_of_range);
    EXPECT_THROW(ops::copyChannelRange(src, dst, 0, 2), std::out_of_range);
    EXPECT_THROW(ops::copyChannelRegion(src, Box(0, 0, 4, 4), dst, -1, 0, 0, 0), std::out_of_range);
    // Some channels in the refused calls were valid, such as the first two of the gather, so the
    // indices must be checked before the first sample is written.
    EXPECT_TRUE(samplesAre(dst, [](int, int, int) { return kOld; }));
}

TEST_F(PluginBaseImageOpsCopy, CopyChannelLeavesTheOtherChannelsAlone)
{
    const Image src = coded(Box(0, 0, 4, 4), 4);
    Image dst = constant(Box(0, 0, 4, 4), 4, kOld);
    // Two copies into one destination, crossing channels 0 and 3. The second must not disturb what
    // the first wrote, and channels 1 and 2 must keep kOld.
    ops::copyChannel(src, dst, 0, 3);
    ops::copyChannel(src, dst, 3, 0);
    EXPECT_TRUE(samplesAre(dst, [](int x, int y, int c) {
        return c == 0 ? code(x, y, 3) : c == 3 ? code(x, y, 0) : kOld;
    }));
}

TEST_F(PluginBaseImageOpsCopy, CopyChannelRangeIsInclusiveAndEmptyWhenReversed)
{
    struct Case {
        int first, last;
    };
    const Image src = coded(Box(0, 0, 4, 4), 3);
    // Both ends are included, so 1 to 1 copies one channel. The reversed range 2 to 1 copies none
    // and does not throw.
    for (const Case k : {Case{0, 2}, Case{0, 1}, Case{1, 1}, Case{2, 1}}) {
        Image dst = constant(Box(0, 0, 4, 4), 4, kOld);
        ops::copyChannelRange(src, dst, k.first, k.last);
        EXPECT_TRUE(
            samplesAre(dst, [&](int x, int y, int c) { return c >= k.first && c <= k.last ? code(x, y, c) : kOld; }))
            << k.first << " to " << k.last;
    }
}

TEST_F(PluginBaseImageOpsCopy, SpliceTakesTheFirstImageThenTheSecond)
{
    struct Case {
        bool byRows;
        Box first, second;
    };
    const auto firstValue = [](int x, int y, int c) { return code(x, y, c); };
    const auto secondValue = [](int x, int y, int c) { return 1000.f + code(x, y, c); };
    // Stacked (rows 0-1 and 1-3, overlapping in row 1; row 4 covered by
    // neither), then side by side.
    for (const Case k : {Case{true, Box(0, 0, 5, 2), Box(0, 1, 5, 4)}, Case{false, Box(0, 0, 2, 5), Box(1, 0, 4, 5)}}) {
        const Image first = make(k.first, 2, firstValue), second = make(k.second, 2, secondValue);
        Image dst = constant(Box(0, 0, 5, 5), 2, kOld);
        ops::splice(first, second, dst, k.byRows);
        EXPECT_TRUE(samplesAre(dst, [&](int x, int y, int c) {
            // The splice runs along y for rows and along x for columns, so only that coordinate
            // decides which image a pixel comes from.
            const int along = k.byRows ? y : x;
            const int f0 = k.byRows ? k.first.y0 : k.first.x0, f1 = k.byRows ? k.first.y1 : k.first.x1;
            const int s0 = k.byRows ? k.second.y0 : k.second.x0, s1 = k.byRows ? k.second.y1 : k.second.x1;
            if (along >= f0 && along < f1)
                return firstValue(x, y, c);
            return along >= s0 && along < s1 ? secondValue(x, y, c) : kOld;
        })) << (k.byRows ? "rows" : "columns");
    }
}

TEST_F(PluginBaseImageOpsCopy, AnEmptyDestinationBoxChangesNothing)
{
    const Image src = coded(Box(0, 0, 4, 4), 1);
    Image dst = constant(Box(0, 0, 4, 4), 1, kOld);
    // The rectangle runs from x = 2 to x = 2, so it has height but no width.
    ops::copyRect(src, Box(2, 2, 2, 4), dst, 0, 0);
    // The offset puts the rectangle at x = 4, just past the destination, so nothing is left after
    // clipping even though the mask is set everywhere.
    ops::maskedCopy(src, Box(1, 1, 3, 3), dst, constant(Box(0, 0, 4, 4), 1, 1.f), 4, 0);
    EXPECT_TRUE(samplesAre(dst, [](int, int, int) { return kOld; }));
}

TEST_F(PluginBaseImageOpsCopy, ASourceThatDoesNotCoverTheDestinationIsRefused)
{
    // The source starts at x = 1, which leaves column 0 of the destination without a source pixel.
    const Image src = coded(Box(1, 0, 4, 4), 2);
    Image dst = constant(Box(0, 0, 4, 4), 2, kOld);
    EXPECT_THROW(ops::copy(src, dst), std::invalid_argument);
    EXPECT_THROW(ops::copyChannel(src, dst, 0, 1), std::invalid_argument);
    // The other columns could have been copied, so this shows that coverage is checked before
    // anything is written.
    EXPECT_TRUE(samplesAre(dst, [](int, int, int) { return kOld; }));
    // The edge rules read outside the source by design.
    ops::copyClampedEdges(src, dst);
    // Column 0 repeats source column 1 of the same row.
    EXPECT_EQ(at(dst, 0, 2, 1), code(1, 2, 1));
}
