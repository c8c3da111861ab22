/*
 * Drives the knob with hand-made events and reads back its rotation, drag state and hash. Most
 * tests follow the order of a real gesture: push, drag, then release or a change of modifiers. No
 * owner collects the rotation here, so it stays readable after the gesture ends. The last two
 * tests start from a viewer context instead, covering its conversion and the static callbacks.
 */
#include <MouseRotate/MouseRotateKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/ViewerContext.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;
using Norv::Image::Quaternion;
using Norv::Image::Vector3;

namespace {

constexpr std::uint32_t kBoth = ViewerEvent::kCtrl | ViewerEvent::kAlt;

// The defaults describe an accepted push or drag on a 400 x 200 image; tests override only what
// they want refused or changed.
ViewerEvent event(int what, float x, float y, std::uint32_t state = kBoth, int key = 1)
{
    ViewerEvent e;
    e.what = what;
    e.x = x;
    e.y = y;
    e.state = state;
    e.key = key;
    e.imageWidth = 400;
    e.imageHeight = 200;
    return e;
}

Norv::Image::Hash hashOf(MouseRotateKnob& k)
{
    // A null context will do, because append ignores that argument.
    Norv::Image::Hash h;
    k.append(h, nullptr);
    return h;
}

} // namespace

TEST(MouseRotateKnob, StartsAtTheIdentityAndHashesIt)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    EXPECT_STREQ(k.Class(), "MouseRotationEventHandlerKnob");
    EXPECT_EQ(k.rotation(), Quaternion());
    EXPECT_TRUE(k.not_default());
    Norv::Image::Hash expected;
    // The order w, x, y, z must match append, since the hash is built up value by value.
    for (double v : {1.0, 0.0, 0.0, 0.0})
        expected.append(v);
    EXPECT_EQ(hashOf(k).value(), expected.value());
}

TEST(MouseRotateKnob, PushNeedsButtonOneWithCtrlAndAlt)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    EXPECT_FALSE(k.handleMouse(event(ViewerEvent::ePush, 10, 10, ViewerEvent::kCtrl)));
    EXPECT_FALSE(k.handleMouse(event(ViewerEvent::ePush, 10, 10, kBoth, 3)));
    EXPECT_FALSE(k.isDragging());
    // A drag event without an accepted push is left for others, even with both modifiers held.
    EXPECT_FALSE(k.handleMouse(event(ViewerEvent::eDrag, 20, 10)));
    EXPECT_TRUE(k.handleMouse(event(ViewerEvent::ePush, 10, 10)));
    EXPECT_TRUE(k.isDragging());
}

TEST(MouseRotateKnob, HorizontalDragTurnsTheGrabbedColumnOntoTheMouse)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    k.handleMouse(event(ViewerEvent::ePush, 150, 100));
    // 50 of 400 columns is an eighth of the circle, 45 degrees. Row 100 is the middle row the drag
    // is worked out on, so the grabbed direction itself must land on the target.
    EXPECT_TRUE(k.handleMouse(event(ViewerEvent::eDrag, 200, 100)));
    EXPECT_TRUE(k.handleMouse(event(ViewerEvent::eRelease, 200, 100)));
    EXPECT_FALSE(k.isDragging());
    const Vector3 grabbed = latLongPixelToDirection({150, 100}, 400, 200);
    const Vector3 turned = k.rotation().rotate(grabbed);
    const Vector3 target = latLongPixelToDirection({200, 100}, 400, 200);
    EXPECT_NEAR(turned.x, target.x, 1e-5);
    EXPECT_NEAR(turned.y, target.y, 1e-5);
    EXPECT_NEAR(turned.z, target.z, 1e-5);
    EXPECT_NE(hashOf(k).value(), Norv::Image::Hash().value());
}

TEST(MouseRotateKnob, ReleasingTheModifiersEndsTheDragAndKeepsItsTurn)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    k.handleMouse(event(ViewerEvent::ePush, 100, 100));
    k.handleMouse(event(ViewerEvent::eDrag, 120, 100));
    const Quaternion sofar = k.rotation();
    // The event that lacks Alt ends the drag without applying its own move: the turn stays that of
    // column 120, not 180.
    EXPECT_TRUE(k.handleMouse(event(ViewerEvent::eDrag, 180, 100, ViewerEvent::kCtrl)));
    EXPECT_FALSE(k.isDragging());
    EXPECT_EQ(k.rotation(), sofar);
}

TEST(MouseRotateKnob, ShiftLocksTheLeadingAxisOnlyPastFivePixels)
{
    const std::uint32_t shift = kBoth | ViewerEvent::kShift;
    // Mostly horizontal: locked horizontal, so the vertical move adds no tilt.
    MouseRotateKnob locked(nullptr, "mouseRotate"), flat(nullptr, "mouseRotate");
    locked.handleMouse(event(ViewerEvent::ePush, 200, 100, shift));
    // 20 > 3 + 5 locks horizontal, so the row stays at the middle exactly as in the flat drag.
    // Both knobs then do the same arithmetic, which is why exact equality can be asked for.
    locked.handleMouse(event(ViewerEvent::eDrag, 220, 103, shift));
    flat.handleMouse(event(ViewerEvent::ePush, 200, 100));
    flat.handleMouse(event(ViewerEvent::eDrag, 220, 100));
    EXPECT_EQ(locked.rotation(), flat.rotation());
    // Within five pixels of each other the drag stays free.
    MouseRotateKnob free(nullptr, "mouseRotate"), plain(nullptr, "mouseRotate");
    free.handleMouse(event(ViewerEvent::ePush, 200, 100, shift));
    // 4 is not above 3 + 5, so Shift has no effect and the tilt of three rows remains.
    free.handleMouse(event(ViewerEvent::eDrag, 204, 103, shift));
    plain.handleMouse(event(ViewerEvent::ePush, 200, 100));
    plain.handleMouse(event(ViewerEvent::eDrag, 204, 103));
    EXPECT_EQ(free.rotation(), plain.rotation());
}

