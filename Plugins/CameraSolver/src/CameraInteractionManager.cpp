// The camera tool: camera outlines, numbered centres, pair links and 3-D
// bodies in the viewer, and the picking that selects rows of the cameras table.

#include <CameraSolver/CameraInteractionManager.h>

#include <CameraSolver/CameraSolverPlugin.h>
#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/MatchInteractionManager.h>
#include <CameraSolver/ToolboxManager.h>
#include <CameraSolver/ZoomWindowKnob.h>

#include <libTessimVR/Rig/qnCameraBoundary.h>

#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerGL.h>

#include <cmath>
#include <sstream>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
using LatLong = vnl_double_2;

// Creates the event knob on which drawHandles registers its handles and whose pressed state
// drawCentres reads. If the cast fails, knob_ is null: drawing still works, but drawHandles
// returns before registering anything that can be picked.
void CameraInteractionManager::knobs(NI::Knob_Callback f)
{
    knob_ = dynamic_cast<CameraInteractionEventHandlerKnob*>(
        NI::MakeCustomKnob<CameraInteractionEventHandlerKnob>(f, nullptr, "cameraInteractEvent", nullptr));
}

// Table rows and cameras share one zero-based index, so a selected row number is returned directly
// as a camera index. Rows whose column 0 is false are left out, and a missing knob or table gives
// an empty set.
std::set<unsigned long> CameraInteractionManager::selectedCameras() const
{
    std::set<unsigned long> out;
    NI::Knob* k = owner_->knob("cameras");
    NI::KnobTable* t = k ? k->table() : nullptr;
    if (!t)
        return out;
    for (int row : t->selectedRows())
        if (row >= 0 && row < t->rowCount() && t->getBool(row, 0))
            out.insert(static_cast<unsigned long>(row));
    return out;
}

void CameraInteractionManager::setDisplayRig(NI::ViewerContext*, const CameraRigDefinition& rig,
                                             const NI::Matrix4& rigTransform)
{
    rig_ = rig;
    rigTransform_ = rigTransform;
    rebuild();
}

// Recomputes the per-camera vectors that drawing and picking read. They share the camera index and
// must keep the same length, because the draw loops bound themselves by one vector and index the
// others. Disabled cameras keep their slot but get no outline.
void CameraInteractionManager::rebuild()
{
    const std::vector<CameraDefinition>& cameras = rig_.getCameras();
    const std::vector<CropDefinition>& crops = rig_.getCrops();
    NI::Knob* convergenceKnob = owner_->knob("convergenceDepth");
    const double convergence = convergenceKnob ? convergenceKnob->get_value(0) : 100.0;
    // Used by drawCameras3D as the size of the camera bodies, so they grow with the rig: a
    // diameter of 10 gives a scale of 7.
    drawScale_ = 0.7 * rig_.getRigDiameter();
    const std::size_t n = cameras.size();
    cameraEnabled_.assign(n, false);
    outlines_.assign(n, {});
    centres_.assign(n, LatLong(0.0, 0.0));
    labels_.assign(n, std::string());
    transforms_.clear();
    // Kept ahead of the format() reads below, whose width and height become the output size of the
    // transforms and the width used for the seam test.
    owner_->validate(false);
    const double w = owner_->format().width(), h = owner_->format().height();
    for (std::size_t c = 0; c < n; ++c) {
        // The rig transform is applied to a copy. rig_ must stay untransformed, because
        // drawCameras3D applies rigTransform_ itself and would otherwise apply it twice.
        CameraDefinition camera = cameras[c];
        camera.rotate(rigTransform_);
        cameraEnabled_[c] = camera.getEnabled();
        SphericalTransform t(camera);
        t.setConvergenceDepth(CameraSolverPlugin::usableConvergenceDepth(convergence));
        t.setOutputImageSize(static_cast<float>(w), static_cast<float>(h));
        // Labels count from one while indices count from zero, so index 0 is shown as "1".
        labels_[c] = std::to_string(c + 1);
        LatLong centre(0.0, 0.0);
        // Projects the middle of the input image into the spherical output. If that fails, the
        // centre keeps the (0, 0) set by the assign above.
        if (t.ProjectToIdeal(centre, LatLong(t.getInputWidth() * 0.5, t.getInputHeight() * 0.5), eProjectionSpherical))
            centres_[c] = centre;
        if (cameraEnabled_[c]) {
            // The crop list may be shorter than the camera list; cameras beyond its end get a
            // boundary built without a crop.
            CameraBoundary boundary = c < crops.size() ? CameraBoundary(t, crops[c]) : CameraBoundary(t);
            outlines_[c] = boundary.getDrawList();
        }
        // Added for disabled cameras too, so that transforms_[c] still belongs to camera c when
        // camerasAt walks it.
        transforms_.push_back(t);
    }
    // Has to come last, since links are placed between the centres computed in the loop.
    buildCameraLinks(w);
}

