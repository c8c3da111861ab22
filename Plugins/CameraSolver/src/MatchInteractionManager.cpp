// The match tool: drawing the matches of the current frame, their handles,
// deleting, adding user matches and writing zoom-window edits back.

#include <CameraSolver/MatchInteractionManager.h>

#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ToolboxManager.h>
#include <CameraSolver/ZoomWindowKnob.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// Brackets a change of the matches as one undo step.
class MatchesUndo {
public:
    // The knob must not be null. Because the destructor closes the step, an early return inside
    // the scope, as when addFeatureTrack fails, still ends it.
    explicit MatchesUndo(NI::Knob* k) : knob_(k) { knob_->add_to_undo(); }
    ~MatchesUndo() { knob_->stop_add_to_undo(); }
    // A copy would end the same undo step a second time when destroyed.
    MatchesUndo(const MatchesUndo&) = delete;
    MatchesUndo& operator=(const MatchesUndo&) = delete;

private:
    NI::Knob* knob_;
};

// The fallback serves only when the plugin has no knob of that name; a knob's own value is
// returned as it is, not-a-number included.
double knobValue(const CameraSolverPlugin* op, const char* name, double fallback)
{
    NI::Knob* k = op->knob(name);
    return k ? k->get_value(0) : fallback;
}

} // namespace

// Clearing the selection needs a viewer context, so a request is only noted in the flag and
// carried out at the next call here. Resetting the flag first makes each request count once.
void MatchInteractionEventHandlerKnob::draw_handle(NI::ViewerContext* ctx)
{
    if (clearSelectionRequested_) {
        clearSelectionRequested_ = false;
        clear_selected(ctx);
    }
}

MatchInteractionManager::MatchInteractionManager(CameraSolverPlugin* owner) : owner_(owner)
{
    // The triangulator only holds the owner, so each function keeps its own copy.
    const MatchTriangulator triangulator(owner);
    triangulation_.createUserTrack = [triangulator](const vnl_double_2& p, const std::vector<SphericalTransform>& ts,
                                                    FeatureTrack& track) {
        return triangulator.createUserTrack(p, ts, track);
    };
    triangulation_.refineTrack = [triangulator](const std::vector<SphericalTransform>& ts, FeatureTrack& track) {
        return triangulator.refineTrack(ts, track);
    };
}

// The cast gives null when no knob of this type comes back, which is why the other methods test
// knob_ before using it.
void MatchInteractionManager::knobs(NI::Knob_Callback f)
{
    knob_ = dynamic_cast<MatchInteractionEventHandlerKnob*>(
        NI::MakeCustomKnob<MatchInteractionEventHandlerKnob>(f, nullptr, "matchInteractEvent", nullptr));
}

