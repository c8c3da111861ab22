#pragma once
// The match tool of the viewer toolbox: the matches of the current frame as
// lat-long chains, camera-view crosses and 3-D points, their selection, the
// delete key, user matches added with Ctrl+Alt and edits from the zoom window.
#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/MatchTriangulator.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>
#include <Norv/Image/ViewerContext.h>

#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnFeatureTrack.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <functional>
#include <vector>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class MatchInteractionManager;

class MatchInteractionEventHandlerKnob : public Norv::Image::Knob {
public:
    MatchInteractionEventHandlerKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr)
        : Knob(f, name, label)
    {}
    const char* Class() const override { return "MatchInteractionEventHandlerKnob"; }
    bool build_handle(Norv::Image::ViewerContext*) override { return true; }
    void draw_handle(Norv::Image::ViewerContext* ctx) override;

    void setOwner(MatchInteractionManager* m) { owner_ = m; }
    MatchInteractionManager* owner() const { return owner_; }
    // The handle selection is cleared at the knob's next draw.
    void requestClearSelection() { clearSelectionRequested_ = true; }
    bool clearSelectionRequested() const { return clearSelectionRequested_; }

private:
    MatchInteractionManager* owner_ = nullptr;
    bool clearSelectionRequested_ = false;
};

// How a single match gets its world point: a user match made at a lat-long
// position, and an edited match solved again. The manager starts with the
// plug-in's triangulator; unset members mean no user matches can be made and
// edits keep their point.
struct MatchTriangulation {
    std::function<bool(const vnl_double_2&, const std::vector<SphericalTransform>&, FeatureTrack&)> createUserTrack;
    std::function<bool(const std::vector<SphericalTransform>&, FeatureTrack&)> refineTrack;
};

class MatchInteractionManager {
public:
    explicit MatchInteractionManager(CameraSolverPlugin* owner);

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob*) { return false; }
    bool updateUI(const Norv::Image::OutputContext&) { return true; }
    void update(Norv::Image::ViewerContext* ctx, const CameraRigDefinition& rig,
                const Norv::Image::Matrix4& rigTransform);
    void draw(Norv::Image::ViewerContext* ctx);
    // Writes a match edited in the zoom window back, one undo step.
    void setTrackFromZoomWindow(int index, const FeatureTrack& track);
    // A user match at a lat-long position, one undo step; false when none was added.
    bool addUserMatch(const vnl_double_2& p);

    void setTriangulation(MatchTriangulation t) { triangulation_ = std::move(t); }

    static bool matchPointCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool viewerEventCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool keyEventCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);

    MatchInteractionEventHandlerKnob* knob() const { return knob_; }
    const std::vector<ControlPointPath>& paths() const { return paths_; }
    const std::vector<std::vector<ControlPointFeature>>& cameraFeatures() const { return cameraFeatures_; }
    const std::vector<ControlPointPoint>& points() const { return points_; }
    const std::vector<SphericalTransform>& transforms() const { return transforms_; }

private:
    void setColour(Norv::Image::ViewerContext* ctx, const ControlPointFeature& f, bool solved, double threshold) const;
    void setColour(Norv::Image::ViewerContext* ctx, bool user, bool valid, double rmse, std::size_t index, bool solved,
                   double threshold) const;
    void drawLatLongMatch(Norv::Image::ViewerContext* ctx, const ControlPointPath& path, bool solved,
                          double threshold) const;
    void drawPoints3D(Norv::Image::ViewerContext* ctx) const;
    void drawPointHandles(Norv::Image::ViewerContext* ctx);
    void fillCameraFeatures(std::size_t camera, int frame, bool latLong);

    CameraSolverPlugin* owner_;
    MatchTriangulation triangulation_;
    MatchInteractionEventHandlerKnob* knob_ = nullptr;
    CameraRigDefinition rig_;
    Norv::Image::Matrix4 rigTransform_;
    std::vector<bool> enabledCameras_;
    std::vector<ControlPointPath> paths_;
    std::vector<std::vector<ControlPointFeature>> cameraFeatures_;
    std::vector<SphericalTransform> transforms_;
    std::vector<ControlPointPoint> points_;
};

} // namespace Research
} // namespace Quennel
