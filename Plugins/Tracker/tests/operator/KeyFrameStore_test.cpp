// The key-frame store of a track: insertion, deletion, intervals, weights,
// the mirror in the key columns of the tracks table and the scaled pattern.
#include "TrackerGraph.h"

#include <Tracker/KeyFrameStore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

using namespace TrackerGraph;
using Quennel::Research::KeyFrameRecord;
using Quennel::Research::KeyFrameStore;
using Pairs = std::vector<std::pair<int, int>>;

// Stands for "not given": without a frame keyFrameIntervals returns all intervals, and without
// another key keyFrameWeight considers the neighbours on both sides.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The pattern's samples count up from the key's time, so records made for different frames hold
// different images. The two optional arguments move only the left edges of the search and pattern
// boxes, which lets a test recognise a record by them.
KeyFrameRecord key(float frame, int searchX = -20, int patternX = -10)
{
    NI::ImageBuffer<float> pattern(4, 3, 1);
    for (int i = 0; i < 12; ++i)
        pattern.pixels[i] = frame + i;
    NI::ImageBuffer<unsigned char> preview(4, 3, 3);
    const int search[4] = {searchX, -20, 20, 20};
    const int box[4] = {patternX, -10, 10, 10};
    const float offset[2] = {0.5f, -0.5f};
    return KeyFrameRecord(pattern, preview, search, box, offset, frame);
}

// Keys go in as listed and the store does not sort them: {30, 10, 20} get the indices 0, 1 and 2.
KeyFrameStore storeWith(std::initializer_list<float> frames)
{
    KeyFrameStore s;
    for (float f : frames)
        s.insertKeyFrame(key(f), 1);
    return s;
}