// Rebuilds the cached state that draw, the handles and the edits work from: one transform per
// camera, then the paths, features and 3D points of the current frame. The transforms and the
// enabled flags have to be complete before the control points are queried, since both are passed
// to the queries. If either knob is missing, only the rig and its transform are updated.
void MatchInteractionManager::update(NI::ViewerContext* ctx, const CameraRigDefinition& rig,
                                     const NI::Matrix4& rigTransform)
{
    rig_ = rig;
    rigTransform_ = rigTransform;
    // Truncation makes any value from 1 up to but not including 2 count as lat-long, so 1.9 does
    // and 0.9 does not.
    const bool latLong = static_cast<int>(std::trunc(knobValue(owner_, "cameraViewsProjectionType", 0))) == 1;
    const int frame = static_cast<int>(owner_->uiContext().frame());
    auto* cp = dynamic_cast<ControlPointsKnob*>(owner_->knob("controlPoints"));
    auto* zoom = dynamic_cast<ZoomWindowKnob*>(owner_->knob("zoomWindow"));
    if (!cp || !zoom)
        return;
    // The selection and the zoom window refer to matches by track index, and the lists behind
    // those indices are about to be rebuilt.
    if (knob_ && ctx)
        knob_->clear_selected(ctx);
    zoom->resetTrack();
    const double convergence = knobValue(owner_, "convergenceDepth", 100.0);
    enabledCameras_.clear();
    paths_.clear();
    transforms_.clear();
    points_.clear();
    // The format belongs to the validated state of the op, so this has to come before width and
    // height are read.
    owner_->validate(false);
    const double w = owner_->format().width(), h = owner_->format().height();
    // Disabled cameras get a transform too. That keeps position j in transforms_, enabledCameras_
    // and cameraFeatures_ equal to the camera's index in the rig, which the lookups by camera
    // number rely on.
    for (const CameraDefinition& c : rig_.getCameras()) {
        // Works on a copy, so rig_ keeps its cameras without the rig transform. The 3D points are
        // not moved here either; the drawing code applies rigTransform_ to them through the matrix
        // stack.
        CameraDefinition camera = c;
        camera.rotate(rigTransform_);
        enabledCameras_.push_back(camera.getEnabled());
        SphericalTransform t(camera);
        t.setConvergenceDepth(CameraSolverPlugin::usableConvergenceDepth(convergence));
        t.setOutputImageSize(static_cast<float>(w), static_cast<float>(h));
        transforms_.push_back(t);
    }
    cp->getTrackPaths(paths_, transforms_, enabledCameras_, frame);
    // Every list is emptied but only those of enabled cameras are filled again, so a disabled
    // camera's view shows no features. Clearing the lists one by one lets them keep their memory
    // between updates.
    cameraFeatures_.resize(transforms_.size());
    for (auto& list : cameraFeatures_)
        list.clear();
    for (std::size_t j = 0; j < transforms_.size(); ++j)
        if (enabledCameras_[j])
            cp->getCameraFeatures(cameraFeatures_[j], transforms_[j], frame, static_cast<int>(j), latLong);
    cp->getPoints(points_, frame);
}

// Refreshes the features of a single camera after an edit, without a full update. A camera number
// beyond the cached lists, or a disabled camera, is passed over, so callers need not filter.
void MatchInteractionManager::fillCameraFeatures(std::size_t camera, int frame, bool latLong)
{
    auto* cp = dynamic_cast<ControlPointsKnob*>(owner_->knob("controlPoints"));
    if (cp && camera < transforms_.size() && camera < cameraFeatures_.size() && camera < enabledCameras_.size() &&
        enabledCameras_[camera])
        cp->getCameraFeatures(cameraFeatures_[camera], transforms_[camera], frame, static_cast<int>(camera), latLong);
}

// The tests are in order of priority: yellow for a selected match, orange while the rig is
// unsolved, then green or red. With a threshold of 10, a valid automatic match with an error of 12
// is red, but a valid user match with the same error is green, as the threshold does not apply to
// it. An error that is not a number also passes, because the comparison is written as a negated
// "greater than".
void MatchInteractionManager::setColour(NI::ViewerContext* ctx, bool user, bool valid, double rmse, std::size_t index,
                                        bool solved, double threshold) const
{
    if (knob_ && knob_->is_selected(ctx, matchPointCallback, static_cast<int>(index))) {
        glColor3f(1.f, 1.f, 0.f);
        return;
    }
    if (!solved) {
        glColor3f(1.0f, 0.621f, 0.125f);
        return;
    }
    if (valid && (user || !(rmse > threshold)))
        glColor3f(0.f, 1.f, 0.f);
    else
        glColor3f(1.f, 0.f, 0.f);
}

void MatchInteractionManager::setColour(NI::ViewerContext* ctx, const ControlPointFeature& f, bool solved,
                                        double threshold) const
{
    setColour(ctx, f.isUserTrack, f.isValid, f.rmse, f.trackIndex, solved, threshold);
}

