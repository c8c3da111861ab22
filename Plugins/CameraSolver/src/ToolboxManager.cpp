// The viewer toolbox: interaction modes, the cached rig both tools draw
// from, the horizon grid and the mouse rotation of the rig or the cameras.

#include <CameraSolver/ToolboxManager.h>

#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/CameraSolverPlugin.h>

#include <MouseRotate/MouseRotateKnob.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Quaternion.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <cmath>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

ToolboxManager::ToolboxManager(CameraSolverPlugin* owner)
    : owner_(owner), cameraTool_(owner), matchTool_(owner), zoomManager_(owner)
{}

void ToolboxManager::knobs(NI::Knob_Callback f)
{
    cameraTool_.knobs(f);
    matchTool_.knobs(f);
    // The cast can give null, which is why zoomKnob_ and rotateKnob_ are tested before each use.
    zoomKnob_ = dynamic_cast<ZoomWindowKnob*>(NI::MakeCustomKnob<ZoomWindowKnob>(f, nullptr, "zoomWindow", nullptr));
    if (zoomKnob_)
        zoomKnob_->knobs(f);
    f(NI::TOOLBAR_KNOB, NI::NO_STORE, nullptr, "", nullptr, NI::knobExtra(0));
    // The order of the items must agree with InteractMode, since knobChanged casts the knob's
    // number straight to that type.
    static const char* const modes[] = {"1\tRoto/SelectAllTool.png\tDefault", "2\tTracker/AddTrackOff.png\tMatches",
                                        "3\tCamera.png\tCameras", "4\tTxHandle.png\tHorizon", nullptr};
    NI::Toolbox_knob(f, &mode_, true, false, modes, "interactMode", "");
    NI::SetFlags(f, NI::Knob::NO_ANIMATION | NI::Knob::DO_NOT_WRITE | NI::Knob::NO_RERENDER | NI::Knob::NO_UNDO |
                        NI::Knob::NO_CURVE_EDITOR);
    f(NI::TOOLBAR_KNOB, NI::NO_STORE, nullptr, "", nullptr, NI::knobExtra(-1));
    NI::Tooltip(f, "Set the interaction mode");
    rotateKnob_ =
        dynamic_cast<MouseRotateKnob*>(NI::MakeCustomKnob<MouseRotateKnob>(f, nullptr, "cameraRotationEvent", nullptr));
}

// Opening the panel goes to both tools, with no regard to their answers. Any other knob goes to
// the camera tool, the match tool and the zoom window in turn, and the first to accept it ends the
// search, so the names below are reached only if none did.
int ToolboxManager::knobChanged(NI::Knob* k)
{
    if (!k)
        return 0;
    if (k == NI::Knob::showPanel) {
        cameraTool_.knobChanged(k);
        matchTool_.knobChanged(k);
        return 1;
    }
    if (k == NI::Knob::inputChange)
        return 0;
    if (cameraTool_.knobChanged(k) || matchTool_.knobChanged(k))
        return 1;
    if (zoomKnob_ && zoomKnob_->knobChanged(k))
        return 1;
    if (k->name() == "interactMode") {
        setInteractMode(static_cast<InteractMode>(std::trunc(k->get_value(0))));
        return 1;
    }
    if (rotateKnob_ && k->name() == "cameraRotationEvent") {
        // The rotation is written to the rig here; while the drag lasts, it exists only in the
        // drawn copy made by applyPendingRotation.
        commitRotation();
        return 1;
    }
    if (zoomKnob_ && k->name() == "zoomWindow" && zoomKnob_->hasTrack()) {
        matchTool_.setTrackFromZoomWindow(zoomKnob_->trackIndex(), zoomKnob_->track());
        return 1;
    }
    return 0;
}

bool ToolboxManager::updateUI(const NI::OutputContext& ctx)
{
    cameraTool_.updateUI(ctx);
    matchTool_.updateUI(ctx);
    return true;
}