TEST(KeyFrameStore, InsertAtAnExistingTimeReplacesInPlace)
{
    KeyFrameStore s = storeWith({30, 10, 20});
    KeyFrameRecord again = key(10, -33);
    // The hash and the left edge of -33 differ from the first record at 10, so finding both at
    // index 1 shows that the record itself was replaced, not just its time.
    again.patternHash = 42;
    s.insertKeyFrame(again, 1);
    ASSERT_EQ(s.keyFrameCount(), 3);
    EXPECT_EQ(s.keyFrameTimes(), (std::vector<float>{30, 10, 20}));
    EXPECT_EQ(s.keyFrameRecord(1).searchBox[0], -33);
    EXPECT_EQ(s.keyFrameRecord(1).patternHash, 42u);
    EXPECT_EQ(s.keyFrameRecord(1).patternWidth, 4);
    EXPECT_EQ(s.keyFrameRecord(1).previewDepth, 3);
    EXPECT_EQ(s.indexOfKeyFrame(20), 2);
    EXPECT_EQ(s.indexOfKeyFrame(25), -1);
    std::vector<int> order;
    s.sortedOrder(order);
    // The order lists store indices by rising time: 10 is at index 1, 20 at 2 and 30 at 0.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST(KeyFrameStore, IntervalsAroundAFrame)
{
    const KeyFrameStore s = storeWith({30, 10, 20}); // indices 0: 30, 1: 10, 2: 20
    struct Case {
        float frame;
        Pairs pairs;
    };
    // Each pair holds the store indices of an interval's earlier and later key. Frame 15 lies
    // between 10 and 20, hence {1, 2}; frame 20 ends one interval and starts the next, so it gives
    // both; frames outside the keys give none.
    for (const Case& c : {Case{15, {{1, 2}}}, Case{20, {{1, 2}, {2, 0}}}, Case{kNaN, {{1, 2}, {2, 0}}}, Case{5, {}},
                          Case{35, {}}, Case{10, {{1, 2}}}, Case{30, {{2, 0}}}}) {
        Pairs got;
        s.keyFrameIntervals(got, c.frame);
        EXPECT_EQ(got, c.pairs) << c.frame;
    }
}

TEST(KeyFrameStore, WeightOfAKey)
{
    const KeyFrameStore s = storeWith({10, 20, 30});
    struct Case {
        float frame, key, other;
        double weight;
    };
    // The weight falls in a straight line from 1 on the key to 0 at its neighbour: frame 17.5 is
    // 7.5 of the 10 frames from 10 to 20, so the key at 20 weighs 0.75, and frame 12 leaves the
    // key at 10 with 1 - 2/10 = 0.8.
    for (const Case& c : {Case{25, 20, kNaN, 0.5}, Case{17.5f, 20, kNaN, 0.75}, Case{31, 20, kNaN, 0},
                          Case{20, 20, kNaN, 1}, Case{15, 10, 20, 0.5}, Case{12, 10, kNaN, 0.8}})
        EXPECT_DOUBLE_EQ(s.keyFrameWeight(c.frame, c.key, c.other), c.weight) << c.frame << " " << c.key;
    // A single key weighs 0 even on its own frame.
    EXPECT_EQ(storeWith({10}).keyFrameWeight(10, 10, kNaN), 0);
}

TEST(KeyFrameStore, DeletingOneOfTwoKeysOfOneWholeFrameKeepsItsEntry)
{
    // 10.0 and 10.5 share the whole-frame entry 10 in the set, which may go only when the last of
    // them is deleted.
    KeyFrameStore s = storeWith({10.0f, 10.5f, 20});
    s.deleteKeyFrame(10.0f);
    EXPECT_EQ(s.keyFrameTimes(), (std::vector<float>{10.5f, 20}));
    EXPECT_EQ(s.keyFrameSet().count(10), 1u);
    Pairs got;
    s.keyFrameIntervals(got, 15);
    // Deleting closes the gap, so 10.5 is now index 0 and 20 index 1; indices taken before a
    // deletion are stale.
    EXPECT_EQ(got, (Pairs{{0, 1}}));
    s.deleteKeyFrame(10.5f);
    EXPECT_EQ(s.keyFrameSet().count(10), 0u);
    s.deleteKeyFrame(99); // nothing there
    EXPECT_EQ(s.keyFrameCount(), 1);
    s.clear();
    EXPECT_EQ(s.keyFrameCount(), 0);
    EXPECT_TRUE(s.keyFrameSet().empty());
}

TEST(KeyFrameStore, CopiesOwnTheirLockAndNoTextures)
{
    KeyFrameStore s = storeWith({10, 20});
    // Asking for a texture creates its entry, so the copy's empty map below shows that holders are
    // not copied.
    s.thumbnailTexture(10).texture = 0; // a holder exists
    s.row = 3;
    KeyFrameStore copy(s);
    EXPECT_TRUE(copy.thumbnailTextures.empty());
    EXPECT_EQ(copy.row, 3);
    EXPECT_EQ(copy.keyFrameCount(), 2);
    EXPECT_EQ(copy.keyFrameRecord(1).pattern.at(2, 1, 0), s.keyFrameRecord(1).pattern.at(2, 1, 0));
    // Equal samples at a different address: the copy has its own pixels.
    EXPECT_NE(copy.keyFrameRecord(1).pattern.pixels, s.keyFrameRecord(1).pattern.pixels);
    s.storeLock().lock();
    EXPECT_TRUE(copy.storeLock().trylock()); // a lock of its own
    copy.storeLock().unlock();
    s.storeLock().unlock();
    KeyFrameStore assigned;
    assigned.thumbnailTexture(5);
    assigned = s;
    EXPECT_EQ(assigned.thumbnailTextures.size(), 1u);
    EXPECT_EQ(assigned.keyFrameCount(), 2);
}

TEST(KeyFrameStore, CopiesAndAssignmentsWaitForTheSourcesLock)
{
    // A key-frame reading holds the source's lock while it writes a record:
    // neither a copy nor an assignment may read the records under it.
    const std::function<void(KeyFrameStore&, std::unique_ptr<KeyFrameStore>&)> ways[] = {
        [](KeyFrameStore& from, std::unique_ptr<KeyFrameStore>& to) { to = std::make_unique<KeyFrameStore>(from); },
        [](KeyFrameStore& from, std::unique_ptr<KeyFrameStore>& to) {
            auto target = std::make_unique<KeyFrameStore>();
            *target = from;
            // Handed over only once the assignment has finished, so the result stays null while it
            // waits.
            to = std::move(target);
        }};
    for (const auto& copy : ways) {
        KeyFrameStore s = storeWith({10});
        std::unique_ptr<KeyFrameStore> result;
        s.storeLock().lock();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            copy(s, result);
            done = true;
        });
        // The yields give the other thread time to run into the lock; a thread that starts late
        // cannot make the check fail.
        for (int i = 0; i < 1000; ++i)
            std::this_thread::yield();
        EXPECT_FALSE(done);
        // What the holder writes before it lets go.
        s.records.push_back(key(20));
        // Records and times run in parallel, one index for the same key in both, so they must grow
        // together.
        s.times.push_back(20);
        s.storeLock().unlock();
        // The result belongs to the other thread until this join.
        reader.join();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->keyFrameCount(), 2); // the whole write, not half of it
    }
}