// User matches get a translucent gold disc with a solid outline under an upright cross with arms
// of 12; the others get a diagonal cross with arms of 3. The discs come first so that the cross,
// in the colour for the match's state, stays visible on top.
void MatchInteractionManager::drawLatLongMatch(NI::ViewerContext* ctx, const ControlPointPath& path, bool solved,
                                               double threshold) const
{
    if (path.isUserTrack)
        for (const vnl_double_2& p : path.points) {
            glColor4f(1.f, 0.84f, 0.f, 0.7f);
            NI::gl_circlef(static_cast<float>(p[0]), static_cast<float>(p[1]), 0, 12, 0, true, 1.0f);
            glColor4f(1.f, 0.84f, 0.f, 1.0f);
            NI::gl_circlef(static_cast<float>(p[0]), static_cast<float>(p[1]), 0, 12, 0, false, 1.0f);
        }
    setColour(ctx, path.isUserTrack, path.isValid, path.rmse, path.trackIndex, solved, threshold);
    glBegin(GL_LINES);
    for (const vnl_double_2& p : path.points) {
        const double x = p[0], y = p[1];
        if (path.isUserTrack) {
            glVertex2d(x - 12, y);
            glVertex2d(x + 12, y);
            glVertex2d(x, y - 12);
            glVertex2d(x, y + 12);
        } else {
            glVertex2d(x - 3, y - 3);
            glVertex2d(x + 3, y + 3);
            glVertex2d(x - 3, y + 3);
            glVertex2d(x + 3, y - 3);
        }
    }
    glEnd();
    // A chain that passes the left or right edge of the panorama is left unjoined. A line from x =
    // 1990 to x = 10 in an image 2000 wide would run across the whole picture instead of over the
    // edge.
    if (!path.crossesSeam) {
        glBegin(GL_LINE_STRIP);
        for (const vnl_double_2& p : path.points)
            glVertex2d(p[0], p[1]);
        glEnd();
    }
}

// Draws in the rig's own space, so the caller must have put rigTransform_ on the matrix stack. The
// first pass gives user matches an axis cross, the second draws a dot for every point. The
// attribute push restores point size and smoothing, but not the current colour.
void MatchInteractionManager::drawPoints3D(NI::ViewerContext* ctx) const
{
    glPushAttrib(GL_POINT_BIT);
    glEnable(GL_POINT_SMOOTH);
    glPointSize(3.f);
    // Half the length of a cross, tied to the viewer's icon size: an icon size of 10 gives arms of
    // 2 on each side.
    const float h = 0.2f * ctx->icon_size();
    for (const ControlPointPoint& p : points_) {
        if (!p.isUserTrack)
            continue;
        if (knob_ && knob_->is_selected(ctx, matchPointCallback, static_cast<int>(p.trackIndex)))
            glColor3f(1.f, 1.f, 0.f);
        else
            NI::glColor(kViewerForegroundColour);
        const float x = static_cast<float>(p.position[0]), y = static_cast<float>(p.position[1]),
                    z = static_cast<float>(p.position[2]);
        glBegin(GL_LINES);
        glVertex3f(x - h, y, z);
        glVertex3f(x + h, y, z);
        glVertex3f(x, y - h, z);
        glVertex3f(x, y + h, z);
        glVertex3f(x, y, z - h);
        glVertex3f(x, y, z + h);
        glEnd();
    }
    const NI::LUT* lut = NI::LUT::getLut(0);
    glBegin(GL_POINTS);
    for (const ControlPointPoint& p : points_) {
        if (knob_ && knob_->is_selected(ctx, matchPointCallback, static_cast<int>(p.trackIndex))) {
            glColor3f(1.f, 1.f, 0.f);
        } else {
            unsigned char rgb[3];
            for (int i = 0; i < 3; ++i) {
                const double v = p.colour[static_cast<unsigned>(i)];
                // Not-a-number and values at or below 0 give 0.
                const float c = v > 0.0 ? static_cast<float>(std::min(v, 1.0)) : 0.f;
                // Without a lookup table the value is scaled directly and cut off, not rounded, so
                // 0.5 becomes 127.
                rgb[i] = lut ? lut->to_byte(c) : static_cast<unsigned char>(c * 255.f);
            }
            glColor3ub(rgb[0], rgb[1], rgb[2]);
        }
        glVertex3d(p.position[0], p.position[1], p.position[2]);
    }
    glEnd();
    glPopAttrib();
}