TEST(MouseRotateKnob, ResetKeepsTheDragState)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    k.handleMouse(event(ViewerEvent::ePush, 100, 100));
    k.handleMouse(event(ViewerEvent::eDrag, 130, 120));
    // An owner may collect and clear the rotation in mid-drag; the previous position survives, so
    // the next drag event goes on from there.
    k.resetRotation();
    EXPECT_EQ(k.rotation(), Quaternion());
    EXPECT_TRUE(k.isDragging());
}

TEST(MouseRotateKnob, NudgeTurnsByTheOffsetFromTheCentre)
{
    MouseRotateKnob k(nullptr, "mouseRotate");
    // State 0: a nudge needs no modifiers, unlike a push.
    ViewerEvent e = event(ViewerEvent::eKey, 0, 0, 0, 0);
    EXPECT_FALSE(k.handleNudge(e)); // no nudge offset
    e.hasNudge = true;
    e.nudgeX = 1;
    EXPECT_TRUE(k.handleNudge(e));
    EXPECT_FALSE(k.isDragging());
    const Quaternion expected = latLongDragRotation({200, 100}, {201, 100}, 400, 200);
    // A sideways nudge is a turn about Y, so w and y carry the whole of it.
    EXPECT_NEAR(k.rotation().w, expected.w, 1e-12);
    EXPECT_NEAR(k.rotation().y, expected.y, 1e-12);
    // Fails on the event code before the missing nudge offset matters.
    EXPECT_FALSE(k.handleNudge(event(ViewerEvent::ePush, 0, 0)));
}

TEST(MouseRotateKnob, ViewerContextBecomesTheEventRecord)
{
    using Norv::Image::ViewerContext;
    ViewerContext ctx;
    ctx.what(ViewerContext::KEY);
    ctx.key_ = ViewerContext::KEY_DOWN;
    ctx.state_ = ViewerContext::SHIFT;
    ctx.mouse(12.75f, -3.5f);
    // The box starts at (10, 20), so the expected 400 x 200 tells its size apart from its right
    // and top edges.
    ctx.format(Norv::Image::Box(10, 20, 410, 220));
    ctx.viewer_mode(1);
    const ViewerEvent e = fromViewerContext(ctx);
    EXPECT_EQ(e.what, ViewerEvent::eKey);
    EXPECT_EQ(e.key, ViewerContext::KEY_DOWN);
    EXPECT_TRUE(e.shift());
    // The fraction is kept in the record; cutting to whole pixels is left to the drag code.
    EXPECT_EQ(e.x, 12.75f);
    EXPECT_EQ(e.y, -3.5f);
    EXPECT_EQ(e.imageWidth, 400.f);
    EXPECT_EQ(e.imageHeight, 200.f);
    EXPECT_TRUE(e.hasNudge);
    EXPECT_EQ(e.nudgeX, 0.f);
    EXPECT_EQ(e.nudgeY, -1.f);
    EXPECT_EQ(e.viewerMode, 1);
}

TEST(MouseRotateKnob, CallbacksTakeOnlyTheirOwnKnobAndAContext)
{
    using Norv::Image::ViewerContext;
    MouseRotateKnob k(nullptr, "mouseRotate");
    Norv::Image::Knob other(nullptr, "other");
    ViewerContext ctx;
    ctx.what(ViewerContext::PUSH);
    ctx.key_ = ViewerContext::LEFT_BUTTON;
    ctx.state_ = kBoth;
    EXPECT_FALSE(MouseRotateKnob::mouseCallback(&ctx, &other, 0));
    EXPECT_FALSE(MouseRotateKnob::mouseCallback(nullptr, &k, 0));
    EXPECT_FALSE(MouseRotateKnob::mouseCallback(&ctx, nullptr, 0));
    // Acceptance also shows that the host's PUSH and LEFT_BUTTON codes agree with ePush and button
    // 1.
    EXPECT_TRUE(MouseRotateKnob::mouseCallback(&ctx, &k, 0));
    EXPECT_TRUE(k.isDragging());
    ctx.what(ViewerContext::KEY);
    ctx.key_ = ViewerContext::KEY_LEFT;
    EXPECT_FALSE(MouseRotateKnob::nudgeCallback(&ctx, &other, 0));
    // The drag begun above is still running; the nudge is accepted all the same, as handleNudge
    // does not look at the drag state.
    EXPECT_TRUE(MouseRotateKnob::nudgeCallback(&ctx, &k, 0));
}