// The two threads take the same pair of stores in opposite roles. If each held its target's lock
// while waiting for its source's, both would stop and the joins below would never return.
TEST(KeyFrameStore, CrossedAssignmentsDoNotDeadlock)
{
    KeyFrameStore a = storeWith({10}), b = storeWith({20, 30});
    std::thread one([&] {
        for (int i = 0; i < 2000; ++i)
            a = b;
    });
    std::thread two([&] {
        for (int i = 0; i < 2000; ++i)
            b = a;
    });
    one.join();
    two.join();
    // Whether both end with one key or two depends on how the threads interleave, but the last
    // assignment leaves them equal.
    EXPECT_EQ(a.keyFrameCount(), b.keyFrameCount());
}

TEST(KeyFrameStore, ScaledPatternCropsTheStoredImage)
{
    // Search box -20..20, pattern box -10..10: the crop starts 10 pixels in.
    NI::ImageBuffer<float> stored(41, 41, 2);
    // Each sample spells out its own position, 100 for each column, 1 for each row and 0.5 for the
    // second channel, so a value read from the crop tells where it came from.
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 41; ++x)
            for (int c = 0; c < 2; ++c)
                stored.at(x, y, c) = x * 100 + y + c * 0.5f;
    const int search[4] = {-20, -20, 20, 20};
    // Against the search box's corner at -20, -20 this box starts 20 columns and 10 rows into the
    // stored image. Both edges are inclusive, so 0..20 is 21 pixels wide.
    const int box[4] = {0, -10, 20, 10};
    const float offset[2] = {0, 0};
    KeyFrameStore s;
    s.insertKeyFrame(KeyFrameRecord(stored, NI::ImageBuffer<unsigned char>(), search, box, offset, 1), 1);
    NI::ImageBuffer<float> out;
    int w = -1, h = -1;
    s.allocateScaledPattern(0, out, w, h, 1, 1, 0, 0);
    ASSERT_EQ(w, 21);
    ASSERT_EQ(h, 21);
    EXPECT_EQ(out.depth, 2);
    EXPECT_EQ(out.at(0, 0, 0), 20 * 100 + 10);
    // Crop pixel 3, 4 is stored pixel 20 + 3, 10 + 4.
    EXPECT_EQ(out.at(3, 4, 1), 23 * 100 + 14 + 0.5f);
    EXPECT_EQ(out.originX, 0);
    EXPECT_EQ(out.originY, -10);

    // At proxy 0.5 a 21-pixel box is 11 wide; this stored image holds it.
    s.allocateScaledPattern(0, out, w, h, 0.5f, 0.5f, 0, 0);
    EXPECT_EQ(w, 11);
    EXPECT_EQ(h, 11);

    // A pattern box edited past the stored image gives nothing, not a read beyond it.
    KeyFrameRecord& r = s.keyFrameRecord(0);
    // The reference edits the stored record itself. A right edge of 40 lies 60 columns from the
    // search box's left edge, and the image has only 41.
    r.patternBox[2] = 40;
    s.allocateScaledPattern(0, out, w, h, 1, 1, 0, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(out.width, 0);
    EXPECT_EQ(out.pixels, nullptr);
    r.patternBox[2] = -5; // an empty box
    s.allocateScaledPattern(0, out, w, h, 1, 1, 0, 0);
    EXPECT_EQ(w, 0);
}