// Matches are drawn only in the line pass, and only when viewer and transform modes agree: both 0
// for the flat views, both non-zero for the 3D view. The handles are set up outside that test,
// because event passes need them as well.
void MatchInteractionManager::draw(NI::ViewerContext* ctx)
{
    const ToolboxManager& toolbox = owner_->getToolboxManager();
    if (!ctx || !toolbox.showsMatches())
        return;
    const NI::OutputContext ui = owner_->uiContext();
    const MultiViewLayout& layout = owner_->getMultiViewLayout();
    if (ctx->what() == NI::ViewerContext::DRAW_LINES) {
        if (ctx->viewer_mode() == 0 && ctx->transform_mode() == 0) {
            // Not-a-number counts as solved.
            const bool solved = knobValue(owner_, "isSolved", 0) != 0.0;
            const double threshold = knobValue(owner_, "maxRMSEThreshold", 10.0);
            glPushMatrix();
            // The cached positions are in full format pixels, so the view's scale is applied here.
            // viewerEventCallback divides by the same scale on the way back.
            glScalef(ui.scaleX(), ui.scaleY(), 1.f);
            if (layout.isCameraView(ui.view())) {
                // The layout counts cameras from 1 and the lists from 0. A result of 0 gives -1,
                // which the next test turns away.
                const int c = layout.cameraOfView(ui.view()) - 1;
                if (c >= 0 && static_cast<std::size_t>(c) < cameraFeatures_.size())
                    for (const ControlPointFeature& f : cameraFeatures_[static_cast<std::size_t>(c)]) {
                        setColour(ctx, f, solved, threshold);
                        const double x = f.position[0], y = f.position[1];
                        glBegin(GL_LINES);
                        glVertex2d(x - 3, y - 3);
                        glVertex2d(x + 3, y + 3);
                        glVertex2d(x - 3, y + 3);
                        glVertex2d(x + 3, y - 3);
                        glEnd();
                    }
            } else {
                for (const ControlPointPath& path : paths_)
                    drawLatLongMatch(ctx, path, solved, threshold);
            }
            glPopMatrix();
        } else if (ctx->viewer_mode() != 0 && ctx->transform_mode() != 0) {
            glMatrixMode(GL_MODELVIEW);
            glPushMatrix();
            glMultMatrixf(rigTransform_.array());
            drawPoints3D(ctx);
            glPopMatrix();
        }
    }
    if (knob_)
        drawPointHandles(ctx);
}

