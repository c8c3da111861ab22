// A track's overlay in the viewer: reticle and path always, and while the
// track is selected and tracking its committed pattern, the search preview
// and the matcher's status text.
#include <Tracker/TrackState.h>
#include <Tracker/Tracker4Iop.h>

#include "EngineSupport.h"

#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

constexpr int kShadowPass = 4;

// drawHandles asks this first, so in a pass that is not listed not even the reticle or the path is
// drawn.
bool drawsInPass(int what)
{
    for (int pass : {4, 5, 7, 8, 9, 16, 18})
        if (what == pass)
            return true;
    return false;
}

} // namespace

void TrackState::drawHandles(NI::ViewerContext* ctx, Tracker4Iop* o)
{
    if (!ctx || !drawsInPass(ctx->what()) || !o || !o->firstTracker())
        return;
    // The reticle and path need no selection. What follows takes its flags from the master record
    // of this row, but its geometry, preview and message from this record.
    drawReticle(ctx, o);
    path.draw(ctx, o);
    const TrackState* master = masterRecord(o, row);
    if (!master || !master->displayFlag)
        return;
    NI::Knob* tracks = getTracksKnob(o);
    if (!tracks || !tracks->isHandleVisible() || !master->busy)
        return;
    if (!master->regrabRequested) {
        NI::glColor(ctx->node_color());
        NI::gl_rectangle(static_cast<float>(patternX0), static_cast<float>(patternY0),
                         static_cast<float>(patternX0 + patternW), static_cast<float>(patternY0 + patternH));
    }
    // The busy flag is read anew before each part, so once it reads false the remaining parts are
    // left out.
    if (!master->busy)
        return;
    if (previewValid && ctx->what() == kShadowPass && searchPreview.pixels) {
        NI::glColor(1);
        // The texture is marked dirty before every draw, with no test for whether searchPreview
        // has changed.
        previewTexture.markDirty();
        previewTexture.draw(searchPreview, static_cast<float>(previewOriginX), static_cast<float>(previewOriginY),
                            static_cast<float>(previewOriginX + searchPreview.width),
                            static_cast<float>(previewOriginY + searchPreview.height));
        NI::glColor(ctx->node_color());
    }
    if (!master->busy)
        return;
    if (!matchMessage.empty() && trackRef.valid(1) && patternRef.valid(1) && searchRef.valid(1)) {
        const double x = trackRef.at(0) + patternRef.at(0) + searchRef.at(0);
        // Dividing by the zoom keeps the text 12 screen pixels lower at any scale: 6 units at zoom
        // 2, 24 units at zoom 0.5.
        const double y = trackRef.at(1) + patternRef.at(1) + searchRef.at(1) - 12.0 / ctx->zoom();
        NI::gl_text(matchMessage.c_str(), static_cast<float>(x), static_cast<float>(y), 0);
    }
}

} // namespace Research
} // namespace Quennel
