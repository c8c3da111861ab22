/*
 * Drives viewer handles without a real viewer: a harness runs the draw passes, collects the
 * handles that knobs and operators register, and sends pushes, drags and keys to them. Drawing
 * must come before events, since the handles that events reach are gathered while drawing. The
 * test knobs share one callback that logs each call and gives a preset answer; a refusal lets the
 * event move on to the next candidate. Log and answers are globals, reset by the fixture before
 * each of its tests.
 */
#include "TestOps.h"

#include <Norv/Image/Node.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Norv::Image;

namespace {

// Logs every callback it gets as "<handle>:<event>" and answers per handle.
std::vector<std::string> calls;
// Indexed by handle number, so it must stay longer than the highest number in use, which is 5.
std::vector<bool> answers(8, true);

// Returning true takes the event and false declines it. The logged event is the numeric code, so
// "0:7" is a push on handle 0, with 8 for drag, 9 for release, 10 for key and 11 for key up.
bool logCall(ViewerContext* ctx, Knob*, int index)
{
    calls.push_back(std::to_string(index) + ":" + std::to_string(ctx->what()));
    return answers[index];
}

// Draws a point handle (0) at (10, 10), a pick area (1) over the square
// (30..40, 30..40), and viewer-wide handles: point (2), mouse (3), keys (4).
class HandleKnob : public Knob {
public:
    using Knob::Knob;
    // Registers nothing outside the two-dimensional viewer, whose mode is 0.
    bool build_handle(ViewerContext* ctx) override { return ctx->viewer_mode() == 0; }
    void draw_handle(ViewerContext* ctx) override
    {
        make_handle(ViewerContext::HANDLE_POINT, ctx, logCall, 0, 10, 10);
        begin_handle(ViewerContext::HANDLE_PICK_AREA, ctx, logCall, 1);
        // Vertices given between begin and end grow the area's box, so two opposite corners are
        // enough for the square.
        ctx->vertex(30, 30);
        ctx->vertex(40, 40);
        end_handle(ctx);
        make_handle(ViewerContext::HANDLE_VIEWER_POINT, ctx, logCall, 2);
        make_handle(ViewerContext::HANDLE_VIEWER_MOUSE, ctx, logCall, 3);
        // The trailing arguments are x, y, z and the cursor. The odd values -10 and 7 let a test
        // see that each reaches its own field.
        make_handle(ViewerContext::HANDLE_KEYS, ctx, logCall, 4, 0, 0, -10, 7);
    }
};

class HandleOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestHandles"; }
    void knobs(Knob_Callback f) override { MakeCustomKnob<HandleKnob>(f, nullptr, "handles", nullptr); }
    void draw_handle(ViewerContext* ctx) override
    {
        // Leaves a recognisable entry in the draw log, while the counter tells in how many passes
        // the operator drew itself.
        ctx->record("glColor", {1, 0, 0});
        ++drawn;
    }
    void build_handles(ViewerContext* ctx) override
    {
        // The base class handles the knobs. It runs first, so their drawing is recorded ahead of
        // the operator's own.
        Op::build_handles(ctx);
        if (panel_visible())
            add_draw_handle(ctx);
    }
    int drawn = 0;
};
Op* buildHandles(Node* n) { return new HandleOp(n); }
// Registers the class under the name that the fixture's node asks for.
const Op::Description handlesDescription("T_ViewerHandles", buildHandles, "stamp");

class ViewerHarnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calls.clear();
        answers.assign(8, true);
    }
    Node node{"T_ViewerHandles", "H"};
    HandleOp& op() { return *dynamic_cast<HandleOp*>(node.firstOp()); }
};

} // namespace

TEST_F(ViewerHarnessTest, DrawRegistersKnobHandlesWithTheirPlaceAndArea)
{
    ViewerHarness viewer(op(), Box(0, 0, 100, 50));
    viewer.draw();
    const std::vector<ViewerHandle>& h = viewer.handles();
    ASSERT_EQ(h.size(), 5u);
    EXPECT_EQ(h[0].context, ViewerContext::HANDLE_POINT);
    EXPECT_EQ(h[0].knob, node.knob("handles"));
    EXPECT_EQ(h[0].x, 10.f);
    EXPECT_TRUE(h[1].hasArea);
    EXPECT_EQ(h[1].left, 30.f);
    EXPECT_EQ(h[1].top, 40.f);
    EXPECT_FALSE(h[2].hasArea);
    EXPECT_EQ(h[4].z, -10.f);
    EXPECT_EQ(h[4].cursor, 7);
    // The event handles come from the opaque pass, while registrations() keeps those of all the
    // passes.
    EXPECT_EQ(h[4].pass, ViewerContext::DRAW_OPAQUE);
    // Three passes each registered all five.
    EXPECT_EQ(viewer.registrations().size(), 15u);
    EXPECT_EQ(viewer.context().format().w(), 100);
    // The op draws itself only while its panel is open.
    EXPECT_EQ(op().drawn, 0);
}