// The caller must have checked knob_. The key and viewer handles are registered on every pass; the
// point handles follow only for events, one for each place where a match is shown.
void MatchInteractionManager::drawPointHandles(NI::ViewerContext* ctx)
{
    const ToolboxManager& toolbox = owner_->getToolboxManager();
    // The callbacks are static and find this manager through the knob, so the owner has to be set
    // before a handle can fire.
    knob_->setOwner(this);
    knob_->begin_handle(NI::ViewerContext::HANDLE_KEYS, ctx, keyEventCallback, 0, 0, 0, -10);
    knob_->end_handle(ctx);
    knob_->begin_handle(NI::ViewerContext::HANDLE_VIEWER_MOUSE, ctx, viewerEventCallback, 0, 0, 0, -10);
    knob_->end_handle(ctx);
    const int what = ctx->what();
    // Values below FIRST_EVENT are drawing passes, where the point handles are not needed; draw
    // has already painted the matches.
    if (what < NI::ViewerContext::FIRST_EVENT)
        return;
    // In a match editing mode other than the default one, points react only to a press without
    // modifiers. A press with ctrl and alt therefore meets no point handle, even on top of a
    // match, and is left to viewerEventCallback, which can add a match there.
    if (toolbox.editsMatches() && !toolbox.isDefaultMode() && !(what == NI::ViewerContext::PUSH && ctx->state_ == 0))
        return;
    const NI::OutputContext ui = owner_->uiContext();
    const MultiViewLayout& layout = owner_->getMultiViewLayout();
    glPushAttrib(GL_POINT_BIT);
    glEnable(GL_POINT_SMOOTH);
    glPointSize(1.f);
    if (ctx->viewer_mode() != 0) {
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glMultMatrixf(rigTransform_.array());
        for (const ControlPointPoint& p : points_) {
            const float x = static_cast<float>(p.position[0]), y = static_cast<float>(p.position[1]),
                        z = static_cast<float>(p.position[2]);
            knob_->begin_handle(NI::ViewerContext::HANDLE_POINT, ctx, matchPointCallback,
                                static_cast<int>(p.trackIndex), x, y, z);
            glBegin(GL_POINTS);
            glVertex3f(x, y, z);
            glEnd();
            knob_->end_handle(ctx);
        }
        glPopMatrix();
    } else {
        glPushMatrix();
        glScalef(ui.scaleX(), ui.scaleY(), 1.f);
        // The handle carries the track index, not a running number. All points of a path share it,
        // so picking one of them selects the whole match, and the callbacks can look the track up
        // directly.
        auto handle = [&](const vnl_double_2& p, std::size_t index) {
            knob_->begin_handle(NI::ViewerContext::HANDLE_POINT, ctx, matchPointCallback, static_cast<int>(index),
                                static_cast<float>(p[0]), static_cast<float>(p[1]), 0);
            knob_->end_handle(ctx);
        };
        if (layout.isCameraView(ui.view())) {
            const int c = layout.cameraOfView(ui.view()) - 1;
            if (c >= 0 && static_cast<std::size_t>(c) < cameraFeatures_.size())
                for (const ControlPointFeature& f : cameraFeatures_[static_cast<std::size_t>(c)])
                    handle(f.position, f.trackIndex);
        } else {
            for (const ControlPointPath& path : paths_)
                for (const vnl_double_2& p : path.points)
                    handle(p, path.trackIndex);
        }
        glPopMatrix();
    }
    glPopAttrib();
}

namespace {

// Members stay null when not found, so each callback tests the ones it needs before acting.
struct MatchKnobs {
    MatchInteractionManager* manager = nullptr;
    CameraSolverPlugin* op = nullptr;
    ControlPointsKnob* controlPoints = nullptr;
    ZoomWindowKnob* zoom = nullptr;
    NI::KnobTable* cameras = nullptr;
};

// Reaches the manager and the plugin's knobs from the one knob a static callback receives. A knob
// of another type, or one on another kind of op, gives a result with every member null.
MatchKnobs findKnobs(NI::Knob* knob)
{
    MatchKnobs out;
    auto* k = dynamic_cast<MatchInteractionEventHandlerKnob*>(knob);
    auto* op = k ? dynamic_cast<CameraSolverPlugin*>(k->op()) : nullptr;
    if (!op)
        return out;
    out.manager = k->owner();
    out.op = op;
    out.controlPoints = dynamic_cast<ControlPointsKnob*>(op->knob("controlPoints"));
    out.zoom = dynamic_cast<ZoomWindowKnob*>(op->knob("zoomWindow"));
    NI::Knob* cameras = op->knob("cameras");
    out.cameras = cameras ? cameras->table() : nullptr;
    return out;
}

} // namespace

// Handles a plain press on a match: its track is loaded into the zoom window and, where the
// toolbox edits cameras, the rows of the cameras that see it are selected in the table. Presses
// with a modifier are refused. The event is claimed even if the track cannot be found, and the
// zoom window then keeps what it showed.
bool MatchInteractionManager::matchPointCallback(NI::ViewerContext* ctx, NI::Knob* knob, int index)
{
    const MatchKnobs m = findKnobs(knob);
    if (!m.manager || !m.controlPoints || !m.zoom || !m.cameras || !ctx || ctx->what() != NI::ViewerContext::PUSH ||
        ctx->state_ != 0)
        return false;
    const int frame = static_cast<int>(knob->uiContext().frame());
    FeatureTrack track;
    if (m.controlPoints->getFeatureTrack(index, frame, track))
        m.zoom->setTrack(index, track);
    if (m.op->getToolboxManager().editsCameras())
        selectTableRows(m.cameras, m.controlPoints->getTrackCameras({index}, frame));
    return true;
}