// Turns the pair errors at the current frame into drawable links; w is the output width over which
// the picture wraps. The old links are dropped first, so without a control points knob none
// remain.
void CameraInteractionManager::buildCameraLinks(double w)
{
    links_.clear();
    auto* cp = dynamic_cast<ControlPointsKnob*>(owner_->knob("controlPoints"));
    if (!cp)
        return;
    const int frame = static_cast<int>(owner_->uiContext().frame());
    std::vector<CameraPairError> pairs;
    cp->getCameraPairErrors(pairs, centres_.size(), frame);
    for (const CameraPairError& p : pairs) {
        // Pairs of cameras the rig no longer has cannot be placed.
        if (p.cameraA >= centres_.size() || p.cameraB >= centres_.size())
            continue;
        CameraLink link;
        link.cameraA = p.cameraA;
        link.cameraB = p.cameraB;
        link.matchCount = p.count;
        link.rmsError = p.rmse;
        link.countText = std::to_string(p.count);
        std::ostringstream os;
        // Three significant digits, not three decimals: 1.23456 becomes "1.23" and 12.345 becomes
        // "12.3".
        os.precision(3);
        os << p.rmse;
        link.errorText = os.str();
        const LatLong a = centres_[p.cameraA], b = centres_[p.cameraB];
        const double dx = b[0] - a[0], dy = b[1] - a[1];
        // Centres less than half the width apart are joined directly. Otherwise the shorter way
        // round crosses the seam.
        if (std::fabs(dx) < w / 2) {
            link.polyline = {a, b};
            link.labelPosition = (a + b) * 0.5;
        } else {
            // Across the left/right seam: two segments leaving at the edges.
            const double sA = a[0] > w / 2 ? -w : w;
            const double sB = b[0] > w / 2 ? -w : w;
            // Directions of the short way, dirA from b to a and dirB from a to b. With w = 1000, a
            // = (100, 200) and b = (900, 400), dx is 800, so dirA is (200, -200) and dirB is
            // (-200, 200). Following them to the edges gives pb = (1000, 300) and pa = (0, 300),
            // so both halves meet the seam at the same height.
            const LatLong dirA(sA - dx, -dy), dirB(dx + sB, dy);
            const double eB = dirA[0] < 0 ? b[0] : b[0] - w;
            const LatLong pb(b[0] - eB, b[1] - eB * dirA[1] / dirA[0]);
            const double eA = dirB[0] < 0 ? a[0] : a[0] - w;
            const LatLong pa(a[0] - eA, a[1] - eA * dirB[1] / dirB[0]);
            link.polyline = {a, pa, b, pb};
            // Parts equal but for rounding (cameras placed symmetrically about
            // the seam) count as equal: the label goes to the first camera's.
            link.labelPosition = (pb - b).magnitude() > (pa - a).magnitude() + 1e-9 ? (b + pb) * 0.5 : (a + pa) * 0.5;
        }
        links_.push_back(link);
    }
}

