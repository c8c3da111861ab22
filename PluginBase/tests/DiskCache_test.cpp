/*
 * Checks the disk cache that stores an image plane as one file per channel, from key and file
 * layout to damaged entries, failed writes and competing threads. Most tests write a plane of
 * position-coded samples under a key, read it into a second plane and compare both the samples and
 * the returned channel set, which names the channels that really went through. The fixture routes
 * file writes through a counting function that can fail a chosen call, and its counters are shared
 * globals that have to be reset before each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "../src/qirDiskCacheDetail.h"
#include "HostPlaneTestSupport.h"
#include "PluginBase/qirDiskCache.h"
#include "PluginBase/qirHostImageBridge.h"
#include "Qir/QirLibrary.h"
#include "Qir/Testing.h"

namespace {

using namespace planetest;
using namespace Quennel::AmbrelPlugins;

const Hash kKey(0x1234abcd5678ef01ull);

// Binary mode keeps the header and sample bytes unaltered. A file that cannot be opened gives an
// empty string, which the size checks then catch.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are in place when the function returns.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Hash keyPlus(Channel c) { return diskCacheChannelKey(kKey, c); }

ImagePlane codedPlane(const Box& box, const ChannelSet& channels, bool packed = false)
{
    ImagePlane plane(box, packed, channels);
    fillCoded(plane);
    return plane;
}

// Counts the write calls of the cache files and can fail one of them.
std::atomic<int> gWrites{0}, gFullPieces{0}, gFailAt{-1};
// Has the signature of fwrite, whose place it takes. The call number n counts from 0, and a
// gFailAt of -1 matches no call, so nothing fails unless a test asks for it.
std::size_t countingWrite(const void* data, std::size_t size, std::size_t count, std::FILE* file)
{
    const int n = gWrites++;
    if (size == kDiskCacheWritePiece)
        ++gFullPieces;
    // Zero items written is how fwrite reports a failure, and no byte of this call reaches the
    // file.
    if (n == gFailAt)
        return 0;
    return std::fwrite(data, size, count, file);
}

class DiskCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gWrites = 0;
        gFullPieces = 0;
        gFailAt = -1;
        detail::setDiskCacheFileWrite(&countingWrite);
    }
    // Null gives writing back to the default function, so the counter does not stay installed
    // after the fixture is gone.
    void TearDown() override { detail::setDiskCacheFileWrite(nullptr); }

    // GoogleTest builds a new fixture for each test, and the tests that count files rely on this
    // folder starting empty.
    CacheFolder cache;
};

TEST_F(DiskCacheTest, ChannelKeyIsThePlaneKeyWithTheChannelAppended)
{
    Hash expected = kKey;
    // Green enters the hash as its channel number, 2. Changing how the key is formed would orphan
    // entries that are already on disk.
    expected.append(2);
    EXPECT_EQ(diskCacheChannelKey(kKey, Chan_Green), expected);
}

TEST_F(DiskCacheTest, RgbPlaneWritesOneEntryPerChannelAndReadsItBack)
{
    // The right and top edges are exclusive, so this box is 5 samples wide and 3 high.
    const Box box(2, 1, 7, 4);
    ImagePlane plane = codedPlane(box, Mask_RGB);
    EXPECT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Mask_RGB));
    EXPECT_EQ(cache.files().size(), 3u);
    for (Channel c : {Chan_Red, Chan_Green, Chan_Blue}) {
        const std::string bytes = fileBytes(cache.pathOf(keyPlus(c)));
        // An 8-byte header and 15 floats of 4 bytes make 68 bytes.
        ASSERT_EQ(bytes.size(), 8u + 5 * 3 * 4) << c;
        // Four magic bytes, then version 1 with its low byte first. The length 8 is passed because
        // the text holds zero bytes, at which a plain C string would end.
        EXPECT_EQ(bytes.substr(0, 8), std::string("!RIQ\x01\x00\x00\x00", 8));
        float first;
        // Copied out rather than cast, since the bytes of a string need not be aligned for a
        // float. The first sample belongs to the box's lower corner (2, 1).
        std::memcpy(&first, bytes.data() + 8, 4);
        EXPECT_EQ(first, code(2, 1, c));
    }
    EXPECT_TRUE(isPlaneInDiskCache(Mask_RGB, kKey));
    // Alpha was not written, and one missing channel is enough for the whole set to count as
    // absent.
    EXPECT_FALSE(isPlaneInDiskCache(Mask_RGBA, kKey));

    ImagePlane back(box, false, Mask_RGB);
    EXPECT_EQ(readPlaneFromDiskCache(back, kKey), ChannelSet(Mask_RGB));
    for (Channel c : {Chan_Red, Chan_Green, Chan_Blue})
        EXPECT_TRUE(planeIsCoded(back, c));
}

TEST_F(DiskCacheTest, EntriesThatAreNotWholeChannelsAreNotRead)
{
    const Box box(0, 0, 4, 2);
    ImagePlane plane = codedPlane(box, Mask_RGB);
    ASSERT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Mask_RGB));
    std::string red = fileBytes(cache.pathOf(keyPlus(Chan_Red)));
    red[0] = 'X'; // foreign magic
    writeFile(cache.pathOf(keyPlus(Chan_Red)), red);
    const std::string green = fileBytes(cache.pathOf(keyPlus(Chan_Green)));
    // A whole entry here is 8 + 4 * 2 * 4 = 40 bytes; this one ends one float short at 36, and the
    // blue one below runs to 44.
    writeFile(cache.pathOf(keyPlus(Chan_Green)), green.substr(0, green.size() - 4)); // truncated
    std::string blue = fileBytes(cache.pathOf(keyPlus(Chan_Blue)));
    writeFile(cache.pathOf(keyPlus(Chan_Blue)), blue + "tail"); // longer than a channel

    ImagePlane back(box, false, Mask_RGB);
    EXPECT_TRUE(readPlaneFromDiskCache(back, kKey).empty());
    for (int z = 0; z < 3; ++z)
        EXPECT_EQ(back.at(1, 1, z), 0.f) << "nothing was read into component " << z;
}

TEST_F(DiskCacheTest, WrongVersionIsNotRead)
{
    const Box box(0, 0, 3, 3);
    ImagePlane plane = codedPlane(box, ChannelSet(Chan_Alpha));
    ASSERT_FALSE(writePlaneToDiskCache(plane, kKey).empty());
    std::string bytes = fileBytes(cache.pathOf(keyPlus(Chan_Alpha)));
    // Byte 4 is the low byte of the version. Magic and size stay right, so the version alone has
    // to cause the refusal.
    bytes[4] = 2;
    writeFile(cache.pathOf(keyPlus(Chan_Alpha)), bytes);
    ImagePlane back(box, false, ChannelSet(Chan_Alpha));
    EXPECT_TRUE(readPlaneFromDiskCache(back, kKey).empty());
}

TEST_F(DiskCacheTest, A64MiBChannelGoesOutInTwoPieces)
{
    ImagePlane plane(Box(0, 0, 4096, 4096), false, ChannelSet(Chan_Red));
    // Marks the very last sample, which lies in the second piece, so the read below shows that
    // this piece arrived in its place.
    plane.writableAt(4095, 4095, 0) = 7.f;
    EXPECT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Chan_Red));
    EXPECT_EQ(gWrites.load(), 4); // magic, version, two pieces
    EXPECT_EQ(gFullPieces.load(), 2);
    // 4096 * 4096 floats of 4 bytes are 64 MiB, which makes each of the two pieces 32 MiB.
    EXPECT_EQ(std::filesystem::file_size(cache.pathOf(keyPlus(Chan_Red))), 8u + (64u << 20));
    ImagePlane back(plane.box(), false, ChannelSet(Chan_Red));
    EXPECT_EQ(readPlaneFromDiskCache(back, kKey), ChannelSet(Chan_Red));
    EXPECT_EQ(back.at(4095, 4095, 0), 7.f);
}

// One row more than in the test above adds 4096 * 4 = 16384 bytes. They go out as a third, shorter
// data write, so the count is magic, version, two full pieces and the rest: 5.
TEST_F(DiskCacheTest, ARemainderBelowAPieceIsOneLastWrite)
{
    ImagePlane plane(Box(0, 0, 4096, 4097), false, ChannelSet(Chan_Red));
    plane.makeWritable();
    EXPECT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Chan_Red));
    EXPECT_EQ(gWrites.load(), 5);
    EXPECT_EQ(gFullPieces.load(), 2);
}

TEST_F(DiskCacheTest, ValidEntriesAreKeptAndOnlyTheOthersWritten)
{
    const Box box(0, 0, 3, 2);
    ImagePlane first = codedPlane(box, ChannelSet(Chan_Green));
    ASSERT_EQ(writePlaneToDiskCache(first, kKey), ChannelSet(Chan_Green));
    ImagePlane plane(box, false, Mask_RGB);
    // The second plane is zero where the first was coded, so the samples read back tell which of
    // the two writes an entry came from.
    plane.fillZero();
    EXPECT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet({Chan_Red, Chan_Blue}));
    ImagePlane back(box, false, Mask_RGB);
    ASSERT_EQ(readPlaneFromDiskCache(back, kKey), ChannelSet(Mask_RGB));
    EXPECT_TRUE(planeIsCoded(back, Chan_Green)); // the older entry
    EXPECT_EQ(back.at(1, 1, 0), 0.f);
}

TEST_F(DiskCacheTest, AFailedWriteLeavesNoEntryThatCountsAsPresent)
{
    const Box box(0, 0, 4, 4);
    ImagePlane plane = codedPlane(box, Mask_RGB);
    // A channel this small takes three writes, so red uses calls 0 to 2 and green 3 to 5.
    for (int failAt : {0, 1, 2, 5}) { // magic, version, data of red; data of green
        gWrites = 0;
        gFailAt = failAt;
        // Keys far apart: FNV of neighbouring keys with channels appended can meet.
        const Hash key(0x9e3779b97f4a7c15ull * static_cast<unsigned>(failAt + 1));
        const ChannelSet written = writePlaneToDiskCache(plane, key);
        // One failed channel does not stop the others: the remaining two are still written and
        // reported.
        EXPECT_EQ(written.size(), 2u) << failAt;
        const Channel lost = failAt < 3 ? Chan_Red : Chan_Green;
        EXPECT_FALSE(written.contains(lost)) << failAt;
        EXPECT_FALSE(Image_Cache::mainCache().has_file(diskCacheChannelKey(key, lost)));
        EXPECT_FALSE(isPlaneInDiskCache(Mask_RGB, key));
    }
    // Neither the failed nor the finished writes may leave a file with the temporary suffix
    // behind.
    for (const std::string& name : cache.files())
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

// Four writers keep adding and removing the same entries while a reader checks that each channel
// reported as read is complete. A read that finds some channels missing is allowed; one that
// reports wrong samples is not.
TEST_F(DiskCacheTest, ConcurrentWritersNeverShowAPartialChannel)
{
    // The counting function is not needed here, so the default writes are used.
    detail::setDiskCacheFileWrite(nullptr);
    const Box box(0, 0, 64, 32);
    const ImagePlane plane = codedPlane(box, Mask_RGB);
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0}, fullReads{0};
    std::thread reader([&] {
        while (!stop) {
            ImagePlane back(box, false, Mask_RGB);
            const ChannelSet got = readPlaneFromDiskCache(back, kKey);
            for (Channel c : got)
                if (!planeIsCoded(back, c))
                    ++badReads;
            if (got == ChannelSet(Mask_RGB))
                ++fullReads;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                writePlaneToDiskCache(plane, kKey);
                // Valid entries are kept by later writes, so without the removal the rounds after
                // the first would have nothing to write.
                for (Channel c : {Chan_Red, Chan_Green, Chan_Blue})
                    Image_Cache::mainCache().remove(keyPlus(c));
            }
        });
    for (std::thread& w : writers)
        w.join();
    // Comes after the joins, when no thread is left to remove the entries. The wait below depends
    // on that, since it ends only once the reader has seen all three channels.
    writePlaneToDiskCache(plane, kKey);
    while (fullReads == 0) // at least the last write is seen whole
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(badReads.load(), 0);
    for (const std::string& name : cache.files())
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST_F(DiskCacheTest, AnEntryRegisteredButNeverWrittenIsReplaced)
{
    const Box box(0, 0, 2, 2);
    // Registers an entry of 8 + 2 * 2 * 4 = 24 bytes without creating its content. The presence
    // check goes by the registration, while reading and writing also look at the file.
    ASSERT_TRUE(Image_Cache::mainCache().add_file(keyPlus(Chan_Red), 8 + 16));
    EXPECT_TRUE(isPlaneInDiskCache(ChannelSet(Chan_Red), kKey));
    ImagePlane back(box, false, ChannelSet(Chan_Red));
    EXPECT_TRUE(readPlaneFromDiskCache(back, kKey).empty());
    ImagePlane plane = codedPlane(box, ChannelSet(Chan_Red));
    EXPECT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Chan_Red));
    EXPECT_EQ(readPlaneFromDiskCache(back, kKey), ChannelSet(Chan_Red));
}

TEST_F(DiskCacheTest, PackedPlanesAreNeitherReadNorWritten)
{
    const Box box(0, 0, 3, 3);
    ImagePlane planar = codedPlane(box, Mask_RGB);
    ASSERT_EQ(writePlaneToDiskCache(planar, kKey), ChannelSet(Mask_RGB));
    ImagePlane packed = codedPlane(box, Mask_RGB, true);
    // Uses a key with no entries, so the empty result cannot come from channels that were already
    // cached and kept.
    EXPECT_TRUE(writePlaneToDiskCache(packed, Hash(99)).empty());
    ImagePlane back(box, true, Mask_RGB);
    // Valid entries exist under this key, so the refusal is due to the packed layout of the
    // target.
    EXPECT_TRUE(readPlaneFromDiskCache(back, kKey).empty());
}

// With no channel asked for, none can be missing.
TEST_F(DiskCacheTest, EmptyChannelSetCountsAsCached) { EXPECT_TRUE(isPlaneInDiskCache(ChannelSet(), kKey)); }

TEST_F(DiskCacheTest, WithTheInterfaceOffNothingIsReadOrWritten)
{
    const Box box(0, 0, 3, 3);
    ImagePlane plane = codedPlane(box, Mask_RGB);
    ASSERT_EQ(writePlaneToDiskCache(plane, kKey), ChannelSet(Mask_RGB));
    const std::size_t before = cache.files().size();
    const int writesBefore = gWrites.load();
    // Entries are written before this line so that there is something to find; the scope object
    // holds the state until the test ends.
    Application::ScopedGUIActive off(false);
    EXPECT_FALSE(isPlaneInDiskCache(Mask_RGB, kKey));
    // Differs from the test above: with the interface off even the empty set counts as not cached.
    EXPECT_FALSE(isPlaneInDiskCache(ChannelSet(), kKey));
    ImagePlane back(box, false, Mask_RGB);
    EXPECT_TRUE(readPlaneFromDiskCache(back, kKey).empty());
    // The read gives up before the plane gets a buffer.
    EXPECT_EQ(back.readable(), nullptr);
    EXPECT_TRUE(writePlaneToDiskCache(plane, Hash(5)).empty());
    Qir::Image::Image view;
    imageFromPlane(plane, view);
    EXPECT_TRUE(writeImageToDiskCache(view, Mask_RGB, Hash(6)).empty());
    EXPECT_EQ(cache.files().size(), before);
    EXPECT_EQ(gWrites.load(), writesBefore);
}

TEST_F(DiskCacheTest, FrameworkImagesInHostMemoryAreWrittenInSetOrder)
{
    auto cpu = QirLibrary::GetCurrentCPUContext();
    const Qir::Image::Box box(1, 1, 4, 3);
    Qir::Image::Image image(Qir::Image::Info(box, 2, Qir::Pixel::eFloat32), *cpu);
    for (int c = 0; c < 2; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                *static_cast<float*>(image.address(x, y, c)) = code(x, y, c);
    // Component 0 goes to blue and component 1 to alpha, following the order of the set. The
    // samples are coded by component number, so the checks below use 0 and 1, not channel numbers.
    const ChannelSet set({Chan_Blue, Chan_Alpha});
    EXPECT_EQ(writeImageToDiskCache(image, set, kKey), set);
    ImagePlane back(Box(1, 1, 4, 3), false, set);
    ASSERT_EQ(readPlaneFromDiskCache(back, kKey), set);
    for (int y = 1; y < 3; ++y)
        for (int x = 1; x < 4; ++x) {
            EXPECT_EQ(back.at(x, y, 0), code(x, y, 0));
            EXPECT_EQ(back.at(x, y, 1), code(x, y, 1));
        }
}

TEST_F(DiskCacheTest, ImagesThatAreNotPlanarHostBuffersAreNotWritten)
{
    const Qir::Image::Box box(0, 0, 4, 4);
    auto cpu = QirLibrary::GetCurrentCPUContext();
    Qir::Image::Image rgb(Qir::Image::Info(box, 3, Qir::Pixel::eFloat32), *cpu);
    EXPECT_TRUE(writeImageToDiskCache(rgb, Mask_RGBA, kKey).empty()) << "channel count differs";

    auto gpu = QirTesting::addFakeGPU(8, "PbCard", 4, 1ul << 30);
    Qir::Image::Image onGpu(Qir::Image::Info(box, 3, Qir::Pixel::eFloat32), *gpu);
    EXPECT_TRUE(writeImageToDiskCache(onGpu, Mask_RGB, kKey).empty()) << "not host memory";
    // This fixture's TearDown leaves fake GPUs alone, so the test removes its own.
    QirTesting::clearFakeGPUs();

    ImagePlane packed = codedPlane(Box(0, 0, 4, 4), Mask_RGB, true);
    Qir::Image::Image packedView;
    imageFromPlane(packed, packedView);
    // Makes sure the next refusal is due to the interleaved layout and not to an empty view.
    ASSERT_FALSE(packedView.empty());
    EXPECT_TRUE(writeImageToDiskCache(packedView, Mask_RGB, kKey).empty()) << "interleaved samples";

    Qir::Image::Image empty;
    EXPECT_TRUE(writeImageToDiskCache(empty, ChannelSet(), kKey).empty());
    EXPECT_TRUE(cache.files().empty());
}

} // namespace