// Handles a finished selection, a plain press beside the matches and the ctrl+alt press that adds
// a match. Other events are handed on by returning false.
bool MatchInteractionManager::viewerEventCallback(NI::ViewerContext* ctx, NI::Knob* knob, int)
{
    const MatchKnobs m = findKnobs(knob);
    if (!m.manager || !m.controlPoints || !m.zoom || !m.cameras || !ctx)
        return false;
    const ToolboxManager& toolbox = m.op->getToolboxManager();
    if (ctx->what() == NI::ViewerContext::HANDLE_SELECTION) {
        const int frame = static_cast<int>(knob->uiContext().frame());
        std::vector<int> sel;
        knob->get_selected_indices(matchPointCallback, sel);
        // The zoom window shows one track, so a selection of several leaves it unchanged, while
        // the table rows below cover the cameras of all selected matches.
        if (sel.size() == 1) {
            FeatureTrack track;
            if (m.controlPoints->getFeatureTrack(sel[0], frame, track))
                m.zoom->setTrack(sel[0], track);
        }
        if (!sel.empty() && toolbox.editsCameras())
            selectTableRows(m.cameras, m.controlPoints->getTrackCameras(sel, frame));
        return true;
    }
    if (ctx->what() != NI::ViewerContext::PUSH)
        return false;
    // Empties the zoom window but returns false, so the press still reaches whatever else handles
    // it.
    if (ctx->state_ == 0) {
        m.zoom->resetTrack();
        return false;
    }
    // Both modifiers have to be down; ctrl alone leaves one bit of the mask unset and fails the
    // comparison. Further modifiers do no harm.
    const unsigned ctrlAlt = NI::ViewerContext::CTRL | NI::ViewerContext::ALT;
    if ((ctx->state_ & ctrlAlt) != ctrlAlt || !toolbox.isMatchesMode())
        return false;
    const NI::OutputContext ui = knob->uiContext();
    // Takes the view's offset off first and then its scale, to get back to format pixels. An event
    // at x = 300 with an offset of 100 and a scale of 0.5 lands at 400.
    const double x = static_cast<float>((ctx->x() - ui.translateX()) / static_cast<double>(ui.scaleX()));
    const double y = static_cast<float>((ctx->y() - ui.translateY()) / static_cast<double>(ui.scaleY()));
    return m.manager->addUserMatch(vnl_double_2(x, y));
}

// Expects a point in format pixels and relies on the transforms from the last update. The track is
// built before the undo step is opened, so a point that gives no track changes nothing and leaves
// no undo entry.
bool MatchInteractionManager::addUserMatch(const vnl_double_2& p)
{
    const int frame = static_cast<int>(owner_->uiContext().frame());
    auto* cp = dynamic_cast<ControlPointsKnob*>(owner_->knob("controlPoints"));
    auto* zoom = dynamic_cast<ZoomWindowKnob*>(owner_->knob("zoomWindow"));
    if (!cp || !zoom || transforms_.empty() || !triangulation_.createUserTrack)
        return false;
    FeatureTrack track;
    if (!triangulation_.createUserTrack(p, transforms_, track))
        return false;
    int index = -1;
    {
        MatchesUndo undo(cp);
        if (!cp->addFeatureTrack(frame, track, index))
            return false;
        cp->changed();
    }
    // The index is known only once the track has been stored, so the zoom window is set after the
    // edit, when the undo step is already closed.
    zoom->setTrack(index, track);
    zoom->setKeepTrack(true);
    return true;
}