// Takes the mouse rotation into the hash, so a drag changes it although no other knob has moved
// yet.
void ToolboxManager::append(NI::Hash& hash)
{
    if (rotateKnob_)
        rotateKnob_->append(hash, nullptr);
}

int ToolboxManager::preValidate(NI::ViewerContext* ctx) { return zoomManager_.update(ctx) ? 0 : 2; }

bool ToolboxManager::editsCamerasInPanorama() const
{
    return mode_ == kCameras && !owner_->getMultiViewLayout().isCameraView(owner_->uiContext().view());
}

// Goes with rotatesCameras: in Default mode the selection decides which of the two holds. Horizon
// with cameras selected, Cameras with none, and Matches at any time satisfy neither, and
// drawHandles then offers no rotation handle.
bool ToolboxManager::rotatesRig() const
{
    return (mode_ == kDefault || mode_ == kHorizon) && cameraTool_.selectedCameras().empty();
}

bool ToolboxManager::rotatesCameras() const
{
    return (mode_ == kDefault || mode_ == kCameras) && !cameraTool_.selectedCameras().empty();
}

// In Matches and Cameras mode the answer is true even for an empty selection. The callers then
// find no camera to turn, and the rig as a whole stays still instead of being rotated by mistake.
bool ToolboxManager::turnsCameras(const std::set<unsigned long>& selection) const
{
    return mode_ == kMatches || mode_ == kCameras || !selection.empty();
}

void ToolboxManager::setInteractMode(InteractMode mode)
{
    auto* matchKnob = dynamic_cast<MatchInteractionEventHandlerKnob*>(owner_->knob("matchInteractEvent"));
    NI::Knob* cameras = owner_->knob("cameras");
    NI::KnobTable* table = cameras ? cameras->table() : nullptr;
    if (!matchKnob || !table || !zoomKnob_)
        return;
    switch (mode) {
    case kMatches:
        // A track held by the zoom window keeps the match selection alive when entering Matches
        // mode.
        if (!zoomKnob_->hasTrack())
            matchKnob->requestClearSelection();
        table->clearSelection();
        break;
    case kCameras:
    case kHorizon:
        matchKnob->requestClearSelection();
        zoomKnob_->resetTrack();
        // Cameras mode keeps the rows selected, since they name the cameras to rotate; Horizon
        // mode clears them so that the rotation applies to the whole rig.
        if (mode == kHorizon)
            table->clearSelection();
        break;
    default:
        break;
    }
    // Taken after the selections are cleared, so drawing does not go on with the old one.
    takeSelectionSnapshot();
}

// Makes a finished mouse rotation permanent, either on the selected cameras or on the rig
// transform, then resets the mouse rotation.
void ToolboxManager::commitRotation()
{
    NI::Knob* t = owner_->knob("rigTransform");
    if (t && t->axis() && rotateKnob_) {
        const NI::Matrix4 q = rotateKnob_->rotation().matrix();
        NI::Matrix4 r = t->axis()->matrix(owner_->uiContext());
        r.rotationOnly();
        const std::set<unsigned long> selection = cameraTool_.selectedCameras();
        if (turnsCameras(selection)) {
            // Rows the rig no longer has are left alone.
            const unsigned long n = owner_->getCameraRigManager().getCameraRig(false).getNumberCameras();
            std::set<unsigned long> cameras;
            for (unsigned long c : selection)
                if (c < n)
                    cameras.insert(c);
            // The mouse rotation q is given outside the rig, so r.inverse() * q * r restates it in
            // the rig's own space, where the cameras live. With an unrotated rig this is just q.
            if (!cameras.empty())
                owner_->getCameraRigManager().rotateCameras(cameras, r.inverse() * q * r);
        } else {
            double rx = 0, ry = 0, rz = 0;
            (q * r).rotationsZXY(rx, ry, rz);
            // This is 180 divided by pi: a quarter turn of about 1.5708 radians becomes 90
            // degrees, the unit the knob is set in.
            const double degrees = 57.29577951308232;
            t->axis()->setRotate(rx * degrees, ry * degrees, rz * degrees);
        }
    }
    // Done even if nothing was changed, so the same rotation cannot be applied a second time by
    // the next commit.
    if (rotateKnob_)
        rotateKnob_->resetRotation();
}

