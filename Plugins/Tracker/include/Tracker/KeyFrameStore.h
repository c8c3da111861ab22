// A track's user key frames: per key a pattern, an 8-bit preview, the key's
// boxes, centre offset and time. Boxes, offsets and times are mirrored into
// the key columns 24-33 of the operator's "tracks" table, so they travel in
// the script; the images are read again from the input when needed.
#pragma once

#include <Tracker/GLTextureHolder.h>
#include <Tracker/ImageBuffer.h>

#include <Norv/Image/Lock.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace Quennel {
namespace Research {

class Tracker4Iop;

// Key-frame time to the (track row, key index) pairs keyed there, ascending.
using TrackAndKeyFrameList = std::map<float, std::vector<std::pair<int, int>>>;

struct KeyFrameRecord {
    KeyFrameRecord();
    KeyFrameRecord(const Norv::Image::ImageBuffer<float>& pattern,
                   const Norv::Image::ImageBuffer<unsigned char>& preview, const int searchBox[4],
                   const int patternBox[4], const float centreOffset[2], float frame);
    KeyFrameRecord(const KeyFrameRecord&) = default;
    KeyFrameRecord& operator=(const KeyFrameRecord&) = default;
    ~KeyFrameRecord();

    // Replaces images, boxes, offset and sizes; frame and hashes stay.
    void set(const Norv::Image::ImageBuffer<float>& pattern, const Norv::Image::ImageBuffer<unsigned char>& preview,
             const int searchBox[4], const int patternBox[4], const float centreOffset[2]);

    Norv::Image::ImageBuffer<float> pattern;
    Norv::Image::ImageBuffer<unsigned char> preview;
    int searchBox[4] = {0, 0, 1, 1};  // x, y, r, t, full resolution
    int patternBox[4] = {0, 0, 1, 1}; // x, y, r, t, full resolution
    float centreOffset[2] = {0, 0};
    int patternHeight = 0;
    int patternWidth = 0;
    int patternDepth = 0;
    int previewDepth = 0;
    float frame = 0;
    std::uint64_t patternHash = ~std::uint64_t(0); // all bits: never read
    std::uint64_t previewHash = ~std::uint64_t(0);
};

class KeyFrameStore {
public:
    KeyFrameStore();
    // A copy has its own lock and no textures; an assigned store keeps its
    // lock and textures. Both read the source under its lock.
    KeyFrameStore(const KeyFrameStore& other);
    KeyFrameStore& operator=(const KeyFrameStore& other);
    ~KeyFrameStore();

    void setOwner(Tracker4Iop* op, int row)
    {
        owner = op;
        this->row = row;
    }

    // flag 1 adds the key's whole frame to the key set, any other value
    // removes it. Replaces a key at the same time in place.
    void insertKeyFrame(const KeyFrameRecord& record, int flag);
    void deleteKeyFrame(float frame);
    void clear();
    // Rebuilds records, times and key set from the key columns of the row,
    // under the lock (a key-frame reading may be writing into a record).
    void syncWithTable();
    void writeKeysToTable();

    // Record-index pairs of time-adjacent counted keys whose span holds frame
    // (every pair for NaN).
    void keyFrameIntervals(std::vector<std::pair<int, int>>& intervals, float frame) const;
    double keyFrameWeight(float frame, float keyTime, float otherTime) const;
    void sortedOrder(std::vector<int>& order) const;
    void allocateScaledPattern(int key, Norv::Image::ImageBuffer<float>& destination, int& width, int& height, float sx,
                               float sy, float tx, float ty) const;
    int indexOfKeyFrame(float frame) const;

    // Reads key's pattern and preview from the operator's input copies at
    // the key's time (defined with the key-frame image reading).
    void readKeyFrameImages(int key, Tracker4Iop* op, const TrackAndKeyFrameList& list, bool allowWhileBusy);

    int keyFrameCount() const { return static_cast<int>(records.size()); }
    KeyFrameRecord& keyFrameRecord(int i) { return records[i]; }
    const KeyFrameRecord& keyFrameRecord(int i) const { return records[i]; }
    std::vector<float>& keyFrameTimes() { return times; }
    const std::vector<float>& keyFrameTimes() const { return times; }
    std::vector<KeyFrameRecord>& keyFrameRecords() { return records; }
    const std::vector<KeyFrameRecord>& keyFrameRecords() const { return records; }
    std::set<int>& keyFrameSet() { return keySet; }
    const std::set<int>& keyFrameSet() const { return keySet; }
    Norv::Image::ImageBuffer<float>* keyPatternCopy(int key) const;
    Norv::Image::ImageBuffer<unsigned char>* keyPreviewCopy(int key) const;
    GLTextureHolder& thumbnailTexture(float time);
    void markThumbnailDirty(float time);
    Norv::Image::Lock& storeLock() { return lock; }

    std::vector<float> times;
    std::set<int> keySet;
    std::vector<KeyFrameRecord> records;
    std::map<float, GLTextureHolder> thumbnailTextures;
    Tracker4Iop* owner = nullptr;
    int row = -1;
    mutable Norv::Image::Lock lock;
    int viewerViewport[4] = {-1, -1, -1, -1};
    int viewerArea[4] = {-1, -1, -1, -1};

private:
    void copyFrom(const KeyFrameStore& other); // the caller holds the locks
};

} // namespace Research
} // namespace Quennel