// Deletes the selected matches of the current frame as one undo step. It looks up its own knobs
// instead of calling findKnobs, since it needs neither the manager nor the camera table. Keys
// other than delete and backspace return false and go on to other handlers.
bool MatchInteractionManager::keyEventCallback(NI::ViewerContext* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<MatchInteractionEventHandlerKnob*>(knob);
    auto* op = k ? dynamic_cast<CameraSolverPlugin*>(k->op()) : nullptr;
    auto* cp = op ? dynamic_cast<ControlPointsKnob*>(op->knob("controlPoints")) : nullptr;
    auto* zoom = op ? dynamic_cast<ZoomWindowKnob*>(op->knob("zoomWindow")) : nullptr;
    if (!cp || !zoom || !ctx || ctx->what() != NI::ViewerContext::KEY ||
        (ctx->key_ != NI::ViewerContext::KEY_DELETE && ctx->key_ != NI::ViewerContext::KEY_BACKSPACE))
        return false;
    std::vector<int> sel;
    k->get_selected_indices(matchPointCallback, sel);
    {
        MatchesUndo undo(cp);
        cp->deleteFeatureTracks(sel, static_cast<int>(k->uiContext().frame()));
        cp->changed();
    }
    // The selected indices referred to the tracks just deleted, so both the selection and the zoom
    // window are emptied.
    k->clear_selected(ctx);
    zoom->resetTrack();
    return true;
}

// Stores a track edited in the zoom window and patches the cached path and features in place, so
// the views follow without a full update. The index serves both as track index and as position in
// paths_, and anything outside paths_ is refused.
void MatchInteractionManager::setTrackFromZoomWindow(int index, const FeatureTrack& edited)
{
    const int frame = static_cast<int>(owner_->uiContext().frame());
    const bool solved = knobValue(owner_, "isSolved", 0) != 0.0;
    const bool latLong = static_cast<int>(std::trunc(knobValue(owner_, "cameraViewsProjectionType", 0))) == 1;
    auto* cp = dynamic_cast<ControlPointsKnob*>(owner_->knob("controlPoints"));
    if (!cp || index < 0 || static_cast<std::size_t>(index) >= paths_.size() || transforms_.empty())
        return;
    FeatureTrack track = edited;
    // Once the rig is solved, the edited track is refined against the cameras first. The work is
    // done on a copy, so if refining fails, the stored track and the caller's stay as they were.
    if (solved && triangulation_.refineTrack && !triangulation_.refineTrack(transforms_, track))
        return;
    {
        MatchesUndo undo(cp);
        if (!cp->setFeatureTrack(index, frame, track))
            return;
        cp->changed();
    }
    // Only the features the chain was drawn from: cameras the rig lacks or
    // that are off are passed over, as the rebuild does.
    ControlPointPath& path = paths_[static_cast<std::size_t>(index)];
    path.points.clear();
    path.crossesSeam = false;
    std::set<std::size_t> cameras;
    for (const auto& f : track.getFeatures()) {
        const std::size_t c = f.first;
        // Recorded before the test below, so the set may hold missing or disabled cameras;
        // fillCameraFeatures passes over those.
        cameras.insert(c);
        if (c >= transforms_.size() || c >= enabledCameras_.size() || !enabledCameras_[c])
            continue;
        vnl_double_2 p;
        transforms_[c].ProjectToIdeal(p, f.second.getPosition(), eProjectionSpherical);
        // A step of more than half the width between neighbouring points is taken as going round
        // the edge. At a width of 2000, going from 1950 to 30 is a step of 1920 and sets the flag;
        // from 900 to 1700 is 800 and does not.
        if (!path.points.empty() && std::abs(path.points.back()[0] - p[0]) > 0.5 * transforms_[c].getOutputWidth())
            path.crossesSeam = true;
        path.points.push_back(p);
    }
    for (std::size_t c : cameras)
        fillCameraFeatures(c, frame, latLong);
}

} // namespace Research
} // namespace Quennel
