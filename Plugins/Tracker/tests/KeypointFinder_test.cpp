#include "TrackerTestImages.h"

#include <Tracker/KeypointFinder.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using Quennel::Research::BlobKeypointFinder;
using Quennel::Research::CornerKeypointFinder;
using Quennel::Research::findZoomMarker;
using Quennel::Research::KeypointFinder;

namespace {

// One grey channel, rows bottom first.
struct Grey {
    int w, h;
    std::vector<float> v;
    Grey(int w_, int h_, float fill) : w(w_), h(h_), v(static_cast<std::size_t>(w_ * h_), fill) {}
    float& at(int x, int y) { return v[static_cast<std::size_t>(y * w + x)]; }
    void disk(float cx, float cy, float r, float value)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                    at(x, y) = value;
    }
};

// The finders' maps, read back after a search.
template <class Finder> struct Probe : Finder {
    using Finder::bestLevelMap;
    using Finder::greyImage;
    using Finder::levels;
    using Finder::responseMap;
    float response(int x, int y) const { return responseMap[static_cast<std::size_t>(y) * this->width + x]; }
    bool find(float point[2], const Grey& g, float x0, float y0, float x1, float y1)
    {
        return Finder::find(point, g.v.data(), static_cast<std::uint64_t>(g.h), static_cast<std::uint64_t>(g.w), 1, x0,
                            y0, x1, y1);
    }
    bool findAnywhere(float point[2], const Grey& g) { return find(point, g, 0, 0, float(g.w), float(g.h)); }
    // Whether pixel (x, y) of g was a candidate with a positive response.
    bool respondsAt(const Grey& g, int x, int y)
    {
        float point[2];
        findAnywhere(point, g);
        return response(x, y) > 0.f;
    }
};
using BlobProbe = Probe<BlobKeypointFinder>;
using CornerProbe = Probe<CornerKeypointFinder>;

// A corner finder whose detector only names the winning pixel, so that the
// refinement runs on a chosen image around a chosen pixel.
struct RefineProbe : CornerKeypointFinder {
    int winX = 0, winY = 0;
    float response = 1.f;
    bool detect() override
    {
        responseMap[static_cast<std::size_t>(winY) * width + winX] = response;
        return true;
    }
};

TEST(KeypointFinder, ImagesBelowTwiceTheWindowFindNothingAndLeaveThePoint)
{
    struct Case {
        bool blob;
        int w, h;
    };
    for (const Case& c : {Case{true, 25, 100}, Case{true, 100, 25}, Case{false, 21, 22}, Case{false, 22, 21}}) {
        SCOPED_TRACE(testing::Message() << (c.blob ? "blob " : "corner ") << c.w << " x " << c.h);
        Grey g(c.w, c.h, 1.f);
        g.disk(c.w / 2.f, c.h / 2.f, 3, 0.f);
        float point[2] = {-7, -9};
        std::unique_ptr<KeypointFinder> finder;
        if (c.blob)
            finder = std::make_unique<BlobKeypointFinder>();
        else
            finder = std::make_unique<CornerKeypointFinder>();
        EXPECT_FALSE(finder->find(point, g.v.data(), c.h, c.w, 1, 0, 0, float(c.w), float(c.h)));
        EXPECT_EQ(point[0], -7);
        EXPECT_EQ(point[1], -9);
    }
}

TEST(KeypointFinder, TwentyTwoSquareCanHoldACorner)
{
    // A dark quadrant with its corner on pixel (11, 11).
    Grey g(22, 22, 1.f);
    for (int y = 11; y < 22; ++y)
        for (int x = 11; x < 22; ++x)
            g.at(x, y) = 0.f;
    CornerProbe finder;
    float point[2] = {0, 0};
    ASSERT_TRUE(finder.findAnywhere(point, g));
    EXPECT_NEAR(point[0], 11, 1.5);
    EXPECT_NEAR(point[1], 11, 1.5);
}