// Previews a drag on the copies passed in and leaves the knobs alone. It must follow the same
// rules as commitRotation, or the picture would jump on release. For a rig transform that is a
// plain rotation r, r * r.inverse() * q * r is q * r, the very rotation the commit stores.
void ToolboxManager::applyPendingRotation(CameraRigDefinition& rig, NI::Matrix4& rigTransform) const
{
    if (!rotateKnob_ || !rotateKnob_->isDragging())
        return;
    const NI::Matrix4 q = rotateKnob_->rotation().matrix();
    NI::Matrix4 r = rigTransform;
    r.rotationOnly();
    const NI::Matrix4 m = r.inverse() * q * r;
    // Uses the snapshot instead of asking the table, so the selection stays the one taken at the
    // start of the draw.
    const std::set<unsigned long> selection = selectionSnapshot();
    if (turnsCameras(selection)) {
        for (unsigned long k : selection) {
            // The table may hold more rows than the rig has cameras.
            if (k >= rig.getNumberCameras())
                continue;
            CameraDefinition c = rig.getCamera(k);
            c.rotate(m);
            rig.setCamera(k, c);
        }
        return;
    }
    rigTransform = rigTransform * m;
}

std::set<unsigned long> ToolboxManager::selectionSnapshot() const
{
    std::lock_guard<std::mutex> hold(selectionLock_);
    return selection_;
}

void ToolboxManager::takeSelectionSnapshot()
{
    // The table is read before the lock is taken, and the lock covers only the swap, so readers
    // are not held up by the table.
    std::set<unsigned long> s = cameraTool_.selectedCameras();
    std::lock_guard<std::mutex> hold(selectionLock_);
    selection_.swap(s);
}

// Sums up what the cached rig is built from; drawHandles rebuilds the cache when this value
// changes. The frame counts as a whole number, so a change within one frame does not alter it.
std::uint64_t ToolboxManager::drawHash() const
{
    NI::Hash h(owner_->hash().value());
    const NI::OutputContext ui = owner_->uiContext();
    h.append(static_cast<int>(ui.frame()));
    if (NI::Knob* cp = owner_->knob("controlPoints"))
        if (cp->Class() == std::string("ControlPointsKnob"))
            cp->append(h, &ui);
    if (rotateKnob_)
        rotateKnob_->append(h, &ui);
    return h.value();
}

void ToolboxManager::refresh(NI::ViewerContext* ctx, std::uint64_t hash)
{
    // Held through the whole rebuild, so rig_ and rigTransform_ change together. The mutex is not
    // recursive: the two tools called below must not ask for cachedRig or cachedRigTransform from
    // inside those calls.
    std::lock_guard<std::mutex> hold(lock_);
    if (hash == drawHash_)
        return;
    rig_ = owner_->getCameraRigManager().getCameraRig(true);
    rigTransform_ = NI::Matrix4();
    if (NI::Knob* t = owner_->knob("rigTransform"))
        if (t->axis())
            rigTransform_ = t->axis()->matrix(owner_->uiContext());
    // The pending rotation has to be in place before the tools receive the rig, so both draw the
    // same turned cameras.
    applyPendingRotation(rig_, rigTransform_);
    cameraTool_.setDisplayRig(ctx, rig_, rigTransform_);
    matchTool_.update(ctx, rig_, rigTransform_);
    // Stored last, so a rebuild broken off by an exception is tried again on the next draw.
    drawHash_ = hash;
}

// Returns a copy made under the lock. During a drag it includes the rotation not yet committed.
CameraRigDefinition ToolboxManager::cachedRig() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return rig_;
}

NI::Matrix4 ToolboxManager::cachedRigTransform() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return rigTransform_;
}

