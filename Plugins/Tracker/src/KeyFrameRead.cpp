// A key frame's images are not saved with the script: they are read again
// from the operator's input copy at the key's time, through the track's
// perspective view, whenever what they depend on changed.
#include <Tracker/KeyFrameStore.h>

#include "EngineSupport.h"

#include <Norv/Image/Hash.h>
#include <Norv/Image/Lock.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <string>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

void KeyFrameStore::readKeyFrameImages(int key, Tracker4Iop* op, const TrackAndKeyFrameList& list, bool allowWhileBusy)
{
    if (!op || key < 0 || key >= keyFrameCount())
        return;
    if (!op->firstTracker() || row < 0 || row >= static_cast<int>(op->trackRecords.size()))
        return;
    NI::Guard guard(lock);
    int group = -1, position = 0;
    for (const auto& entry : list) {
        for (const auto& pair : entry.second)
            if (pair.first == row && pair.second == key)
                group = position;
        if (group >= 0)
            break;
        ++position;
    }
    if (group < 0)
        throw std::string("Desired track and key index not found in trackAndKeyFrameList.");
    KeyFrameRecord& record = records[key];
    const ProxyMap p(op->outputContext());
    const int x = int(p.toX(record.searchBox[0])), y = int(p.toY(record.searchBox[1]));
    const int r = int(p.toX(record.searchBox[2])), t = int(p.toY(record.searchBox[3]));
    NI::Iop* input = dynamic_cast<NI::Iop*>(op->input(0, group + 1));
    TrackState& track = op->trackRecords[row];
    // The view looks where the key was grabbed, at the track point (the
    // pattern corner plus the centre offset), so a re-read image is the one
    // the key was set with; centred on the search corner it came out warped.
    const float px = p.toX(record.patternBox[0]), py = p.toY(record.patternBox[1]);
    // ... and at the fov of the key's frame, which key-frame tracking reads
    // the frames at.
    NI::KnobTable* table = getTracksTable(op);
    const float fov = table ? static_cast<float>(table->getValueAt(row, kColFov, record.frame)) : 0.f;
    NI::Iop* view = track.setupPerspectiveView(input, x, y, r, t, px + p.toX(record.centreOffset[0]) + 0.5f,
                                               py + p.toY(record.centreOffset[1]) + 0.5f, 8, fov);
    if (!view)
        throw std::string("input0 is NULL.");
    if (view->aborted())
        throw std::string("Input Op aborted.");
    float gain = 1, gamma = 1;
    if (NI::ViewerContext* v = NI::activeViewerContext()) {
        gain = v->gain();
        gamma = v->gamma();
    }
    const NI::LUT* lut = NI::LUT::getLut(0);
    if (!lut)
        lut = NI::LUT::getLut(0);
    NI::Hash patternHash(view->hash()), previewHash(view->hash());
    for (int v : {x, y, r, t}) {
        patternHash.append(v);
        previewHash.append(v);
    }
    patternHash.append(!op->channels.empty());
    patternHash.append(op->pretrack_filter);
    patternHash.append(op->adjust_for_luminance_changes);
    patternHash.append(op->clamp_footage);
    previewHash.append(gain);
    previewHash.append(gamma);
    if (lut)
        lut->append(previewHash);
    const bool patternStale = patternHash.value() != record.patternHash;
    const bool previewStale = previewHash.value() != record.previewHash;
    if (!patternStale && !previewStale)
        return;
    if (!allowWhileBusy && NI::Op::ambrelBusy())
        throw std::string("Ambrel is busy.");
    view->validate(true);
    if (patternStale)
        track.fillFilteredBuffer(record.pattern, view, x, r, y, t, op->channels, op->pretrack_filter,
                                 op->adjust_for_luminance_changes, op->clamp_footage, true);
    if (previewStale) {
        record.preview.FillBuffer(view, x, r, y, t, gain, gamma, lut, true);
        markThumbnailDirty(record.frame);
    }
    record.patternWidth = record.pattern.width;
    record.patternHeight = record.pattern.height;
    record.patternDepth = record.pattern.depth;
    record.previewDepth = record.preview.depth;
    record.patternHash = patternHash.value();
    record.previewHash = previewHash.value();
}

} // namespace Research
} // namespace Quennel