TEST(KeypointFinder, LevelCountFollowsTheSmallerSide)
{
    struct Case {
        bool blob;
        int w, h;
        std::uint64_t levels;
    };
    for (const Case& c :
         {Case{true, 26, 26, 1}, Case{true, 60, 200, 2}, Case{true, 200, 60, 2}, Case{true, 110, 110, 3},
          Case{true, 103, 104, 2}, Case{true, 1000, 800, 3}, Case{false, 200, 200, 1}}) {
        SCOPED_TRACE(testing::Message() << (c.blob ? "blob " : "corner ") << c.w << " x " << c.h);
        Grey g(c.w, c.h, 0.5f);
        float point[2];
        if (c.blob) {
            BlobProbe finder;
            finder.findAnywhere(point, g);
            EXPECT_EQ(finder.levels, c.levels);
        } else {
            CornerProbe finder;
            finder.findAnywhere(point, g);
            EXPECT_EQ(finder.levels, c.levels);
        }
    }
}

TEST(KeypointFinder, BlobCandidateNeedsThirtyThreeRingSamplesOnOneSide)
{
    // The 40 ring offsets in reading order; the first `first` get value a,
    // the next `second` value b, the rest stay at the centre's 0.5.
    const int ring[40][2] = {{-5, -2}, {-5, -1}, {-5, 0}, {-5, 1},  {-5, 2}, {-4, -4}, {-4, -3}, {-4, -2},
                             {-4, 2},  {-4, 3},  {-4, 4}, {-3, -4}, {-3, 4}, {-2, -5}, {-2, -4}, {-2, 4},
                             {-2, 5},  {-1, -5}, {-1, 5}, {0, -5},  {0, 5},  {1, -5},  {1, 5},   {2, -5},
                             {2, -4},  {2, 4},   {2, 5},  {3, -4},  {3, 4},  {4, -4},  {4, -3},  {4, -2},
                             {4, 2},   {4, 3},   {4, 4},  {5, -2},  {5, -1}, {5, 0},   {5, 1},   {5, 2}};
    struct Case {
        int first;
        float a;
        int second;
        float b;
        bool candidate;
    };
    for (const Case& c :
         {Case{32, 0.3f, 0, 0.5f, false}, Case{33, 0.3f, 0, 0.5f, true}, Case{33, 0.8f, 0, 0.5f, true},
          Case{32, 0.8f, 8, 0.3f, false}, Case{40, 0.3f, 0, 0.5f, true}, Case{33, 0.57f, 0, 0.5f, false}}) {
        SCOPED_TRACE(testing::Message() << c.first << " at " << c.a << ", " << c.second << " at " << c.b);
        Grey g(26, 26, 0.5f);
        for (int k = 0; k < c.first + c.second; ++k)
            g.at(13 + ring[k][0], 13 + ring[k][1]) = k < c.first ? c.a : c.b;
        BlobProbe finder;
        EXPECT_EQ(finder.respondsAt(g, 13, 13), c.candidate);
    }
}

TEST(KeypointFinder, CornerCandidateNeedsARunOfTwentyRoundTheRing)
{
    const int ring[28][2] = {{-5, -2}, {-5, -1}, {-5, 0}, {-5, 1},  {-5, 2},  {-4, 3},  {-3, 4},
                             {-2, 5},  {-1, 5},  {0, 5},  {1, 5},   {2, 5},   {3, 4},   {4, 3},
                             {5, 2},   {5, 1},   {5, 0},  {5, -1},  {5, -2},  {4, -3},  {3, -4},
                             {2, -5},  {1, -5},  {0, -5}, {-1, -5}, {-2, -5}, {-3, -4}, {-4, -3}};
    struct Case {
        int start, length; // samples start .. start + length - 1, round the ring
        float value;
        bool candidate;
    };
    for (const Case& c :
         {Case{0, 19, 0.8f, false}, Case{0, 20, 0.8f, true}, Case{1, 20, 0.8f, true}, Case{20, 20, 0.8f, true},
          Case{21, 19, 0.8f, false}, Case{5, 20, 0.2f, true}, Case{3, 28, 0.56f, true}, Case{3, 28, 0.54f, false}}) {
        SCOPED_TRACE(testing::Message() << "from " << c.start << ", " << c.length << " at " << c.value);
        // A single bright pixel beside the centre gives it a positive
        // Harris response without touching the ring.
        Grey g(24, 24, 0.5f);
        g.at(13, 13) = 0.9f;
        for (int k = 0; k < c.length; ++k) {
            const int* o = ring[(c.start + k) % 28];
            g.at(12 + o[0], 12 + o[1]) = c.value;
        }
        CornerProbe finder;
        EXPECT_EQ(finder.respondsAt(g, 12, 12), c.candidate);
    }
}