TEST_F(ViewerHarnessTest, OpDrawsItsOwnHandlesOnlyWithThePanelOpen)
{
    node.showPanel();
    ViewerHarness viewer(op());
    viewer.draw();
    // One call for each of the three passes that draw() runs.
    EXPECT_EQ(op().drawn, 3);
    ASSERT_FALSE(viewer.drawCalls().empty());
    EXPECT_EQ(viewer.drawCalls().back().name, "glColor");
    node.hidePanel();
    viewer.draw();
    // Still 3: with the panel closed, the second draw adds no call.
    EXPECT_EQ(op().drawn, 3);
}

TEST_F(ViewerHarnessTest, NoHandlesOutsideTheTwoDimensionalViewerOrWhenHidden)
{
    ViewerHarness viewer(op());
    viewer.context().viewer_mode(1);
    viewer.draw();
    EXPECT_TRUE(viewer.handles().empty());
    viewer.context().viewer_mode(0);
    node.knob("handles")->set_flag(Knob::NO_HANDLES);
    viewer.draw();
    EXPECT_TRUE(viewer.handles().empty());
    // The point at (10, 10) would have been hit, but a hidden knob registers nothing, so there is
    // nothing to take the push.
    EXPECT_FALSE(viewer.push(10, 10, 1));
}

TEST_F(ViewerHarnessTest, OnePassOfAnyCodeKeepsOnlyItsOwnCallsAndLeavesTheEventHandles)
{
    node.showPanel();
    ViewerHarness viewer(op());
    viewer.draw();
    const size_t handles = viewer.handles().size();
    viewer.pass(ViewerContext::SELECTION_PASS);
    // Three calls from draw() plus one from the single pass.
    EXPECT_EQ(op().drawn, 4);
    ASSERT_EQ(viewer.drawCalls().size(), 3u); // two vertices of the area, then the op's colour
    EXPECT_EQ(viewer.registrations().size(), 5u);
    EXPECT_EQ(viewer.registrations()[0].pass, ViewerContext::SELECTION_PASS);
    // Events still go to what draw() gathered; the extra pass replaces just the draw log and the
    // registrations.
    EXPECT_EQ(viewer.handles().size(), handles);
    EXPECT_EQ(viewer.handles()[0].pass, ViewerContext::DRAW_OPAQUE);
}

TEST_F(ViewerHarnessTest, PushOnAPointGrabsItForTheDragAndRelease)
{
    ViewerHarness viewer(op());
    viewer.draw();
    EXPECT_TRUE(viewer.push(12, 8, 1)); // within the icon size
    // (50, 50) is far from the point, but the push grabbed the handle, so it gets the drag and the
    // release wherever the pointer is.
    EXPECT_TRUE(viewer.drag(50, 50));
    EXPECT_TRUE(viewer.release(50, 50));
    EXPECT_EQ(calls, (std::vector<std::string>{"0:7", "0:8", "0:9"}));
    // After the release the viewer-wide handles get drags again.
    calls.clear();
    EXPECT_TRUE(viewer.drag(51, 50));
    // Handle 2 is the first of the viewer-wide ones and accepts, so handle 3 is not asked.
    EXPECT_EQ(calls, (std::vector<std::string>{"2:8"}));
}

TEST_F(ViewerHarnessTest, PushDispatchFollowsHitAndAnswer)
{
    const std::vector<bool> yes(5, true), no(5, false);
    struct Case {
        const char* what;
        float x, y, zoom;
        std::vector<bool> answers;
        bool used;
        std::vector<std::string> expected;
    };
    // At x = 44 the pointer is 4 image units right of the area's edge at 40. At zoom 1 that is
    // near enough to hit, but at zoom 4 the same gap spans 16 screen pixels and the push falls
    // through to handle 2. Key handle 4 is not offered a push, even when all the others decline.
    const Case cases[] = {
        {"inside the area", 35, 35, 1, yes, true, {"1:7"}},
        {"just outside the area, within the icon size", 44, 35, 1, yes, true, {"1:7"}},
        {"zoomed in, the icon covers less image", 44, 35, 4, yes, true, {"2:7"}},
        {"away from both", 70, 5, 1, yes, true, {"2:7"}},
        {"point declines, viewer-wide in order",
         10,
         10,
         1,
         {false, true, false, true, true},
         true,
         {"0:7", "2:7", "3:7"}},
        {"nobody wants it", 70, 5, 1, no, false, {"2:7", "3:7"}},
    };
    for (const Case& c : cases) {
        calls.clear();
        answers = c.answers;
        // The cases list five answers; the rest are filled in to keep the length that SetUp()
        // gives.
        answers.resize(8, true);
        ViewerHarness viewer(op());
        viewer.context().zoom(c.zoom);
        viewer.draw();
        EXPECT_EQ(viewer.push(c.x, c.y, 1), c.used) << c.what;
        EXPECT_EQ(calls, c.expected) << c.what;
    }
}