// Finds the enabled cameras whose image covers output point p, in ascending index order, by
// reversing the projection used in rebuild. The test uses the full input size; crops affect the
// outlines but not this result.
std::vector<int> CameraInteractionManager::camerasAt(const LatLong& p) const
{
    std::vector<int> out;
    for (std::size_t i = 0; i < transforms_.size() && i < cameraEnabled_.size(); ++i) {
        const SphericalTransform& t = transforms_[i];
        // Written as a negated range test so that a NaN coordinate is rejected as well. The upper
        // bounds are exclusive.
        if (!cameraEnabled_[i] || !(p[0] >= 0 && p[0] < t.getOutputWidth() && p[1] >= 0 && p[1] < t.getOutputHeight()))
            continue;
        LatLong q(0.0, 0.0);
        // The projection must come first in this condition, because q holds a usable position only
        // once it has succeeded.
        if (t.ProjectFromIdeal(q, p, eProjectionSpherical) && q[0] >= 0 && q[0] < t.getInputWidth() && q[1] >= 0 &&
            q[1] < t.getInputHeight())
            out.push_back(static_cast<int>(i));
    }
    return out;
}

// Entry point for the viewer passes. Outlines and 3-D bodies are drawn whatever the toolbox mode,
// while centres, links and handles need showsCameras().
void CameraInteractionManager::drawHandles(NI::ViewerContext* ctx)
{
    if (!ctx)
        return;
    const ToolboxManager& toolbox = owner_->getToolboxManager();
    const bool viewer2D = ctx->viewer_mode() == 0;
    const int what = ctx->what();
    if (viewer2D)
        drawOutlines(ctx, selectedCameras());
    else if (what == NI::ViewerContext::DRAW_LINES && ctx->transform_mode() != 0)
        drawCameras3D(ctx);
    if (!toolbox.showsCameras())
        return;
    const NI::OutputContext ui = owner_->uiContext();
    const float sx = ui.scaleX(), sy = ui.scaleY();
    const bool cameraView = owner_->getMultiViewLayout().isCameraView(ui.view());
    if (viewer2D && what == NI::ViewerContext::DRAW_LINES && ctx->transform_mode() == 0) {
        glPushMatrix();
        glScalef(sx, sy, 1.f);
        // Centres and links are positions in the spherical output, so they are left out of a
        // single camera's view.
        if (!cameraView) {
            const std::set<unsigned long> sel = selectedCameras();
            // Links go first so that the centre discs cover their ends.
            if (toolbox.isCamerasMode())
                drawLinks(ctx);
            drawCentres(ctx, sel);
        }
        glPopMatrix();
    }
    if (!knob_)
        return;
    // The callbacks are static and reach this object through the knob's handler, so it must be set
    // before any handle is registered.
    knob_->setHandler(this);
    knob_->begin_handle(NI::ViewerContext::HANDLE_VIEWER_MOUSE, ctx, cameraViewerCallback, 0, 0, 0, -10);
    knob_->end_handle(ctx);
    // The viewer mouse handle is already registered here, for 3-D views too; the handles on single
    // cameras are limited to the 2-D viewer.
    if (what <= 5 || !viewer2D)
        return;
    glPushMatrix();
    glScalef(sx, sy, 1.f);
    if (!cameraView)
        for (std::size_t i = 0; i < centres_.size(); ++i) {
            if (!cameraEnabled_[i])
                continue;
            const float x = static_cast<float>(centres_[i][0]), y = static_cast<float>(centres_[i][1]);
            // The index given here is what get_selected_indices later returns, and it is used
            // unchanged as a table row.
            knob_->begin_handle(NI::ViewerContext::HANDLE_POINT, ctx, cameraHandleCallback, static_cast<int>(i), x, y,
                                0);
            // The pick circle has half the radius of the visible disc: with an icon size of 40 and
            // a scale of 2 it is 5 against 10.
            NI::gl_circlef(x, y, 0, ctx->icon_size() * 0.25f / sx, 0, true, 1);
            knob_->end_handle(ctx);
        }
    glPopMatrix();
}