TEST(KeyFrameStore, RebuildWaitsForTheStoreLock)
{
    // A key-frame reading holds the lock while it writes into a record; the
    // rebuild from the table must not replace the records under it.
    auto graph = makeGraph("64 32 1", namedRows(1));
    Tracker4Iop* t = uiTracker(*graph);
    KeyFrameStore& s = t->trackRecords[0].keyFrames;
    s.insertKeyFrame(key(6), 1);
    // Taken before the thread starts, so the rebuild cannot get in first.
    s.storeLock().lock();
    std::atomic<bool> done{false};
    std::thread rebuild([&] {
        s.syncWithTable();
        done = true;
    });
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(done);
    EXPECT_EQ(s.keyFrameRecord(0).pattern.width, 4); // still the record with its images
    s.storeLock().unlock();
    rebuild.join();
    EXPECT_TRUE(done);
    // The insertion also wrote frame 6 to the table, so the rebuild finds the key again, but the
    // table holds no images; the zero width shows that the rebuild did run.
    EXPECT_EQ(s.keyFrameRecord(0).pattern.width, 0);
}

TEST(KeyFrameStore, MirrorsItsKeysInTheTracksTable)
{
    auto graph = makeGraph("64 32 1", namedRows(2));
    Tracker4Iop* t = uiTracker(*graph);
    NI::KnobTable* table = tracksOf(*graph);
    KeyFrameStore& s = t->trackRecords[1].keyFrames;
    ASSERT_EQ(s.row, 1);
    s.insertKeyFrame(key(12, -21, -11), 1);
    s.insertKeyFrame(key(4, -22, -12), 1);
    // Column 24 holds the search box's left edge, 28 the pattern box's and 32 the horizontal
    // centre offset, each keyed at the record's time in the store's own row.
    EXPECT_EQ(table->keyCount(1, 24), 2);
    EXPECT_EQ(table->getValueAt(1, 24, 12), -21);
    EXPECT_EQ(table->getValueAt(1, 28, 4), -12);
    EXPECT_EQ(table->getValueAt(1, 32, 4), 0.5);
    EXPECT_EQ(table->keyCount(0, 24), 0);

    // A rebuild reads the key times of column 24 only and leaves images empty.
    table->setValueAt(1, 25, 7, 30); // a key on another column only
    // This store starts empty and is tied to the same row, so whatever it holds after the sync
    // came from the table.
    KeyFrameStore rebuilt;
    rebuilt.setOwner(t, 1);
    rebuilt.syncWithTable();
    ASSERT_EQ(rebuilt.keyFrameCount(), 2);
    // The rebuilt keys come in rising time although 12 was inserted before 4, so index 1 is now
    // frame 12.
    EXPECT_EQ(rebuilt.keyFrameTimes(), (std::vector<float>{4, 12}));
    EXPECT_EQ(rebuilt.keyFrameRecord(1).searchBox[0], -21);
    EXPECT_EQ(rebuilt.keyFrameRecord(0).centreOffset[1], -0.5f);
    EXPECT_EQ(rebuilt.keyFrameRecord(0).pattern.width, 0);
    // A record rebuilt without its images carries a hash of all ones.
    EXPECT_EQ(rebuilt.keyFrameRecord(0).patternHash, ~0ull);
    EXPECT_EQ(rebuilt.keyFrameSet(), (std::set<int>{4, 12}));

    // Deleting from the store removes the key from the table as well, leaving only frame 4 in
    // column 24.
    s.deleteKeyFrame(12);
    EXPECT_EQ(table->keyCount(1, 24), 1);
    // Without a table row the store stays as it is.
    KeyFrameStore stray = storeWith({3});
    // The table has rows 0 and 1 only, so row 9 gives the sync nothing to read and the key at 3
    // must survive.
    stray.setOwner(t, 9);
    stray.syncWithTable();
    EXPECT_EQ(stray.keyFrameCount(), 1);
}

} // namespace