TEST_F(ViewerHarnessTest, KeysGoOnlyToKeyHandlesWithTheirNudge)
{
    ViewerHarness viewer(op());
    viewer.draw();
    EXPECT_TRUE(viewer.key(ViewerContext::KEY_UP));
    EXPECT_TRUE(viewer.keyUp(ViewerContext::KEY_UP));
    // Point, area and mouse handles see neither event, although they would accept.
    EXPECT_EQ(calls, (std::vector<std::string>{"4:10", "4:11"}));
    answers[4] = false;
    // When the key handle declines there is no one else to ask, so the key counts as unused.
    EXPECT_FALSE(viewer.key('A'));
}

TEST(ViewerNudge, ArrowKeysGiveTheirOffsetOnlyOnKeyEvents)
{
    struct Case {
        int what, key;
        bool nudges;
        float dx, dy;
    };
    const Case cases[] = {
        {ViewerContext::KEY, ViewerContext::KEY_LEFT, true, -2, 0},
        {ViewerContext::KEY, ViewerContext::KEY_RIGHT, true, 2, 0},
        {ViewerContext::KEY, ViewerContext::KEY_UP, true, 0, 2},
        {ViewerContext::KEY, ViewerContext::KEY_DOWN, true, 0, -2},
        {ViewerContext::KEY, 'A', false, 9, 9},
        {ViewerContext::PUSH, ViewerContext::KEY_LEFT, false, 9, 9},
    };
    for (const Case& c : cases) {
        ViewerContext ctx;
        ctx.what(c.what);
        ctx.key_ = c.key;
        // Starts at a value no nudge produces, so the cases with 9 show that a refused event
        // leaves both offsets alone. With a step of 2, left gives (-2, 0) and up gives (0, 2).
        float dx = 9, dy = 9;
        EXPECT_EQ(ctx.nudgeTransform(dx, dy, 2), c.nudges) << c.key;
        EXPECT_EQ(dx, c.dx) << c.key;
        EXPECT_EQ(dy, c.dy) << c.key;
    }
}

TEST(ViewerHandles, RegistrationWithoutAViewerIsIgnored)
{
    Knob k(nullptr, "loose");
    // A null context must be ignored instead of dereferenced.
    k.make_handle(ViewerContext::HANDLE_POINT, nullptr, logCall, 0);
    k.add_draw_handle(nullptr);
    ViewerContext ctx;
    k.begin_handle(ViewerContext::HANDLE_PICK_AREA, &ctx, logCall, 0);
    // A second begin closes the first: the vertex grows only the new one.
    k.begin_handle(ViewerContext::HANDLE_PICK_AREA, &ctx, logCall, 1);
    ctx.vertex(1, 2);
    k.end_handle(&ctx);
    // Comes after the end, so it belongs to no handle: the right edge stays at 1 and does not grow
    // to 5.
    ctx.vertex(5, 5);
    ASSERT_EQ(ctx.handles().size(), 2u);
    EXPECT_FALSE(ctx.handles()[0].hasArea);
    EXPECT_TRUE(ctx.handles()[1].hasArea);
    EXPECT_EQ(ctx.handles()[1].right, 1.f);
}

namespace {

// An overlay handle made at a point with nothing drawn, as a window corner is.
class CornerKnob : public Knob {
public:
    using Knob::Knob;
    bool build_handle(ViewerContext*) override { return true; }
    void draw_handle(ViewerContext* ctx) override
    {
        // No begin, end or vertices here, so the handle has no box and can be picked only by its
        // position (60, 20).
        make_handle(ViewerContext::HANDLE_OVERLAY_PICK_AREA, ctx, logCall, 5, 60, 20);
    }
};

class CornerOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestCorner"; }
    void knobs(Knob_Callback f) override { MakeCustomKnob<CornerKnob>(f, nullptr, "corner", nullptr); }
};
Op* buildCorner(Node* n) { return new CornerOp(n); }
const Op::Description cornerDescription("T_ViewerCorner", buildCorner, "stamp");

} // namespace

TEST_F(ViewerHarnessTest, AnOverlayMadeAtAPointIsPickedThere)
{
    // Uses a node of its own because the fixture's node has viewer-wide handles, which would
    // accept the push that is meant to miss.
    Node corner("T_ViewerCorner", "C");
    ViewerHarness viewer(*corner.firstOp());
    viewer.draw();
    // 10 units to the right is out of reach, while the second push, 3 across and 2 down, is close
    // enough.
    EXPECT_FALSE(viewer.push(70, 20, 1));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(viewer.push(63, 18, 1)); // within the icon size
    EXPECT_EQ(calls, (std::vector<std::string>{"5:7"}));
}
