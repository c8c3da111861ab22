/*
 * Checks a cache that keeps pixel copies under a frame number, a text key and a hash. An insert
 * copies the image in; a find succeeds only when frame, key, hash, box, channel count and pixel
 * type agree, and it then fills the image the caller supplies. The tests also cover a cache
 * without a device, removal by frame range, the key listing, and threads that insert and find at
 * the same time.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Panorama/PanoramaImageCache.h"
#include "StitchTestSupport.h"

namespace {

using namespace stitchtest;
using Qir::ImageStitcher::ImageCache;

class StitcherImageCache : public StitchTest {};

TEST_F(StitcherImageCache, FindNeedsTheSameHashAndShape)
{
    ImageCache cache(cpu());
    const Box box(0, 0, 4, 3);
    cache.insert(10, "a", 7, filled(box, 2, 1.f));
    cache.insert(10, "a", 7, filled(box, 2, 2.f)); // the second insert wins
    // Filled with -1, a value no entry holds, so that a refused find which wrote anything would
    // show.
    Image out = filled(box, 2, -1.f);
    EXPECT_FALSE(cache.find(10, "a", 8, out));
    EXPECT_EQ(at(out, 0, 0), -1.f);
    EXPECT_FALSE(cache.find(11, "a", 7, out));
    EXPECT_FALSE(cache.find(10, "b", 7, out));
    ASSERT_TRUE(cache.find(10, "a", 7, out));
    EXPECT_EQ(maxAbsDifference(out, filled(box, 2, 2.f)), 0.f);
    // An entry of another shape is refused, out untouched.
    for (const Image& other : {filled(Box(0, 0, 5, 3), 2, -1.f), filled(box, 1, -1.f),
                               Image(Qir::Image::Info(box, 2, Qir::Pixel::eUInt32), *cpu())}) {
        Image o = other;
        EXPECT_FALSE(cache.find(10, "a", 7, o));
        // The UInt32 image was never filled, so it has no known value to compare.
        if (o.dataType() == Qir::Pixel::eFloat32) {
            EXPECT_EQ(at(o, 0, 0), -1.f);
        }
    }
    // The cache keeps its own copy.
    Image source = filled(box, 2, 3.f);
    cache.insert(10, "c", 1, source);
    at(source, 0, 0) = 9.f;
    Image c = blank(box, 2);
    ASSERT_TRUE(cache.find(10, "c", 1, c));
    EXPECT_EQ(at(c, 0, 0), 3.f);
}

TEST_F(StitcherImageCache, WithoutADeviceNothingIsStored)
{
    ImageCache cache;
    cache.insert(1, "k", 1, filled(Box(0, 0, 2, 2), 1, 1.f));
    Image out = blank(Box(0, 0, 2, 2), 1);
    EXPECT_FALSE(cache.find(1, "k", 1, out));
    cache.setDevice(cpu());
    cache.insert(1, "k", 1, filled(Box(0, 0, 2, 2), 1, 1.f));
    EXPECT_TRUE(cache.find(1, "k", 1, out));
}

TEST_F(StitcherImageCache, EraseOutsideKeepsTheEndsAndDumpListsKeys)
{
    ImageCache cache(cpu());
    const Image im = filled(Box(0, 0, 1, 1), 1, 1.f);
    for (int f : {9, 10, 20, 21})
        cache.insert(f, "k", 1, im);
    cache.insert(10, "b", 1, im);
    cache.insert(10, "a", 1, im);
    // Both ends of the range are kept: 9 and 21 go, 10 and 20 stay.
    cache.eraseFramesOutside(10, 20);
    Image out = blank(im.box(), 1);
    EXPECT_FALSE(cache.find(9, "k", 1, out));
    EXPECT_TRUE(cache.find(10, "k", 1, out));
    EXPECT_TRUE(cache.find(20, "k", 1, out));
    EXPECT_FALSE(cache.find(21, "k", 1, out));
    std::ostringstream os;
    cache.dump(10, os);
    // Keys come out sorted, not in their insertion order k, b, a. A frame without entries, such as
    // 15 below, gives just the brackets.
    EXPECT_EQ(os.str(), "[a , b , k , ]\n");
    testing::internal::CaptureStdout();
    cache.dump(15);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]\n");
    cache.clear();
    EXPECT_FALSE(cache.find(10, "k", 1, out));
}

TEST_F(StitcherImageCache, ConcurrentInsertsAndFindsKeepEntriesWhole)
{
    ImageCache cache(cpu());
    const Box box(0, 0, 32, 16);
    std::vector<std::thread> threads;
    // Each thread writes only the slots at its own index, so the counters need no lock, and they
    // are read after the joins.
    std::vector<int> torn(8, 0), found(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Image mine = blank(box, 2);
            for (int i = 0; i < 60; ++i) {
                // Differs for each insert, such as 3007 for thread 3 at i = 7, so an image mixing
                // two inserts holds unequal floats and counts as torn.
                const float v = float(t * 1000 + i);
                std::fill(static_cast<float*>(mine.data()), static_cast<float*>(mine.data()) + 32 * 16 * 2, v);
                cache.insert(i % 5, "shared", 1, mine);
                cache.insert(i % 5, "own" + std::to_string(t), 1, mine);
                Image got = blank(box, 2);
                if (cache.find((i + 2) % 5, "shared", 1, got)) {
                    ++found[t];
                    const float* p = static_cast<const float*>(got.data());
                    for (int k = 1; k < 32 * 16 * 2; ++k)
                        if (p[k] != p[0])
                            ++torn[t];
                }
            }
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(torn[t], 0);
        Image got = blank(box, 2);
        for (int f = 0; f < 5; ++f) {
            ASSERT_TRUE(cache.find(f, "own" + std::to_string(t), 1, got));
            // The last of this thread's inserts into frame f.
            const int last = 55 + f;
            // i runs to 59, so frame f was last written at i = 55 + f: for frame 3 that is 58, and
            // thread 2 left 2058 there. No other thread writes this key, so the value is fixed
            // whatever the timing.
            EXPECT_EQ(at(got, 31, 15, 1), float(t * 1000 + last));
        }
    }
}

} // namespace
