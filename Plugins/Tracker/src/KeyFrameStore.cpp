/*
 * Keeps the key frames of one track and mirrors them into one row of the tracks table. Records and
 * times sit in two parallel vectors in order of insertion, so one index names the same key in
 * both; code that needs time order asks for a sorted list of indices. A set of whole frames marks
 * which keys count when intervals and blend weights are formed. Inserting, deleting and clearing
 * change all three under the lock and then rewrite the row, while syncing goes the other way and
 * rebuilds them from the row.
 */
#include <Tracker/KeyFrameStore.h>
#include <Tracker/Tracker4Iop.h>

#include "TrackPlacement.h"

#include <Norv/Image/KnobTable.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace Quennel {
namespace Research {

using Norv::Image::ImageBuffer;

namespace {

// Copies the image dimensions into the record's own fields, which the thumbnail layout and the
// pattern crop read. It has to follow each replacement of the images, or the fields describe the
// old ones.
void setSizes(KeyFrameRecord& r)
{
    r.patternHeight = r.pattern.height;
    r.patternWidth = r.pattern.width;
    r.patternDepth = r.pattern.depth;
    r.previewDepth = r.preview.depth;
}

// Whole frame of a key time, truncated toward zero.
int wholeFrame(float t) { return pixelInt(t); }

} // namespace

KeyFrameRecord::KeyFrameRecord() = default;

KeyFrameRecord::KeyFrameRecord(const ImageBuffer<float>& pattern, const ImageBuffer<unsigned char>& preview,
                               const int searchBox[4], const int patternBox[4], const float centreOffset[2],
                               float frame)
    : pattern(pattern), preview(preview), frame(frame)
{
    std::copy(searchBox, searchBox + 4, this->searchBox);
    std::copy(patternBox, patternBox + 4, this->patternBox);
    std::copy(centreOffset, centreOffset + 2, this->centreOffset);
    setSizes(*this);
}

// The preview goes first, then the pattern.
KeyFrameRecord::~KeyFrameRecord() { preview.allocate(0, 0, 0); }

// Leaves frame as it was, so a record already in a store still matches its entry in times.
void KeyFrameRecord::set(const ImageBuffer<float>& pattern, const ImageBuffer<unsigned char>& preview,
                         const int searchBox[4], const int patternBox[4], const float centreOffset[2])
{
    this->pattern = pattern;
    this->preview = preview;
    std::copy(searchBox, searchBox + 4, this->searchBox);
    std::copy(patternBox, patternBox + 4, this->patternBox);
    std::copy(centreOffset, centreOffset + 2, this->centreOffset);
    setSizes(*this);
}

KeyFrameStore::KeyFrameStore() = default;

// A key-frame reading may be writing into the source's records: copies and
// assignments read them under the source's lock. Assignment holds both locks,
// always taken in address order so that two crossed assignments cannot
// deadlock.
KeyFrameStore::KeyFrameStore(const KeyFrameStore& other)
{
    // The new object needs no lock, since no other thread can reach it yet.
    Norv::Image::Guard<Norv::Image::Lock> guard(other.lock);
    copyFrom(other);
}

KeyFrameStore& KeyFrameStore::operator=(const KeyFrameStore& other)
{
    // Without this exit both references below would name one lock, which would be taken twice.
    if (this == &other)
        return *this;
    // std::less orders pointers to unrelated objects, which the built-in < does not promise.
    Norv::Image::Lock& firstLock = std::less<const KeyFrameStore*>()(this, &other) ? lock : other.lock;
    Norv::Image::Lock& secondLock = &firstLock == &lock ? other.lock : lock;
    Norv::Image::Guard<Norv::Image::Lock> first(firstLock);
    Norv::Image::Guard<Norv::Image::Lock> second(secondLock);
    copyFrom(other);
    return *this;
}

// Expects the caller to hold the source's lock. owner and row come along, so a copy writes its
// keys to the same table row; the thumbnail textures are not copied.
void KeyFrameStore::copyFrom(const KeyFrameStore& other)
{
    times = other.times;
    keySet = other.keySet;
    records = other.records;
    owner = other.owner;
    row = other.row;
    std::copy(other.viewerViewport, other.viewerViewport + 4, viewerViewport);
    std::copy(other.viewerArea, other.viewerArea + 4, viewerArea);
}

KeyFrameStore::~KeyFrameStore() = default; // the holders delete their textures

void KeyFrameStore::insertKeyFrame(const KeyFrameRecord& record, int flag)
{
    Norv::Image::Guard<Norv::Image::Lock> guard(lock);
    const auto it = std::find(times.begin(), times.end(), record.frame);
    if (it == times.end()) {
        times.push_back(record.frame);
        records.push_back(record);
    } else {
        const auto i = it - times.begin();
        records[i] = record;
        times[i] = record.frame;
    }
    const int whole = wholeFrame(record.frame);
    if (flag == 1)
        keySet.insert(whole);
    else
        keySet.erase(whole);
    writeKeysToTable();
}

void KeyFrameStore::deleteKeyFrame(float frame)
{
    Norv::Image::Guard<Norv::Image::Lock> guard(lock);
    const auto it = std::find(times.begin(), times.end(), frame);
    if (it != times.end()) {
        // The record goes first, because erasing from times invalidates the iterator its index is
        // computed from.
        records.erase(records.begin() + (it - times.begin()));
        times.erase(it);
    }
    // A key that shares the whole frame (10.0 beside 10.5) keeps its entry.
    const int whole = wholeFrame(frame);
    const bool shared = std::any_of(times.begin(), times.end(), [whole](float t) { return wholeFrame(t) == whole; });
    if (!shared)
        keySet.erase(whole);
    writeKeysToTable();
}

void KeyFrameStore::clear()
{
    Norv::Image::Guard<Norv::Image::Lock> guard(lock);
    records.clear();
    times.clear();
    keySet.clear();
    // With no records left, this just strips the animation from the row's key columns.
    writeKeysToTable();
}

// The first search column alone decides how many keys there are and when; the other columns are
// evaluated at those times. Old records are replaced, images included, and each key counts
// afterwards whatever flag it was inserted with. Without a table or a valid row the store stays as
// it is.
void KeyFrameStore::syncWithTable()
{
    Norv::Image::KnobTable* table = getTracksTable(owner);
    if (!table || row < 0 || row >= table->rowCount())
        return;
    Norv::Image::Guard<Norv::Image::Lock> guard(lock);
    const int n = table->keyCount(row, kColKeySearchX);
    keySet.clear();
    times.resize(n, 0.0f);
    records.resize(n);
    for (int i = 0; i < n; ++i) {
        const float t = static_cast<float>(table->keyTime(row, kColKeySearchX, i));
        KeyFrameRecord rebuilt;
        for (int c = 0; c < 4; ++c) {
            // Saturated: a script may hold any number; the actions refuse it by name.
            rebuilt.searchBox[c] = pixelInt(table->getValueAt(row, kColKeySearchX + c, t));
            rebuilt.patternBox[c] = pixelInt(table->getValueAt(row, kColKeyPatternX + c, t));
        }
        rebuilt.centreOffset[0] = static_cast<float>(table->getValueAt(row, kColKeyCentreOffsetX, t));
        rebuilt.centreOffset[1] = static_cast<float>(table->getValueAt(row, kColKeyCentreOffsetY, t));
        rebuilt.frame = t;
        records[i] = rebuilt;
        times[i] = t;
        keySet.insert(wholeFrame(t));
    }
}

// Takes no lock itself: its callers hold it. The columns are cleared first, or keys already gone
// from the store would remain in the row. That needs the column numbers from kColKeySearchX to
// kColKeyCentreOffsetY to be contiguous and to cover both boxes and the offset.
void KeyFrameStore::writeKeysToTable()
{
    Norv::Image::KnobTable* table = getTracksTable(owner);
    if (!table || row < 0 || row >= table->rowCount())
        return;
    table->beginChanges();
    for (int c = kColKeySearchX; c <= kColKeyCentreOffsetY; ++c)
        table->clearAnimation(row, c);
    for (const KeyFrameRecord& r : records) {
        for (int c = 0; c < 4; ++c) {
            table->setValueAt(row, kColKeySearchX + c, r.searchBox[c], r.frame);
            table->setValueAt(row, kColKeyPatternX + c, r.patternBox[c], r.frame);
        }
        table->setValueAt(row, kColKeyCentreOffsetX, r.centreOffset[0], r.frame);
        table->setValueAt(row, kColKeyCentreOffsetY, r.centreOffset[1], r.frame);
    }
    table->endChanges(true);
}

// Sorts indices and leaves the vectors alone, so record indices stay valid. Times 30, 10, 20 give
// 1, 2, 0.
void KeyFrameStore::sortedOrder(std::vector<int>& order) const
{
    order.resize(times.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [this](int a, int b) { return times[a] < times[b]; });
}

// Appends index pairs of neighbours in time whose span holds frame, ends included; a NaN frame
// accepts each span. With counting keys at 10, 20 and 30, frame 15 gives the pair 10 and 20, while
// frame 20 gives two pairs, which is how keyFrameWeight finds a middle key's neighbours.
void KeyFrameStore::keyFrameIntervals(std::vector<std::pair<int, int>>& intervals, float frame) const
{
    std::vector<int> o;
    sortedOrder(o);
    const int n = static_cast<int>(o.size());
    auto counts = [&](int k) { return keySet.count(wholeFrame(times[o[k]])) != 0; };
    int s = 0;
    while (s < n) {
        if (!counts(s)) {
            ++s;
            continue;
        }
        bool matched = false;
        for (int j = s + 1; j < n; ++j) {
            if (!counts(j))
                continue;
            // Advances s even when the pair is rejected, so that the step after the loop resumes
            // at the last counting key tried and the walk ends.
            s = j - 1;
            if (std::isnan(frame) || (times[o[j - 1]] <= frame && frame <= times[o[j]])) {
                intervals.emplace_back(o[j - 1], o[j]);
                s = j;
                matched = true;
                break;
            }
        }
        if (!matched)
            s = s + 1;
    }
}

// Falls linearly from 1 on the key to 0 at its partner: for a key at 10 and a partner at 20, frame
// 12.5 gives 1 - 2.5 / 10 = 0.75. A NaN otherTime has the partner looked up among the intervals
// that touch keyTime.
double KeyFrameStore::keyFrameWeight(float frame, float keyTime, float otherTime) const
{
    float k = keyTime;
    float other = otherTime;
    if (std::isnan(other)) {
        std::vector<std::pair<int, int>> pairs;
        keyFrameIntervals(pairs, k);
        if (pairs.size() == 1) {
            const auto [a, b] = pairs[0];
            if (k == times[a]) {
                k = times[a];
                other = times[b];
            } else {
                k = times[b];
                other = times[a];
            }
        } else if (pairs.size() == 2) {
            // The key lies between two others, as b0 and a1, and the frame's side of it picks the
            // partner.
            const auto [a0, b0] = pairs[0];
            const auto [a1, b1] = pairs[1];
            if (times[b0] > frame) {
                k = times[b0];
                other = times[a0];
            } else {
                k = times[a1];
                other = times[b1];
            }
        } else {
            return 0.0;
        }
    }
    const float num = std::fabs(frame - k);
    const float den = std::fabs(other - k);
    const double w = 1.0 - static_cast<double>(num) / static_cast<double>(den);
    // 0 / 0, when frame, key and partner coincide, has to leave before the clamp: std::max(0.0, w)
    // would turn NaN into 0.
    if (std::isnan(w))
        return w;
    return std::min(1.0, std::max(0.0, w));
}

// The stored image starts at the search box's corner, so the crop is placed relative to that. Box
// ends are inclusive, hence the + 1: 100 to 115 at sx 0.5 gives 16 * 0.5 = 8 columns, and a search
// box starting at 90 puts the first at column 5. The scale applies to the boxes; pixels are copied
// one for one. A width and height of 0 tell the caller that nothing was cropped.
void KeyFrameStore::allocateScaledPattern(int key, ImageBuffer<float>& destination, int& width, int& height, float sx,
                                          float sy, float tx, float ty) const
{
    const KeyFrameRecord& r = records[key];
    const int w = static_cast<int>(std::floor((r.patternBox[2] - r.patternBox[0] + 1) * sx + 0.5f));
    const int h = static_cast<int>(std::floor((r.patternBox[3] - r.patternBox[1] + 1) * sy + 0.5f));
    const int d = r.patternDepth;
    width = w;
    const int cx = static_cast<int>(std::floor(sx * (r.patternBox[0] - r.searchBox[0]) + 0.5f));
    const int cy = static_cast<int>(std::floor(sy * (r.patternBox[1] - r.searchBox[1]) + 0.5f));
    // A crop beyond the stored image (an edited box, rounding) gives nothing
    // rather than reading past its pixels.
    const bool fits = cx >= 0 && cy >= 0 && r.pattern.pixels && r.pattern.depth >= d && cx + w <= r.pattern.width &&
                      cy + h <= r.pattern.height;
    if (w <= 0 || h <= 0 || d <= 0 || !fits) {
        width = 0;
        height = 0;
        destination.allocate(0, 0, 0);
        destination.originX = destination.originY = 0;
        return;
    }
    height = h;
    destination.allocate(w, h, d);
    destination.originX = static_cast<int>(tx + sx * r.patternBox[0]);
    destination.originY = static_cast<int>(ty + sy * r.patternBox[1]);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            for (int c = 0; c < d; ++c)
                destination.at(i, j, c) = r.pattern.at(cx + i, cy + j, c);
}

int KeyFrameStore::indexOfKeyFrame(float frame) const
{
    const auto it = std::find(times.begin(), times.end(), frame);
    return it == times.end() ? -1 : static_cast<int>(it - times.begin());
}

// The caller owns the copy and has to delete it; key must be a valid index.
ImageBuffer<float>* KeyFrameStore::keyPatternCopy(int key) const
{
    return new ImageBuffer<float>(records[key].pattern);
}

ImageBuffer<unsigned char>* KeyFrameStore::keyPreviewCopy(int key) const
{
    return new ImageBuffer<unsigned char>(records[key].preview);
}

// The first request for a time creates its holder. The reference stays valid until that map entry
// is erased.
GLTextureHolder& KeyFrameStore::thumbnailTexture(float time) { return thumbnailTextures[time]; }

void KeyFrameStore::markThumbnailDirty(float time)
{
    // find, unlike operator[], does not create a holder for a time that has none.
    const auto it = thumbnailTextures.find(time);
    if (it != thumbnailTextures.end())
        it->second.markDirty();
}

} // namespace Research
} // namespace Quennel
