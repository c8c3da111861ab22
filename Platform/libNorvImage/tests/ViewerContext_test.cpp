/*
 * Pins down the state a viewer hands to operators while drawing and handling events: its numeric
 * codes, its defaults and its path flags. It also checks the conversion from HSV to RGB. Contexts
 * are built directly, without a viewer, and their fields are set by hand the way an event would
 * set them.
 */
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <gtest/gtest.h>

#include <cstdint>

using Norv::Image::ViewerContext;

// Operators compare these against the numbers the host sends, so the values
// are part of the interface.
TEST(ViewerContext, CodesHaveTheHostValues)
{
    struct Case {
        const char* name;
        // 64 bits wide because the overlay pick area code, 0x100000000, does not fit in 32. Codes
        // from different groups may share a number: the handle selection event and the viewer
        // mouse handle are both 21, so a code has meaning only within its own group.
        std::int64_t value, expected;
    };
    const Case cases[] = {
        {"opaque pass", ViewerContext::DRAW_OPAQUE, 1},
        {"shadow pass", ViewerContext::DRAW_SHADOW, 4},
        {"line pass", ViewerContext::DRAW_LINES, 5},
        {"push", ViewerContext::PUSH, 7},
        {"drag", ViewerContext::DRAG, 8},
        {"release", ViewerContext::RELEASE, 9},
        {"key", ViewerContext::KEY, 10},
        {"handle selection", ViewerContext::HANDLE_SELECTION, 21},
        {"shift", ViewerContext::SHIFT, 0x02000000},
        {"ctrl", ViewerContext::CTRL, 0x04000000},
        {"alt", ViewerContext::ALT, 0x08000000},
        {"left button", ViewerContext::LEFT_BUTTON, 1},
        {"drag area", ViewerContext::HANDLE_PICK_AREA, 0},
        {"selectable point", ViewerContext::HANDLE_POINT, 1},
        {"viewer mouse events", ViewerContext::HANDLE_VIEWER_MOUSE, 21},
        {"key events", ViewerContext::HANDLE_KEYS, 22},
        {"overlay pick area", ViewerContext::HANDLE_OVERLAY_PICK_AREA, 0x100000000LL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

TEST(ViewerContext, FreshContextIsTheTwoDimensionalViewerWithoutKeys)
{
    ViewerContext ctx;
    EXPECT_EQ(ctx.viewer_mode(), 0);
    EXPECT_EQ(ctx.transform_mode(), 0);
    EXPECT_EQ(ctx.state_, 0u);
    // No viewport until the viewer sets one; overlays draw in white.
    EXPECT_TRUE(ctx.viewport().is_empty());
    EXPECT_TRUE(ctx.visibleViewportArea().is_empty());
    EXPECT_EQ(ctx.fg_color(), 0xFFFFFFFFu);
    EXPECT_FALSE(ctx.not_interacting());
    ctx.what(ViewerContext::PUSH);
    // The pressed button travels in the same field as a key code, and button() reads it from
    // there.
    ctx.key_ = ViewerContext::LEFT_BUTTON;
    ctx.state_ = ViewerContext::CTRL | ViewerContext::ALT;
    EXPECT_EQ(ctx.what(), 7);
    EXPECT_EQ(ctx.button(), 1);
    EXPECT_TRUE(ctx.state_ & ViewerContext::ALT);
    EXPECT_FALSE(ctx.state_ & ViewerContext::SHIFT);
}

TEST(ViewerContext, PathsShowByDefaultAndTheDrawnFlagStaysUntilTheHostLowersIt)
{
    ViewerContext ctx;
    EXPECT_TRUE(ctx.show_paths());
    EXPECT_FALSE(ctx.path_drawn());
    ctx.path_drawn(true);
    // Starting another pass must not lower the flag, so a path drawn in an earlier pass is still
    // known about later.
    ctx.beginPass(ViewerContext::DRAW_LINES);
    EXPECT_TRUE(ctx.path_drawn());
    ctx.path_drawn(false);
    ctx.show_paths(false);
    EXPECT_FALSE(ctx.path_drawn());
    EXPECT_FALSE(ctx.show_paths());
    ctx.second_color(0x10203040u);
    EXPECT_EQ(ctx.second_color(), 0x10203040u);
}

TEST(ViewerContext, HsvTurnsIntoRgbRoundTheHueCircle)
{
    struct Case {
        float h, s, v, r, g, b;
    };
    // Worked row: hue 0.25 * 6 = 1.5, halfway through the second sector. Green is the value 0.8,
    // blue is 0.8 * (1 - 0.5) = 0.4 and red is 0.8 * (1 - 0.5 * 0.5) = 0.6. Hue 1 wraps round to
    // the red of hue 0.
    const Case cases[] = {
        {0, 1, 1, 1, 0, 0},
        {1.f / 6, 1, 1, 1, 1, 0},
        {1.f / 3, 1, 1, 0, 1, 0},
        {0.5f, 1, 1, 0, 1, 1},
        {2.f / 3, 1, 1, 0, 0, 1},
        {5.f / 6, 1, 1, 1, 0, 1},
        {1, 1, 1, 1, 0, 0},
        {0.25f, 0.5f, 0.8f, 0.6f, 0.8f, 0.4f},
        {0.7f, 0, 0.3f, 0.3f, 0.3f, 0.3f}, // grey: no saturation
        {0.1f, 0.75f, 0.95f, 0.95f, 0.665f, 0.2375f},
    };
    for (const Case& c : cases) {
        const float hsv[3] = {c.h, c.s, c.v};
        // Starts outside the valid range so that a component left unwritten fails the comparison.
        float rgb[3] = {-1, -1, -1};
        Norv::Image::HSVtoRGB(hsv, rgb);
        EXPECT_NEAR(rgb[0], c.r, 1e-5) << c.h;
        EXPECT_NEAR(rgb[1], c.g, 1e-5) << c.h;
        EXPECT_NEAR(rgb[2], c.b, 1e-5) << c.h;
    }
}