// Draws the boundaries stored by rebuild, using the selection colour except in the shadow pass. A
// camera view shows its own outline alone, and just when the projection knob reads 1.
void CameraInteractionManager::drawOutlines(NI::ViewerContext* ctx, const std::set<unsigned long>& sel) const
{
    const int what = ctx->what();
    if ((what != NI::ViewerContext::DRAW_LINES && what != NI::ViewerContext::DRAW_SHADOW) || ctx->transform_mode() != 0)
        return;
    const NI::OutputContext ui = owner_->uiContext();
    const MultiViewLayout& layout = owner_->getMultiViewLayout();
    std::size_t first = 0, last = outlines_.size();
    if (layout.isCameraView(ui.view())) {
        NI::Knob* projection = owner_->knob("cameraViewsProjectionType");
        // cameraOfView counts from one, so camera 3 maps to outlines_[2]. A result below zero or
        // past the end draws nothing.
        const int n = layout.cameraOfView(ui.view()) - 1;
        if (!projection || projection->get_value(0) != 1.0 || n < 0 || static_cast<std::size_t>(n) >= outlines_.size())
            return;
        first = static_cast<std::size_t>(n);
        last = first + 1;
    }
    glPushMatrix();
    glScalef(ui.scaleX(), ui.scaleY(), 1.f);
    glPushAttrib(GL_LINE_BIT);
    glEnable(GL_LINE_SMOOTH);
    glLineWidth(1.f);
    for (std::size_t c = first; c < last; ++c) {
        const bool selected = what != NI::ViewerContext::DRAW_SHADOW && sel.count(c);
        NI::glColor(selected ? kViewerSelectionColour : kViewerForegroundColour);
        // A boundary can consist of several lines; a strip for each keeps separate pieces from
        // being joined.
        for (const auto& line : outlines_[c]) {
            glBegin(GL_LINE_STRIP);
            for (const LatLong& p : line)
                glVertex2d(p[0], p[1]);
            glEnd();
        }
    }
    glPopAttrib();
    glPopMatrix();
}

// Draws a body and name for each enabled camera. The rig transform is applied once around the
// loop, with the camera's own placement nested inside it.
void CameraInteractionManager::drawCameras3D(NI::ViewerContext*) const
{
    const std::set<unsigned long> sel = selectedCameras();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glMultMatrixf(rigTransform_.array());
    const std::vector<CameraDefinition>& cameras = rig_.getCameras();
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (i >= cameraEnabled_.size() || !cameraEnabled_[i])
            continue;
        const CameraDefinition& c = cameras[i];
        const vnl_matrix_fixed<double, 3, 3> r = c.getWorldToCameraRotation();
        const vnl_double_3 p = c.getPosition();
        NI::Matrix4 m;
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                m(row, col) = static_cast<float>(drawScale_ * r(col, row));
        m(0, 3) = static_cast<float>(p[0]);
        m(1, 3) = static_cast<float>(p[1]);
        m(2, 3) = static_cast<float>(p[2]);
        glPushMatrix();
        glMultMatrixf(m.array());
        // Selecting the node itself highlights the whole set of enabled cameras.
        NI::glColor(sel.count(i) || owner_->node_selected() ? kViewerSelectionColour : kViewerForegroundColour);
        NI::gl_boxf(-0.09f, -0.14f, 0.f, 0.09f, 0.14f, 0.5f, false);
        NI::gl_cylinderf(0.f, 0.f, -0.06f, 0.12f, 0.36f, 0.15f, 0, false, false);
        NI::gl_cylinderf(0.f, 0.28f, 0.11f, 0.08f, 0.28f, 0.28f, 2, false, false);
        NI::gl_cylinderf(0.f, 0.28f, 0.39f, 0.08f, 0.28f, 0.28f, 2, false, false);
        // The raster position also captures the current colour, so the name matches the body and
        // this must follow glColor.
        glRasterPos3f(0.f, 0.f, 0.f);
        NI::gl_text(c.getName().c_str());
        glPopMatrix();
    }
    glPopMatrix();
}

