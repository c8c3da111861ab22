#pragma once
// The stitcher's knobs, one manager per tab. Each declares its knobs,
// handles their changes (answering whether it did), adds its values to the
// operator's hashes and hands the stored values to the renderer.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Norv/Image/Format.h>
#include <Norv/Image/Hash.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>

#include <Stitcher/TableKnobManager.h>
#include "Base/qnAngles.h"

namespace Norv {
namespace Image {
class Knob;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class StitcherPlugin;

// Input projection, stitch keys, output format, blend, filter, convergence, export.
class MainKnobManager : public Norv::Image::MetaKeyFrameDelegate {
public:
    explicit MainKnobManager(StitcherPlugin* owner);
    ~MainKnobManager() override;

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);

    void getKeyFrames(void* ignored, std::set<float>& frames) override;
    void keyFrameAction(void* ignored, int action) override;

    bool isKey(int t) const;
    // t at a key; else the last key before t, or t + 1 when none.
    int previousKey(int t) const;
    // t at a key; else the first key after t, or t - 1 when none.
    int nextKey(int t) const;
    std::pair<int, int> inputFrameRange() const;
    int frameForSubInput(int t, int subInput) const;

    int inputProjectionType() const { return inputProjectionType_; }
    bool isLatLongInput() const { return inputProjectionType_ != 0; }
    bool latLongInputSelected() const;
    float convergenceDepth() const { return convergenceDepth_; }
    int blendType() const { return blendType_; }
    int resampleType() const { return resampleType_; }
    Norv::Image::FormatPair outputFormat() const { return outputFormat_; }
    const std::string& keyingHash() const { return keyingHash_; }

    void append(Norv::Image::Hash& h) const;
    void appendRendererHash(Norv::Image::Hash& h) const;

    void keyAll();
    void deleteAll();
    void updateWarpKnobs();
    void updateKeyingHash();
    void addKeyAtCurrentFrame(bool clamp);
    void deleteKeyAtCurrentFrame();
    void panelOpened();

private:
    Norv::Image::Knob* keysKnob() const;
    void setKey(int frame);
    int uiFrame() const;

    StitcherPlugin* owner_;
    int inputProjectionType_ = 0;
    int stitchKeys_ = 0;
    int keyStep_ = 30;
    std::string keyingHash_;
    bool keyingInitialised_ = false;
    Norv::Image::FormatPair outputFormat_;
    int blendType_ = 0;
    int resampleType_ = 1;
    float convergenceDepth_ = 10.f;
    int exportMenu_ = 0;
};

// Stereo switch, eye views, eye separation and its falloff towards the poles.
class StereoKnobManager {
public:
    explicit StereoKnobManager(StitcherPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);

    bool isStereo() const { return enableStereo_; }
    int leftView() const { return leftView_; }
    int rightView() const { return rightView_; }
    float eyeSeparation() const { return eyeSeparation_; }
    int falloffType() const { return falloffType_; }
    float separationFalloff() const { return separationFalloff_; }
    float falloffStartAngle() const { return static_cast<float>(startAngle_ * Quennel::Base::kDegToRad); }
    // Eye separation over the rig diameter, + for the left eye's view, - for the right's.
    float relativeEyeSeparation() const;
    float convergenceAngle() const;

    void append(Norv::Image::Hash& h) const;
    void appendRendererHash(Norv::Image::Hash& h) const;
    void updateFalloffKnobs();

private:
    void enableKnobs(bool on);

    StitcherPlugin* owner_;
    bool enableStereo_ = false;
    int leftView_ = 0;
    int rightView_ = 0;
    float eyeSeparation_ = 0.065f;
    int falloffType_ = 2;
    float separationFalloff_ = 1.f;
    float startAngle_ = 0.f;
};

// Warp switch and the settings of the vector estimation at the stitch keys.
class VectorKnobManager {
public:
    explicit VectorKnobManager(StitcherPlugin* owner);

    // The top of the temporalWindow knob's range.
    static constexpr int kMaxTemporalWindow = 2;

    void knobs(Norv::Image::Knob_Callback f);
    // Answers true for every knob.
    bool knobChanged(Norv::Image::Knob* k);
    void enableKnobs(bool on);

    // Split inputs per camera: the frame itself, both keys and their neighbours.
    // The window taken within its range, so that a script's huge one makes no
    // overflow here; validation refuses it naming the knob.
    int cameraStride() const { return 4 * std::clamp(temporalWindow_, 0, kMaxTemporalWindow) + 3; }
    bool enableWarps() const { return enableWarps_; }
    float vectorDetail() const { return vectorDetail_; }
    float strength() const { return strength_; }
    float consistency() const { return consistency_; }
    int maxIterations() const { return maxIterations_; }
    int warps() const { return warps_; }
    int temporalWindow() const { return temporalWindow_; }

    void append(Norv::Image::Hash& h) const;
    void appendRendererHash(Norv::Image::Hash& h) const { append(h); }

private:
    StitcherPlugin* owner_;
    bool enableWarps_ = true;
    float vectorDetail_ = 0.4f;
    float strength_ = 1.f;
    float consistency_ = 1.f;
    int maxIterations_ = 8;
    int warps_ = 4;
    int temporalWindow_ = 0;
};

// Which cameras and links take part: all of the rig's, unless the user
// overrides them in the camera and link tables.
class CameraSelectionManager {
public:
    using Link = std::pair<int, int>;

    explicit CameraSelectionManager(StitcherPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);

    bool overrideCameras() const { return overrideCameras_; }
    // Lat-long input: the input manager's count; else the rig's (stored projection).
    int numberOfCameras() const;
    // Cameras (0-based) linked to c: the rig's links, or every later camera for lat-long input.
    std::vector<int> linksOf(int c) const;
    std::set<int> enabledCameras() const;
    std::set<Link> enabledLinks() const;

    bool tablesOutOfDate() const;
    bool cameraTableOutOfDate() const;
    bool linkTableOutOfDate() const;
    void updateTables();
    void updateCameraTable();
    void updateLinkTable();
    // Pairs (low, high) of linked cameras both in the set, counted by the knob's current projection.
    std::set<Link> candidateLinks(const std::set<int>& cameras) const;
    void updateCameraPreset();
    void applyCameraPreset();
    void updateLinkPreset();
    void applyLinkPreset();
    void enableTabGroup(bool on);

    TableKnobManager& cameraTable() { return cameraTable_; }
    TableKnobManager& linkTable() { return linkTable_; }

    void append(Norv::Image::Hash& h) const;
    void appendRendererHash(Norv::Image::Hash& h) const;

private:
    int currentCameraCount() const;
    int metaDataCameraCount() const;
    std::vector<int> currentLinksOf(int c, int count) const;
    std::set<int> enabledCameraRows() const;
    std::set<Link> linkRows() const;

    StitcherPlugin* owner_;
    bool overrideCameras_ = false;
    TableKnobManager cameraTable_;
    int cameraPreset_ = 0;
    TableKnobManager linkTable_;
    int linkPreset_ = 0;
};

} // namespace Research
} // namespace Quennel
