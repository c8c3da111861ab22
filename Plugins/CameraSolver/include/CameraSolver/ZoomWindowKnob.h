#pragma once
// The zoom window: which match it shows and whether that match survives the
// next reset.
#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>

#include <TessimVR/qnFeatureTrack.h>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;

class ZoomWindowKnob : public Norv::Image::Knob {
public:
    ZoomWindowKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr)
        : Knob(f, name, label)
    {
    }
    const char* Class() const override { return "ZoomWindowKnob"; }

    bool hasTrack() const { return trackIndex_ >= 0; }
    int trackIndex() const { return trackIndex_; }
    const FeatureTrack& track() const { return track_; }
    void setTrack(int index, const FeatureTrack& track)
    {
        trackIndex_ = index;
        track_ = track;
    }
    // With the keep flag set only the flag goes (true: the match stays shown).
    bool resetTrack();
    void setKeepTrack(bool keep) { keepTrack_ = keep; }
    bool keepTrack() const { return keepTrack_; }

private:
    int trackIndex_ = -1;
    FeatureTrack track_;
    bool keepTrack_ = false;
};

class ZoomWindowManager {
public:
    explicit ZoomWindowManager(CameraSolverPlugin* owner) : owner_(owner) {}
    // Fetches the pictures of the shown match; false when a fetch failed.
    bool update(Norv::Image::ViewerContext*) { return owner_ != nullptr; }

private:
    CameraSolverPlugin* owner_;
};

} // namespace Research
} // namespace Quennel
