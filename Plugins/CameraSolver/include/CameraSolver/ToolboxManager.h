#pragma once
// The viewer toolbox: the interaction mode, the camera and match tools, the
// zoom window and the mouse rotation of the rig or of the selected cameras.
// Both tools draw from one cached copy of the rig and the rig transform,
// refreshed only when the node, the frame, the matches or a pending rotation
// changed.
#include <CameraSolver/CameraInteractionManager.h>
#include <CameraSolver/MatchInteractionManager.h>
#include <CameraSolver/ZoomWindowKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>

#include <libTessimVR/Rig/qnCameraRigDefinition.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;
class MouseRotateKnob;

using InteractMode = int;

class ToolboxManager {
public:
    enum : InteractMode { kDefault = 0, kMatches = 1, kCameras = 2, kHorizon = 3 };

    explicit ToolboxManager(CameraSolverPlugin* owner);
    ToolboxManager(const ToolboxManager&) = delete;
    ToolboxManager& operator=(const ToolboxManager&) = delete;

    void knobs(Norv::Image::Knob_Callback f);
    int knobChanged(Norv::Image::Knob* k);
    bool updateUI(const Norv::Image::OutputContext& ctx);
    void append(Norv::Image::Hash& hash);
    void drawHandles(Norv::Image::ViewerContext* ctx);
    int preValidate(Norv::Image::ViewerContext* ctx);
    // A rotation the user is still dragging; render threads call it on their own copies.
    void applyPendingRotation(CameraRigDefinition& rig, Norv::Image::Matrix4& rigTransform) const;

    void setInteractMode(InteractMode mode);
    void commitRotation();
    void drawHorizonGrid(Norv::Image::ViewerContext* ctx) const;

    InteractMode interactMode() const { return mode_; }
    bool showsMatches() const { return mode_ == kDefault || mode_ == kMatches; }
    bool editsMatches() const { return showsMatches(); }
    bool isDefaultMode() const { return mode_ == kDefault; }
    bool isMatchesMode() const { return mode_ == kMatches; }
    bool showsCameras() const { return mode_ == kDefault || mode_ == kCameras; }
    bool editsCameras() const { return showsCameras(); }
    bool isCamerasMode() const { return mode_ == kCameras; }
    bool editsCamerasInPanorama() const;
    bool isHorizonMode() const { return mode_ == kHorizon; }
    bool rotatesRig() const;
    bool rotatesCameras() const;

    CameraInteractionManager& cameraTool() { return cameraTool_; }
    MatchInteractionManager& matchTool() { return matchTool_; }
    ZoomWindowManager& zoomWindowManager() { return zoomManager_; }
    MouseRotateKnob* rotateKnob() const { return rotateKnob_; }
    ZoomWindowKnob* zoomKnob() const { return zoomKnob_; }
    // The cached state the tools draw from.
    CameraRigDefinition cachedRig() const;
    Norv::Image::Matrix4 cachedRigTransform() const;

private:
    // The camera tool's selection as last read on the interface thread;
    // render threads use this copy, never the table itself.
    std::set<unsigned long> selectionSnapshot() const;
    void takeSelectionSnapshot();
    bool turnsCameras(const std::set<unsigned long>& selection) const;
    std::uint64_t drawHash() const;
    void refresh(Norv::Image::ViewerContext* ctx, std::uint64_t hash);

    CameraSolverPlugin* owner_;
    CameraInteractionManager cameraTool_;
    MatchInteractionManager matchTool_;
    ZoomWindowManager zoomManager_;
    MouseRotateKnob* rotateKnob_ = nullptr;
    ZoomWindowKnob* zoomKnob_ = nullptr;
    InteractMode mode_ = kDefault;
    std::uint64_t drawHash_ = ~std::uint64_t(0);
    mutable std::mutex lock_;
    Norv::Image::Matrix4 rigTransform_;
    CameraRigDefinition rig_;
    mutable std::mutex selectionLock_;
    std::set<unsigned long> selection_;
};

} // namespace Research
} // namespace Quennel
