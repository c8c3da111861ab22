#include <Norv/Image/ViewerContext.h>

#include <gtest/gtest.h>

#include <cstdint>

using Norv::Image::ViewerContext;

// Operators compare these against the numbers the host sends, so the values
// are part of the interface.
TEST(ViewerContext, CodesHaveTheHostValues)
{
    struct Case {
        const char* name;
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
    ctx.key_ = ViewerContext::LEFT_BUTTON;
    ctx.state_ = ViewerContext::CTRL | ViewerContext::ALT;
    EXPECT_EQ(ctx.what(), 7);
    EXPECT_EQ(ctx.button(), 1);
    EXPECT_TRUE(ctx.state_ & ViewerContext::ALT);
    EXPECT_FALSE(ctx.state_ & ViewerContext::SHIFT);
}
