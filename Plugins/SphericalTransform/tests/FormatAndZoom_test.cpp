/*
 * Checks the pixel limit for formats and the viewer knob that turns mouse drags into a zoom. The
 * knob tests feed hand-made events straight to handleEvent: a push with the right button and
 * modifiers starts a gesture, drags add to the zoom, and a release ends the gesture but keeps the
 * zoom. Other tests set the zoom directly and look at what depends on it, namely the hash, the
 * angle and the focal length.
 */
#include <SphericalTransform/FormatManager.h>
#include <SphericalTransform/MouseZoomKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/ViewerContext.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;
using Norv::Image::Format;

// The limit itself is still allowed: 16384 x 16384 is 268435456 pixels and passes, while one more
// row is too large. An empty format passes as well.
TEST(FormatTooLarge, LimitIsTwoToTheTwentyEighthPixels)
{
    EXPECT_FALSE(FormatManager::formatTooLarge(20000, 10000));
    EXPECT_TRUE(FormatManager::formatTooLarge(24000, 12000));
    EXPECT_FALSE(FormatManager::formatTooLarge(0, 0));
    EXPECT_FALSE(FormatManager::formatTooLarge(16384, 16384)); // exactly 2^28
    EXPECT_TRUE(FormatManager::formatTooLarge(16384, 16385));
}

namespace {

// The defaults describe an event the knob accepts: button 3 with Ctrl and Alt both held.
ViewerEvent zoomEvent(int what, float x, float y, bool modifiers = true, int button = 3)
{
    ViewerEvent e;
    e.what = what;
    e.x = x;
    e.y = y;
    e.key = button;
    e.state = modifiers ? (ViewerEvent::kCtrl | ViewerEvent::kAlt) : 0;
    return e;
}

} // namespace

TEST(MouseZoomKnob, FiveHundredPixelDragWithButtonThreeZoomsByHalf)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    EXPECT_STREQ(k.Class(), "MouseZoom");
    EXPECT_TRUE(k.handleEvent(zoomEvent(ViewerEvent::ePush, 100, 100)));
    EXPECT_TRUE(k.handleEvent(zoomEvent(ViewerEvent::eDrag, 350, 120)));
    EXPECT_TRUE(k.handleEvent(zoomEvent(ViewerEvent::eDrag, 600, 90)));
    // Two steps of 250 pixels at 1/1000 per pixel; the small vertical moves are ignored.
    EXPECT_FLOAT_EQ(k.zoom(), 0.5f);
    EXPECT_TRUE(k.handleEvent(zoomEvent(ViewerEvent::eRelease, 600, 90)));
    EXPECT_FLOAT_EQ(k.zoom(), 0.5f);
    // The gesture ended: later drags are not the knob's.
    EXPECT_FALSE(k.handleEvent(zoomEvent(ViewerEvent::eDrag, 700, 90)));
}

TEST(MouseZoomKnob, VerticalDragCountsOnlyWhenItIsTheLargerComponent)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    k.handleEvent(zoomEvent(ViewerEvent::ePush, 0, 0));
    k.handleEvent(zoomEvent(ViewerEvent::eDrag, 10, -200));
    EXPECT_FLOAT_EQ(k.zoom(), -0.2f);
    k.handleEvent(zoomEvent(ViewerEvent::eDrag, 60, -180));
    // Each drag is measured from the previous event, not from the push: this step is 50 across and
    // 20 up, so 0.05 is added to -0.2. Measured from the push it would be -0.18.
    EXPECT_FLOAT_EQ(k.zoom(), -0.15f);
}

TEST(MouseZoomKnob, OtherButtonsAndPushesWithoutModifiersAreNotTaken)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    EXPECT_FALSE(k.handleEvent(zoomEvent(ViewerEvent::ePush, 0, 0, true, 1)));
    // The refused push started no gesture, so the drag after it is refused too and leaves the zoom
    // at zero.
    EXPECT_FALSE(k.handleEvent(zoomEvent(ViewerEvent::eDrag, 300, 0, true, 1)));
    EXPECT_EQ(k.zoom(), 0.f);
    EXPECT_FALSE(k.handleEvent(zoomEvent(ViewerEvent::ePush, 0, 0, false)));
    EXPECT_FALSE(k.handleEvent(zoomEvent(ViewerEvent::eKey, 0, 0)));
}

TEST(MouseZoomKnob, HashFollowsTheZoom)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    Norv::Image::Hash a, b;
    k.append(a, nullptr);
    k.setZoom(0.25f);
    k.append(b, nullptr);
    EXPECT_NE(a.value(), b.value());
}

TEST(MouseZoomKnob, ZoomedFocalLengthHalvesTheAnglePerStepAndStaysValid)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    EXPECT_NEAR(k.zoomedFocalLength(36, 16), 16, 1e-4);
    k.setZoom(1);
    const float angle = 2 * std::atan2(36.f, 16.f);
    // Half the angle is atan2(36, focal), so zoom 1 takes a focal length of 16 to about 55.4.
    EXPECT_NEAR(2 * std::atan2(36.f, k.zoomedFocalLength(36, 16)), angle / 2, 1e-5);
    k.setZoom(-40); // the angle would explode: clamped
    EXPECT_NEAR(k.zoomedAngle(angle), 6.276902f, 1e-6);
    // Half of the clamped angle is beyond 90 degrees, where 36 / tan would be negative, so the
    // focal length needs a floor of its own.
    EXPECT_GE(k.zoomedFocalLength(36, 16), 0.f);
    k.setZoom(40);
    EXPECT_NEAR(k.zoomedAngle(angle), 0.001f, 1e-7);
}

// The two entry points, one taking an event and one a viewer context, must agree: mode 0 gets
// handles, mode 1 does not.
TEST(MouseZoomKnob, HandlesOnlyInTheTwoDimensionalViewer)
{
    MouseZoomKnob k(nullptr, "mouseZoom");
    ViewerEvent e;
    EXPECT_TRUE(k.buildHandle(e));
    e.viewerMode = 1;
    EXPECT_FALSE(k.buildHandle(e));
    Norv::Image::ViewerContext viewer;
    EXPECT_TRUE(k.build_handle(&viewer));
    viewer.viewer_mode(1);
    EXPECT_FALSE(k.build_handle(&viewer));
}
