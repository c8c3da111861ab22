// The clear buttons on a selected track: its animation (all of it, before or
// after the current frame) or its offset, keeping the values at its key
// frames or removing the key frames too.
#include <Tracker/TrackState.h>

#include "EngineSupport.h"

#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// Every save and restore uses this one list, since a value's slot depends on the column's position
// in it. Offsets are included, so they too are kept at the key frames.
const std::vector<unsigned> kPositionColumns = {kColTrackX,  kColTrackY,    kColOffsetX,
                                                kColOffsetY, kColLongitude, kColLatitude};

// The key-frame times of the row's master record; null without it or a table.
const std::vector<float>* keyTimesWithTable(TrackState& t, NI::KnobTable*& table)
{
    // The pointer returned below refers to the master's own list, so it must be used before the
    // key frames are edited.
    TrackState* master = masterRecord(t.op, t.row);
    table = getTracksTable(t.op);
    return master && table ? &master->keyFrames.keyFrameTimes() : nullptr;
}

// fn(index into the values, column, key time) for every key and column.
template <class F> void forEachKeyCell(const std::vector<float>& times, const std::vector<unsigned>& columns, F&& fn)
{
    // Values lie key by key: with six columns, key 2 and column 1 use slot 2 * 6 + 1 = 13.
    for (std::size_t i = 0; i < times.size(); ++i)
        for (std::size_t j = 0; j < columns.size(); ++j)
            fn(i * columns.size() + j, static_cast<int>(columns[j]), times[i]);
}

// Only sets a flag on the master record, and only if the operator's option is on.
void requestRegrab(TrackState& t)
{
    if (!t.op->regrab_when_offset)
        return;
    if (TrackState* master = masterRecord(t.op, t.row))
        master->regrabRequested = true;
}

// Keys strictly before (backward) or after f of one cell, as a batch.
void deleteKeysBeyond(NI::KnobTable* table, int row, int column, double f, bool backward)
{
    table->beginChanges();
    const int at = table->keyIndex(row, column, f);
    if (backward) {
        // Walking down keeps the lower indices valid as keys go. With keys at 1, 5 and 9 and f =
        // 5, the walk starts at index 1, skips 5 and deletes 1.
        for (int i = at; i >= 0; --i)
            if (table->keyTime(row, column, i) != f)
                table->deleteKeyAt(row, column, table->keyTime(row, column, i));
    } else {
        // Each deletion moves the next key into slot at + 1, so the index stays put and the
        // shrinking count ends the loop.
        while (at + 1 < table->keyCount(row, column))
            table->deleteKeyAt(row, column, table->keyTime(row, column, at + 1));
    }
    table->endChanges(true);
}

void clearOneSide(TrackState& t, bool backward)
{
    NI::KnobTable* table = getTracksTable(t.op);
    const bool removeKeys = t.op->clear_actions_remove_keyframes;
    std::vector<float> saved;
    // Values must be sampled before any key is deleted, as the curves change with their keys.
    if (!removeKeys)
        t.saveKeyFrameValues(saved, kPositionColumns);
    // The fraction is dropped: at frame 12.5, f is 12, so a key at 12 survives in both directions.
    const double f = static_cast<int>(t.op->uiContext().frame());
    if (table)
        for (int column :
             {kColTrackX, kColTrackY, kColOffsetX, kColOffsetY, kColLongitude, kColLatitude, kColKeyTrack, kColError})
            deleteKeysBeyond(table, t.row, column, f, backward);
    if (removeKeys) {
        if (TrackState* master = masterRecord(t.op, t.row)) {
            // A copy, because the loop deletes from the list these times come from.
            const std::vector<float> times = master->keyFrames.keyFrameTimes();
            for (float time : times)
                if (backward ? time < f : time > f)
                    master->keyFrames.deleteKeyFrame(time);
        }
    } else {
        // Writes back at every key frame, not just those on the cleared side.
        t.restoreKeyFrameValues(saved, kPositionColumns);
    }
    requestRegrab(t);
}

} // namespace