TEST(KeypointFinder, DiskIsFoundAtItsCentreInsideTheBoxOnly)
{
    // Around a bright dot on a flat ground every cell lies at or above the
    // ring's mean, so the patch is constant; that must not poison the maps.
    struct Case {
        float ground, dot, tolerance;
    };
    for (const Case& c : {Case{1.f, 0.f, 1e-3f}, Case{0.f, 1.f, 1.f}}) {
        SCOPED_TRACE(testing::Message() << "disk of " << c.dot << " on " << c.ground);
        Grey g(64, 64, c.ground);
        g.disk(32, 32, 3, c.dot);
        BlobProbe finder;
        float point[2] = {0, 0};
        EXPECT_TRUE(finder.find(point, g, 24, 24, 40, 40));
        EXPECT_NEAR(point[0], 32, c.tolerance);
        EXPECT_NEAR(point[1], 32, c.tolerance);
        for (float r : finder.responseMap)
            ASSERT_FALSE(std::isnan(r));
        EXPECT_FALSE(finder.find(point, g, 0, 0, 20, 20));
        EXPECT_FALSE(finder.find(point, g, 33, 0, 64, 64));
    }
}

TEST(KeypointFinder, LargerDisksAreFoundOnCoarserLevels)
{
    // The best template response moves up the pyramid as the disk grows;
    // the centroid over that level's blob still lands on the centre.
    struct Case {
        float radius;
        std::int64_t level;
    };
    for (const Case& c : {Case{3, 0}, Case{6, 1}, Case{12, 2}}) {
        SCOPED_TRACE(testing::Message() << "radius " << c.radius);
        Grey g(110, 110, 1.f);
        g.disk(55.3f, 54.6f, c.radius, 0.f);
        BlobProbe finder;
        float point[2] = {0, 0};
        ASSERT_TRUE(finder.findAnywhere(point, g));
        EXPECT_NEAR(point[0], 55.3f, 0.5f);
        EXPECT_NEAR(point[1], 54.6f, 0.5f);
        EXPECT_EQ(finder.bestLevelMap[55 * 110 + 55], c.level);
    }
}

TEST(KeypointFinder, ThreeChannelsAreWeightedOtherCountsReadTheFirst)
{
    // A disk that differs from the white ground in the given channels only.
    struct Case {
        std::uint64_t channels;
        float disk[4];
        bool found;
    };
    for (const Case& c :
         {Case{3, {1, 1, 0}, true}, Case{3, {0.765f, 1, 1}, false}, Case{3, {1, 0.85f, 1}, true}, Case{2, {0, 1}, true},
          Case{2, {1, 0}, false}, Case{4, {1, 0, 0, 0}, false}, Case{1, {0}, true}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, disk " << c.disk[0] << " " << c.disk[1] << " "
                                        << c.disk[2]);
        std::vector<float> pixels(64 * 64 * c.channels, 1.f);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if ((x - 32) * (x - 32) + (y - 32) * (y - 32) <= 9)
                    for (std::uint64_t k = 0; k < c.channels; ++k)
                        pixels[(y * 64 + x) * c.channels + k] = c.disk[k];
        BlobKeypointFinder finder;
        float point[2];
        EXPECT_EQ(finder.find(point, pixels.data(), 64, 64, c.channels, 24, 24, 40, 40), c.found);
    }
}

TEST(KeypointFinder, OfTwoEqualBlobsTheFirstInRowOrderWins)
{
    struct Case {
        float ax, ay, bx, by;
    };
    for (const Case& c : {Case{32, 20, 32, 44}, Case{20, 32, 44, 32}}) {
        SCOPED_TRACE(testing::Message() << "(" << c.ax << ", " << c.ay << ") and (" << c.bx << ", " << c.by << ")");
        Grey g(64, 64, 1.f);
        g.disk(c.ax, c.ay, 3, 0.f);
        g.disk(c.bx, c.by, 3, 0.f);
        BlobProbe finder;
        float point[2] = {0, 0};
        EXPECT_TRUE(finder.findAnywhere(point, g));
        EXPECT_NEAR(point[0], c.ax, 1.0);
        EXPECT_NEAR(point[1], c.ay, 1.0);
    }
}

TEST(KeypointFinder, SearchesShareBuffersButNoResults)
{
    Grey dot(64, 64, 1.f), blank(64, 64, 1.f);
    dot.disk(32, 32, 3, 0.f);
    BlobProbe finder;
    float point[2];
    ASSERT_TRUE(finder.findAnywhere(point, dot));
    const float* grey = finder.greyImage.data();
    EXPECT_FALSE(finder.findAnywhere(point, blank));
    EXPECT_EQ(finder.greyImage.data(), grey);
    for (float r : finder.responseMap)
        ASSERT_EQ(r, 0.f);
}