void ToolboxManager::drawHandles(NI::ViewerContext* ctx)
{
    if (!ctx)
        return;
    // Comes before the refresh, because applyPendingRotation relies on this snapshot.
    takeSelectionSnapshot();
    const std::uint64_t hash = drawHash();
    NI::Knob* analysing = owner_->knob("isAnalysing");
    // While an analysis is running the cache is left as it is, and the tools draw from the last
    // rig they were given.
    if (hash != drawHash_ && (!analysing || analysing->get_value(0) == 0.0))
        refresh(ctx, hash);
    cameraTool_.drawHandles(ctx);
    matchTool_.draw(ctx);
    drawHorizonGrid(ctx);
    const int what = ctx->what();
    if (rotateKnob_ && (rotatesRig() || rotatesCameras()) && ctx->transform_mode() == 0 &&
        (what == NI::ViewerContext::DRAW_OPAQUE || what == NI::ViewerContext::PUSH ||
         what == NI::ViewerContext::DRAG)) {
        rotateKnob_->begin_handle(NI::ViewerContext::HANDLE_KEYS, ctx, MouseRotateKnob::nudgeCallback, 0, 0, 0, -10);
        rotateKnob_->end_handle(ctx);
        rotateKnob_->begin_handle(NI::ViewerContext::HANDLE_VIEWER_MOUSE, ctx, MouseRotateKnob::mouseCallback, 0, 0, 0,
                                  -10);
        rotateKnob_->end_handle(ctx);
    }
}

void ToolboxManager::drawHorizonGrid(NI::ViewerContext* ctx) const
{
    if (mode_ != kHorizon || ctx->viewer_mode() != 0 || ctx->transform_mode() != 0 ||
        ctx->what() != NI::ViewerContext::DRAW_LINES)
        return;
    // A view of a single camera shows the grid only when its projection type is 1; other views
    // show it regardless.
    NI::Knob* projection = owner_->knob("cameraViewsProjectionType");
    if (owner_->getMultiViewLayout().isCameraView(owner_->uiContext().view()) &&
        !(projection && projection->get_value(0) == 1.0))
        return;
    const NI::Box& box = ctx->format();
    const float w = static_cast<float>(box.w()), h = static_cast<float>(box.h());
    if (!(w > 0.f) || !(h > 0.f))
        return;
    // The width is split into 16 square cells, and n is the even number of cells that fits the
    // height. For 1920 by 1080, s is 120 and 9 cells would fit, so n becomes 8 and y0 becomes 60.
    // Being even, n puts a grid line at half the height, here 60 + 4 * 120 = 540.
    const float s = w / 16.f;
    const float x0 = std::trunc((w - 16.f * s) * 0.5f);
    const int n = 2 * static_cast<int>(std::floor(16.f * h / w * 0.5f));
    glPushAttrib(GL_LINE_BIT | GL_CURRENT_BIT);
    glEnable(GL_LINE_SMOOTH);
    glLineWidth(1.f);
    glBegin(GL_LINES);
    glColor3f(0.2f, 0.2f, 0.2f);
    for (int i = 0; i <= 16; ++i) {
        glVertex2f(static_cast<float>(i) * s + x0, 0.f);
        glVertex2f(static_cast<float>(i) * s + x0, h);
    }
    if (n >= 0) {
        const float y0 = std::trunc((h - static_cast<float>(n) * s) * 0.5f);
        for (int j = 0; j <= n; ++j) {
            glVertex2f(0.f, static_cast<float>(j) * s + y0);
            glVertex2f(w, static_cast<float>(j) * s + y0);
        }
    }
    // The centre lines come last so that their white lies over the grey grid lines at the same
    // place.
    glColor3f(1.f, 1.f, 1.f);
    glVertex2f(0.5f * w, 0.f);
    glVertex2f(0.5f * w, h);
    glVertex2f(0.f, 0.5f * h);
    glVertex2f(w, 0.5f * h);
    glEnd();
    // Gives back the line and colour state saved above, so the grid does not affect what is drawn
    // next.
    glPopAttrib();
}

} // namespace Research
} // namespace Quennel