// Without a table nothing changes, not even the master's key frames. Otherwise the order is save,
// clear, then either drop the key frames or write the saved values back.
void TrackState::clearAll()
{
    NI::KnobTable* table = getTracksTable(op);
    if (!table)
        return;
    const bool removeKeys = op->clear_actions_remove_keyframes;
    std::vector<float> saved;
    if (!removeKeys)
        saveKeyFrameValues(saved, kPositionColumns);
    for (unsigned column : kPositionColumns)
        if (table->isAnimated(row, int(column)))
            table->clearAnimation(row, int(column));
    table->clearAnimation(row, kColKeyTrack);
    table->setValue(row, kColKeyTrack, 0);
    table->clearAnimation(row, kColError);
    // The minimum is set above the maximum, so the pair holds no real range after clearing.
    table->setValue(row, kColErrorMin, 1);
    table->setValue(row, kColErrorMax, 0);
    if (removeKeys) {
        if (TrackState* master = masterRecord(op, row))
            master->keyFrames.clear();
    } else {
        restoreKeyFrameValues(saved, kPositionColumns);
    }
    requestRegrab(*this);
}

void TrackState::clearBackward() { clearOneSide(*this, true); }

void TrackState::clearForward() { clearOneSide(*this, false); }

void TrackState::clearOffset()
{
    NI::KnobTable* table = getTracksTable(op);
    if (table) {
        table->setValueNow(row, kColOffsetX, 0);
        table->setValueNow(row, kColOffsetY, 0);
        // The track's own offset reference is zeroed along with the table cells so that the two
        // agree.
        offsetRef.at(0) = offsetRef.at(1) = 0;
    }
    TrackState* master = masterRecord(op, row);
    if (master && table) {
        const float f = static_cast<float>(op->uiContext().frame());
        // Both the whole-frame set and the lookup by exact time must know the frame.
        const bool found = master->keyFrames.keyFrameSet().count(static_cast<int>(f)) != 0 &&
                           master->keyFrames.indexOfKeyFrame(f) >= 0;
        const int k = table->keyIndex(row, kColKeyTrack, f);
        // The index alone is not enough; the key found must sit exactly on this frame.
        const bool keyed = k >= 0 && table->keyTime(row, kColKeyTrack, k) == f;
        bool created = false;
        // setKeyFrame() runs here for a frame that has no key frame yet, and its result stops the
        // step below from repeating it.
        if (op->create_key_on_move_link && !found)
            created = setKeyFrame();
        // An existing key frame is always set again, so it takes in the zeroed offset. With no key
        // frame and create_key_on_move_link off, nothing is set, even if keyed is true.
        if (((op->create_key_on_move_link && op->retrack_on_move && keyed) || found) && !created)
            setKeyFrame();
    }
    if (master && op->regrab_when_offset)
        master->regrabRequested = true;
}

void TrackState::saveKeyFrameValues(std::vector<float>& values, const std::vector<unsigned>& columns)
{
    NI::KnobTable* table = nullptr;
    const std::vector<float>* times = keyTimesWithTable(*this, table);
    if (!times)
        return;
    // Without a master or table the vector is left as passed in; callers pass an empty one, which
    // restoring then ignores or finds nothing in.
    values.resize(times->size() * columns.size(), 0.f);
    forEachKeyCell(*times, columns, [&](std::size_t at, int column, float time) {
        // Times come from the master record, but values are read from this track's own row.
        values[at] = static_cast<float>(table->getValueAt(row, column, time));
    });
}

void TrackState::restoreKeyFrameValues(const std::vector<float>& values, const std::vector<unsigned>& columns)
{
    NI::KnobTable* table = nullptr;
    const std::vector<float>* times = keyTimesWithTable(*this, table);
    // The key frames changed in between: nothing to put back.
    if (!times || values.size() != times->size() * columns.size())
        return;
    // One batch spans all the writes, so endChanges must follow on every path from here.
    table->beginChanges();
    forEachKeyCell(*times, columns,
                   [&](std::size_t at, int column, float time) { table->setValueAt(row, column, values[at], time); });
    table->endChanges(true);
}

} // namespace Research
} // namespace Quennel
