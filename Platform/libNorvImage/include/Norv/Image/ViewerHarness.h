#pragma once
// A headless viewer: runs an operator's handle passes on one ViewerContext
// and hands synthetic events to the registered handles, as the interactive
// viewer does. Dispatch:
//   push, drag   the passes run again with the event as what() (handles may
//                register only for some events), then the event goes out;
//   pick handles (contexts 0, 1, overlay 0x100000000) take a push that hits
//                them (a point within icon_size / zoom, an area's drawn
//                bounding box grown by as much), overlays and the most
//                recently drawn first; the one that answers true gets the
//                drags and the release that follow;
//   20 and 21    every push, drag, release and drag-finished in
//                registration order (21 also the mouse leaving the viewer);
//   22           key presses and releases; when no key handle was drawn,
//                the passes run again with the key event as what() first.
// The first callback that answers true ends the dispatch; events no handle
// uses answer false.
#include <Norv/Image/ViewerContext.h>

#include <optional>
#include <vector>

namespace Norv {
namespace Image {

class ViewerHarness {
public:
    explicit ViewerHarness(Op& op, const Box& format = Box());

    // Set mode, zoom, icon size or the image box here before draw().
    ViewerContext& context() { return ctx_; }

    // The op's doPreValidate, then (when it answered 0) the shadow, line and
    // opaque passes; events then go to the opaque pass's handles.
    void draw();
    bool push(float x, float y, int button, unsigned state = 0);
    bool drag(float x, float y, unsigned state = 0);
    bool release(float x, float y, unsigned state = 0);
    bool key(int code, unsigned state = 0);
    bool keyUp(int code, unsigned state = 0);
    // A marquee from (x0, y0) to (x1, y1): selects the point handles
    // (context 1) inside it, replacing the selection unless Shift is held,
    // then sends event 21 to the viewer-wide handles (20 and 21).
    bool marquee(float x0, float y0, float x1, float y1, unsigned state = 0);
    // Any event code at the given mouse position.
    bool event(int what, float x, float y, int key, unsigned state);
    // One handle pass with any code as what(), its calls and registrations
    // replacing those kept; the handles events go to stay.
    void pass(int what);

    // Handles events go to now.
    const std::vector<ViewerHandle>& handles() const { return handles_; }
    // Every registration and drawing call since draw(), over all passes.
    const std::vector<ViewerHandle>& registrations() const { return registrations_; }
    const std::vector<DrawCall>& drawCalls() const { return calls_; }

private:
    void runPass(int what);
    bool hits(const ViewerHandle& h) const;
    bool call(const ViewerHandle& h);
    bool sendToViewerWide(std::int64_t first, std::int64_t last);

    Op& op_;
    ViewerContext ctx_;
    std::vector<ViewerHandle> handles_, registrations_;
    std::vector<DrawCall> calls_;
    std::optional<ViewerHandle> grabbed_;
};

} // namespace Image
} // namespace Norv