// Draws the stored links with a label box holding the match count and the error. Sizes are divided
// by the view scale to cancel the glScalef set in drawHandles.
void CameraInteractionManager::drawLinks(NI::ViewerContext* ctx) const
{
    const float sx = owner_->uiContext().scaleX();
    const double base = ctx->icon_size() * 0.5 / sx;
    // Layout unit for the label. With font size 14, icon size 50 and scale 1 it is 14 / 70 * 25 =
    // 5, so the box reaches about 30 to either side and 17.5 up and down.
    const double u = NI::GetUIntPreference(NI::kUIFontSize) * (1.0 / 70.0) * base;
    NI::Knob* thresholdKnob = owner_->knob("maxRMSEThreshold");
    // The analysis settings' default threshold until that knob is declared.
    const double threshold = thresholdKnob ? thresholdKnob->get_value(0) : 10.0;
    glPushAttrib(GL_LINE_BIT);
    glEnable(GL_LINE_SMOOTH);
    glLineWidth(1.f);
    for (const CameraLink& link : links_) {
        // Links are stored for disabled cameras too and filtered here. The indices are in range
        // because buildCameraLinks dropped pairs beyond the camera count.
        if (!cameraEnabled_[link.cameraA] || !cameraEnabled_[link.cameraB])
            continue;
        const double lx = link.labelPosition[0], ly = link.labelPosition[1];
        NI::glColor(kViewerForegroundColour);
        glBegin(GL_LINES);
        // GL_LINES takes points in pairs, so a four-point seam link gives two separate segments
        // and no line across the picture from pa to b.
        for (const LatLong& p : link.polyline)
            glVertex2d(p[0], p[1]);
        glEnd();
        const int x0 = static_cast<int>(lx - 6 * u), y0 = static_cast<int>(ly - 3.5 * u);
        const int x1 = static_cast<int>(lx + 0.5 + 6 * u), y1 = static_cast<int>(ly + 0.5 + 3.5 * u);
        // An error equal to the threshold still counts as good and stays green.
        if (link.rmsError > threshold)
            glColor3f(1.f, 0.f, 0.f);
        else
            glColor3f(0.f, 1.f, 0.f);
        NI::gl_quadi(x0, y0, x1, y1);
        glColor3f(0.f, 0.f, 0.f);
        NI::gl_rectangle(static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1),
                         static_cast<float>(y1));
        // Shifting left by one unit per character centres the text if a character is about two
        // units wide: "12" starts 10 to the left when u is 5.
        NI::gl_text(link.countText.c_str(), static_cast<float>(lx - link.countText.size() * u),
                    static_cast<float>(ly - 2.6 * u), 0.f);
        NI::gl_text(link.errorText.c_str(), static_cast<float>(lx - (link.errorText.size() - 0.5) * u),
                    static_cast<float>(ly + 0.6 * u), 0.f);
    }
    glPopAttrib();
}

void CameraInteractionManager::drawCentres(NI::ViewerContext* ctx, const std::set<unsigned long>& sel) const
{
    const double r = ctx->icon_size() * 0.5 / owner_->uiContext().scaleX();
    const double u = NI::GetUIntPreference(NI::kUIFontSize) * (1.0 / 70.0) * r;
    for (std::size_t i = 0; i < centres_.size(); ++i) {
        if (!cameraEnabled_[i])
            continue;
        const float x = static_cast<float>(centres_[i][0]), y = static_cast<float>(centres_[i][1]);
        NI::glColor(kViewerForegroundColour);
        NI::gl_circlef(x, y, 0, static_cast<float>(r), 0, true, 1);
        // Besides selected rows, a centre lights up while the mouse is held and its handle is
        // picked, before the release has updated the table.
        const bool highlighted = sel.count(i) || (knob_ && knob_->pressed() &&
                                                  knob_->is_selected(ctx, cameraHandleCallback, static_cast<int>(i)));
        if (highlighted) {
            glColor3f(1.f, 1.f, 0.f);
            NI::gl_circlef(x, y, 0, static_cast<float>(r), 0, false, 1);
        }
        glColor3f(0.f, 0.f, 0.f);
        NI::gl_text(labels_[i].c_str(), static_cast<float>(x - labels_[i].size() * u), static_cast<float>(y - u), 0.f);
    }
}

// Replaces the table selection rather than adding to it. Rows out of range are dropped, and an
// empty list just clears the selection.
void selectTableRows(NI::KnobTable* table, const std::vector<int>& rows)
{
    if (!table)
        return;
    std::vector<int> valid;
    for (int r : rows)
        if (r >= 0 && r < table->rowCount())
            valid.push_back(r);
    table->clearSelection();
    table->selectRows(valid);
}