// The part of each pixel inside the wedge between the rays from the apex
// along (1, 2) and (2, 1), from 4 x 4 samples.
Grey wedge(int size, float apexX, float apexY)
{
    Grey g(size, size, 0.f);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int in = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const float dx = x - 0.375f + 0.25f * i - apexX, dy = y - 0.375f + 0.25f * j - apexY;
                    in += dy <= 2 * dx && 2 * dy >= dx;
                }
            g.at(x, y) = in / 16.f;
        }
    return g;
}

TEST(KeypointFinder, CornerRefinementStaysWithinHalfTheWindow)
{
    struct Case {
        float apexX, apexY; // relative to the winning pixel (20, 20)
        bool refined;
    };
    for (const Case& c : {Case{-2, -2, true}, Case{-3, 1, true}, Case{-8, -8, false}, Case{-7, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "apex at (" << c.apexX << ", " << c.apexY << ")");
        const Grey g = wedge(40, 20 + c.apexX, 20 + c.apexY);
        RefineProbe finder;
        finder.winX = finder.winY = 20;
        float point[2] = {0, 0};
        EXPECT_TRUE(finder.find(point, g.v.data(), 40, 40, 1, 0, 0, 40, 40));
        if (c.refined) {
            EXPECT_NEAR(point[0], 20 + c.apexX, 0.75);
            EXPECT_NEAR(point[1], 20 + c.apexY, 0.75);
        } else {
            EXPECT_EQ(point[0], 20);
            EXPECT_EQ(point[1], 20);
        }
    }
}

TEST(KeypointFinder, CornerScoreIsWeightedByANormalisedGaussianBeforeItsThreshold)
{
    // A response at the middle pixel scores R d / (2 pi W H); it must be
    // above 1e-8. Each pair sits 4 % either side of that, so the same
    // response passes on a small image and fails on a larger one.
    struct Case {
        int w, h;
        float divisor, response;
        bool found;
    };
    for (const Case& c :
         {Case{40, 40, 3, 3.2e-5f, false}, Case{40, 40, 3, 3.5e-5f, true}, Case{80, 80, 3, 3.5e-5f, false},
          Case{80, 80, 3, 1.4e-4f, true}, Case{80, 40, 3, 6.5e-5f, false}, Case{80, 40, 3, 7.0e-5f, true},
          Case{40, 40, 70, 1.4e-6f, false}, Case{40, 40, 70, 1.5e-6f, true}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << ", divisor " << c.divisor << ", response "
                                        << c.response);
        // Flat, so the refinement keeps the pixel.
        const Grey g(c.w, c.h, 0.5f);
        RefineProbe finder;
        finder.winX = c.w / 2;
        finder.winY = c.h / 2;
        finder.response = c.response;
        finder.centreWeightDivisor = c.divisor;
        float point[2] = {-7, -9};
        EXPECT_EQ(finder.find(point, g.v.data(), c.h, c.w, 1, 0, 0, float(c.w), float(c.h)), c.found);
        EXPECT_EQ(point[0], c.found ? c.w / 2 : -7);
        EXPECT_EQ(point[1], c.found ? c.h / 2 : -9);
    }
}

TEST(KeypointFinder, CornerRefinementReachesHalfTheWindowNotItsRadius)
{
    // Two lit pixels, 1 at (u + 1, v) and 0.5 at (u, v + 1), give exactly two
    // pixels with both central differences above 0.1, (u, v) and
    // (u + 1, v + 1); their gradient lines meet at (u - 1, v + 2). The
    // winning pixel is placed so that this point lies the given offset away.
    struct Case {
        int dx, dy; // the refined point minus the winning pixel
        bool refined;
    };
    for (const Case& c : {Case{-1, 5, true}, Case{-5, 2, true}, Case{-4, 4, false}, Case{-5, 3, false}}) {
        SCOPED_TRACE(testing::Message() << "refined point at (" << c.dx << ", " << c.dy << ")");
        const int u = 20, v = 20;
        Grey g(40, 40, 0.f);
        g.at(u + 1, v) = 1.f;
        g.at(u, v + 1) = 0.5f;
        RefineProbe finder;
        finder.winX = u - 1 - c.dx;
        finder.winY = v + 2 - c.dy;
        float point[2] = {0, 0};
        EXPECT_TRUE(finder.find(point, g.v.data(), 40, 40, 1, 0, 0, 40, 40));
        EXPECT_NEAR(point[0], c.refined ? u - 1 : finder.winX, 1e-4);
        EXPECT_NEAR(point[1], c.refined ? v + 2 : finder.winY, 1e-4);
    }
}

TEST(KeypointFinder, DegenerateCornerSystemKeepsThePixel)
{
    // One straight diagonal edge: every gradient line is the same line.
    Grey g(40, 40, 0.f);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            g.at(x, y) = x + y > 40 ? 1.f : 0.f;
    RefineProbe finder;
    finder.winX = finder.winY = 20;
    float point[2] = {0, 0};
    EXPECT_TRUE(finder.find(point, g.v.data(), 40, 40, 1, 0, 0, 40, 40));
    EXPECT_EQ(point[0], 20);
    EXPECT_EQ(point[1], 20);
    // Outside the box the pixel is still reported, but refused.
    EXPECT_FALSE(finder.find(point, g.v.data(), 40, 40, 1, 0, 0, 10, 10));
    EXPECT_EQ(point[0], 20);
}

TEST(KeypointFinder, ZoomMarkerFollowsTheSnapMode)
{
    // A 64 x 64 grab at (100, 50). The finder's box is the pattern box
    // relative to the search box, the marker the finder's point from the
    // grab's corner. A black disk at image pixel (32, 32), a dark quadrant's
    // corner at (32, 32) for the corner mode.
    const int grab[4] = {100, 50, 163, 113};
    const float search[4] = {100, 50, 164, 114}, shifted[4] = {100.7f, 50.4f, 164, 114};
    const float inside[4] = {120, 70, 143, 93}, aside[4] = {100, 50, 115, 65};
    // Reaches pixel 32 from the grab's corner, not from the shifted search box's.
    const float edge[4] = {120, 70, 132.5f, 93};
    const auto disk = TrackerTest::makeBytes(
        64, 64, 3, [](int x, int y, int) { return (x - 32) * (x - 32) + (y - 32) * (y - 32) <= 9 ? 0 : 255; });
    const auto blank = TrackerTest::makeBytes(64, 64, 3, [](int, int, int) { return 255; });
    const auto quadrant =
        TrackerTest::makeBytes(64, 64, 3, [](int x, int y, int c) { return x >= 32 && y >= 32 ? 20 * c : 255; });
    using Bytes = Norv::Image::ImageBuffer<unsigned char>;
    struct Case {
        int mode;
        const Bytes* image;
        const float* search;
        const float* pattern;
        bool found;
        float tolerance;
    };
    for (const Case& c : {Case{1, &disk, search, inside, true, 1e-3f}, Case{1, &disk, shifted, inside, true, 1e-3f},
                          Case{1, &disk, search, edge, true, 1e-3f}, Case{1, &disk, shifted, edge, false, 0},
                          Case{1, &disk, search, aside, false, 0}, Case{2, &quadrant, search, inside, true, 1.5f},
                          Case{2, &blank, search, inside, false, 0}, Case{0, &disk, search, inside, false, 0},
                          Case{3, &disk, search, inside, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", search from " << c.search[0] << ", pattern to "
                                        << c.pattern[2]);
        BlobKeypointFinder blobs;
        CornerKeypointFinder corners;
        // A marker from an earlier search that must not survive.
        float mx = 1, my = 2;
        ASSERT_TRUE(findZoomMarker(disk, grab, search, inside, 1, blobs, corners, mx, my));
        EXPECT_EQ(findZoomMarker(*c.image, grab, c.search, c.pattern, c.mode, blobs, corners, mx, my), c.found);
        if (c.found) {
            EXPECT_NEAR(mx, 132, c.tolerance);
            EXPECT_NEAR(my, 82, c.tolerance);
        } else {
            EXPECT_EQ(mx, -FLT_MAX);
            EXPECT_EQ(my, -FLT_MAX);
        }
        if (c.mode == 2) {
            EXPECT_FLOAT_EQ(corners.harrisK, 0.04f);
            EXPECT_FLOAT_EQ(corners.centreWeightDivisor, 3.0f);
        }
    }
}

} // namespace