// Handles a push on a camera centre: the picked handle indices become the selected table rows.
// Other events, and tools that do not edit cameras, are declined.
bool CameraInteractionManager::cameraHandleCallback(NI::ViewerContext* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<CameraInteractionEventHandlerKnob*>(knob);
    CameraInteractionManager* m = k ? k->handler() : nullptr;
    if (!m || !ctx || !m->owner_->knob("cameras"))
        return false;
    const ToolboxManager& toolbox = m->owner_->getToolboxManager();
    if (ctx->what() != NI::ViewerContext::PUSH || !toolbox.editsCameras())
        return false;
    std::vector<int> indices;
    // Read before clear_selected, which would otherwise leave nothing to copy to the table.
    k->get_selected_indices(cameraHandleCallback, indices);
    k->clear_selected(ctx);
    selectTableRows(m->owner_->knob("cameras")->table(), indices);
    return true;
}

// Handles mouse events in the viewer as a whole. A push clears the table selection, and a later
// handle selection event fills it from picked centres, from the cameras of picked matches or,
// failing both, from the point under the mouse.
bool CameraInteractionManager::cameraViewerCallback(NI::ViewerContext* ctx, NI::Knob* knob, int)
{
    auto* k = dynamic_cast<CameraInteractionEventHandlerKnob*>(knob);
    CameraInteractionManager* m = k ? k->handler() : nullptr;
    if (!m || !ctx)
        return false;
    CameraSolverPlugin* op = m->owner_;
    auto* cp = dynamic_cast<ControlPointsKnob*>(op->knob("controlPoints"));
    auto* zoom = dynamic_cast<ZoomWindowKnob*>(op->knob("zoomWindow"));
    auto* matches = dynamic_cast<MatchInteractionEventHandlerKnob*>(op->knob("matchInteractEvent"));
    NI::Knob* cameras = op->knob("cameras");
    if (!cp || !zoom || !matches || !cameras || !cameras->table())
        return false;
    const NI::OutputContext ui = k->uiContext();
    const int frame = static_cast<int>(ui.frame());
    const int what = ctx->what();
    // Any event other than a push resets this flag, which ends the temporary highlight in
    // drawCentres.
    k->setPressed(what == NI::ViewerContext::PUSH);
    const ToolboxManager& toolbox = op->getToolboxManager();
    if (what == NI::ViewerContext::PUSH) {
        // A non-zero state_ leaves the existing table selection alone.
        if (ctx->state_ != 0)
            return false;
        cameras->table()->clearSelection();
        return false;
    }
    if (what != NI::ViewerContext::HANDLE_SELECTION || !toolbox.editsCameras())
        return false;
    std::vector<int> sel;
    k->get_selected_indices(cameraHandleCallback, sel);
    std::vector<int> m2;
    matches->get_selected_indices(MatchInteractionManager::matchPointCallback, m2);
    if (!m2.empty()) {
        const std::vector<int> used = cp->getTrackCameras(m2, frame);
        // A camera picked directly and also used by a picked match appears twice in the list;
        // selectTableRows passes both on.
        sel.insert(sel.end(), used.begin(), used.end());
    }
    // The zoom window follows a single match; with none or several picked it keeps its present
    // track.
    if (m2.size() == 1) {
        FeatureTrack track;
        if (cp->getFeatureTrack(m2[0], frame, track))
            zoom->setTrack(m2[0], track);
    }
    // Camera views are excluded because their mouse position is not a point in the spherical
    // output that camerasAt expects.
    if (sel.empty() && toolbox.isCamerasMode() && !op->getMultiViewLayout().isCameraView(ui.view())) {
        // Undoes the view's offset and scale: x = 620 with a translation of 20 and a scale of 2
        // gives 300.
        const LatLong p((ctx->x() - ui.translateX()) / ui.scaleX(), (ctx->y() - ui.translateY()) / ui.scaleY());
        sel = m->camerasAt(p);
    }
    // Reached with an empty list as well, in which case the table ends up with no selection.
    selectTableRows(cameras->table(), sel);
    return true;
}

} // namespace Research
} // namespace Quennel
