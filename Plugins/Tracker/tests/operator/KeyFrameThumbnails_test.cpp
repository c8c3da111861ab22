// The key-frame strips of selected tracks: thumbnail sizes, the three
// layouts, the drawing with its labels and weight outlines, and the press
// on a thumbnail.
#include "OperatorViewer.h"

#include <Tracker/KeyFrameThumbnails.h>

#include <Norv/Image/Knob.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace OperatorViewer;

class KeyFrameThumbnails : public OperatorViewerTest {
protected:
    KeyFrameStore& store(int row = 0) { return op->trackRecords[row].keyFrames; }
    void area(int left, int right)
    {
        store().viewerArea[0] = left;
        store().viewerArea[2] = right;
    }
    KeyFrameLayout laidOut(void (*layout)(const KeyFrameStore&, KeyFrameLayout&, const Tracker4Iop*))
    {
        KeyFrameLayout l;
        store().sortedOrder(l.order);
        layout(store(), l, op);
        return l;
    }
    // The key times of the laid-out thumbnails, left to right.
    std::vector<float> shownTimes(const KeyFrameLayout& l)
    {
        std::vector<float> t;
        for (int slot : l.positions)
            t.push_back(store().times[l.order[slot]]);
        return t;
    }
    void at(float frame) { op->setOutputContext(NI::OutputContext(frame, 1)); }
    // Draw with the keys as they are (no reading of their images).
    void drawKeys()
    {
        op->previewTreeVersion = op->treeVersion();
        viewer->draw();
    }
    int textsAt(const std::string& text, float x, float y) const
    {
        int n = 0;
        for (const NI::DrawCall& d : viewer->drawCalls())
            n += d.name == "gl_text" && d.text == text && d.values.size() == 3 && d.values[0] == x && d.values[1] == y;
        return n;
    }
    std::vector<Primitive> loops(int vertices)
    {
        std::vector<Primitive> out;
        for (const Primitive& p : primitives(viewer->drawCalls()))
            if (p.mode == 2 /* GL_LINE_LOOP */ && static_cast<int>(p.points.size()) == vertices)
                out.push_back(p);
        return out;
    }
};

TEST_F(KeyFrameThumbnails, SizeFollowsTheSizeKnobAndThePreviewDepth)
{
    struct Case {
        int sizeKnob, w, h, depth;
        int width, height;
        float scale;
        bool exists;
    };
    const Case cases[] = {
        {3, 40, 20, 3, 40, 20, 1, true},
        {4, 40, 20, 3, 80, 40, 2, true},
        {5, 40, 20, 4, 160, 80, 4, true},
        {0, 64, 32, 3, 50, 25, 50.f / 64, true},
        {1, 64, 32, 3, 100, 50, 100.f / 64, true},
        {2, 64, 32, 3, 200, 100, 200.f / 64, true},
        {9, 40, 20, 3, 40, 20, 1, true},
        {3, 40, 20, 1, 0, 0, 1, true}, // neither 3 nor 4 channels: a zero-width place
        {3, 0, 0, 0, 0, 0, 1, false},  // never read
        {3, 0, 20, 3, 0, 0, 1, true},  // no width: nothing to scale by
    };
    build(namedRows(1));
    for (const Case& c : cases) {
        store().records.clear();
        store().times.clear();
        addKey(0, 1, c.w, c.h, c.depth);
        op->keyframe_size = c.sizeKnob;
        const ThumbnailSize s = thumbnailSize(store(), 0, op);
        EXPECT_EQ(s.width, c.width) << c.sizeKnob << " " << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.height) << c.sizeKnob << " " << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(s.scale, c.scale) << c.sizeKnob;
        EXPECT_EQ(s.exists(), c.exists) << c.depth;
    }
}

TEST_F(KeyFrameThumbnails, AllKeysWrapIntoRowsAndSkipUnreadOnes)
{
    build(namedRows(1));
    op->keyframe_size = 3;
    op->top_left_draw_position[0] = 0;
    op->top_left_draw_position[1] = 100;
    addKey(0, 1, 40, 20, 3);
    addKey(0, 2, 0, 0, 0);   // never read
    addKey(0, 3, 40, 20, 1); // one channel: zero width
    addKey(0, 4, 40, 20, 3);
    addKey(0, 5, 40, 20, 3, false); // does not count
    addKey(0, 6, 40, 20, 3);
    area(0, 1000);
    KeyFrameLayout l = laidOut(layoutAll);
    EXPECT_EQ(shownTimes(l), (std::vector<float>{1, 3, 4, 6}));
    using R = std::array<int, 4>;
    EXPECT_EQ(l.rects, (std::vector<R>{{1, 79, 40, 100}, {42, 99, 41, 100}, {43, 79, 82, 100}, {84, 79, 123, 100}}));
    // 100 pixels wide: the third thumbnail of 40 goes to the next row.
    area(0, 100);
    l = laidOut(layoutAll);
    ASSERT_EQ(l.rects.size(), 4u);
    EXPECT_EQ(l.rects[2], (R{43, 79, 82, 100}));
    EXPECT_EQ(l.rects[3], (R{1, 60, 40, 81}));
}

TEST_F(KeyFrameThumbnails, NearestRowGrowsFromTheEarlierKeyLeftFirst)
{
    struct Case {
        float frame;
        int right;
        std::vector<float> shown;
    };
    const std::vector<Case> cases = {
        {25, 1000, {10, 20, 30, 40, 50}}, // everything fits
        {25, 130, {10, 20, 30}},          // midway: grows from 20, left first
        {25, 90, {10, 20}},
        {25, 30, {20}},          // not even the first neighbour fits
        {48, 90, {40, 50}},      // at the end only the left side grows
        {12, 130, {10, 20, 30}}, // at the start only the right side
    };
    build(namedRows(1));
    op->keyframe_size = 3;
    for (float t : {10.f, 20.f, 30.f, 40.f, 50.f})
        addKey(0, t, 40, 20, 3);
    for (const Case& c : cases) {
        at(c.frame);
        area(0, c.right);
        EXPECT_EQ(shownTimes(laidOut(layoutNearest)), c.shown) << c.frame << " " << c.right;
    }
    // Placed left to right from one pixel right of the anchor.
    at(25);
    area(0, 1000);
    op->top_left_draw_position[0] = 10;
    op->top_left_draw_position[1] = 100;
    const KeyFrameLayout l = laidOut(layoutNearest);
    EXPECT_EQ(l.rects[0], (std::array<int, 4>{11, 79, 50, 100}));
    EXPECT_EQ(l.rects[1], (std::array<int, 4>{52, 79, 91, 100}));
}

TEST_F(KeyFrameThumbnails, ScrollRowIsClampedAtBothEnds)
{
    struct Case {
        float frame;
        int firstX0, lastX1;
    };
    // Five 40-pixel thumbnails (205 pixels with gaps) in 100 pixels.
    const Case cases[] = {
        {5, 1, 204},    // before the first key: the row starts at the left edge
        {30, -51, 152}, // on the middle key: its centre in the middle
        {60, -105, 98}, // after the last: the row ends at the right edge
    };
    build(namedRows(1));
    op->keyframe_size = 3;
    op->top_left_draw_position[1] = 100;
    for (float t : {10.f, 20.f, 30.f, 40.f, 50.f})
        addKey(0, t, 40, 20, 3);
    area(0, 100);
    for (const Case& c : cases) {
        at(c.frame);
        const KeyFrameLayout l = laidOut(layoutScroll);
        ASSERT_EQ(l.rects.size(), 5u);
        EXPECT_EQ(l.rects.front()[0], c.firstX0) << c.frame;
        EXPECT_EQ(l.rects.back()[2], c.lastX1) << c.frame;
    }
    // A row that fits is not moved.
    area(0, 1000);
    at(60);
    EXPECT_EQ(laidOut(layoutScroll).rects.front()[0], 1);
}

TEST_F(KeyFrameThumbnails, StripBottomIsTheLowestRectangle)
{
    build(namedRows(1));
    op->keyframe_size = 3;
    op->keyframe_display = kKeyFramesAll;
    op->top_left_draw_position[1] = 100;
    area(0, 100);
    float x = -1, y = -1;
    keyFrameStripBottom(store(), op, x, y);
    EXPECT_EQ(y, 2147483648.0f);
    for (float t : {1.f, 2.f, 3.f})
        addKey(0, t, 40, 20, 3);
    keyFrameStripBottom(store(), op, x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 60); // the wrapped third thumbnail
}

TEST_F(KeyFrameThumbnails, DisplayNoneDrawsNothingOnAnyPass)
{
    build(namedRows(1));
    addKey(0, 1, 40, 20, 3);
    select({0});
    op->keyframe_display = kKeyFramesNone;
    drawKeys();
    EXPECT_TRUE(registered(keyFrameClickCallback).empty());
    EXPECT_EQ(calls("glOrtho"), 0);
    EXPECT_TRUE(store().thumbnailTextures.empty());
}

TEST_F(KeyFrameThumbnails, SelectedTrackDrawsItsStripWithLabelsAndName)
{
    struct Case {
        int sizeKnob;
        const char* label;
    };
    const Case cases[] = {{0, "f. 1"}, {3, "frame 1"}};
    build(namedRows(1), {{"keyframe_display", "0"}});
    addKey(0, 1, 40, 20, 3);
    addKey(0, 2.5f, 40, 20, 3);
    select({});
    drawKeys();
    EXPECT_TRUE(registered(keyFrameClickCallback).empty()); // not selected
    select({0});
    for (const Case& c : cases) {
        node->knob("keyframe_size")->set_value(c.sizeKnob);
        op->keyframe_size = c.sizeKnob;
        drawKeys();
        EXPECT_TRUE(drewText(c.label)) << c.sizeKnob;
        EXPECT_TRUE(drewText(c.sizeKnob == 0 ? "f. 2.5" : "frame 2.5"));
        // The name once, on the first thumbnail (1, 579, 40, 600): black,
        // then in the handle colour a pixel up and left.
        EXPECT_EQ(textsAt("track 1", 6, 586), 1);
        EXPECT_EQ(textsAt("track 1", 5, 587), 1);
    }
    // One thumbnail handle per key in the line pass, coded by key and row.
    std::vector<int> codes;
    for (const NI::ViewerHandle& h : registered(keyFrameClickCallback))
        codes.push_back(h.index);
    EXPECT_EQ(codes, (std::vector<int>{0, 1}));
    EXPECT_EQ(store().thumbnailTextures.size(), 2u);
    // A deleted key's texture goes at the next draw.
    store().keySet.erase(2);
    drawKeys();
    EXPECT_EQ(store().thumbnailTextures.size(), 1u);
}

TEST_F(KeyFrameThumbnails, AStripLeavesTheMatricesAsItFoundThem)
{
    build(namedRows(1), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    addKey(0, 1, 40, 20, 3);
    select({0});
    viewer->context().modelViewMatrix(NI::Matrix4(2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1));
    drawKeys();
    EXPECT_GT(calls("glOrtho"), 0);
    EXPECT_EQ(calls("glPushMatrix"), calls("glPopMatrix"));
    EXPECT_EQ(calls("glPushAttrib"), calls("glPopAttrib"));
    // Window pixels are drawn through the viewer's vertical ratio.
    bool scaled = false;
    for (const NI::DrawCall& d : viewer->drawCalls())
        scaled = scaled || (d.name == "glScalef" && d.values == std::vector<float>{1, 0.5f, 1});
    EXPECT_TRUE(scaled);
}

TEST_F(KeyFrameThumbnails, ABusyStoreIsSkippedNotWaitedFor)
{
    build(namedRows(1), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    addKey(0, 1, 40, 20, 3);
    select({0});
    {
        NI::Guard<NI::Lock> reading(store().storeLock());
        drawKeys();
        EXPECT_TRUE(registered(keyFrameClickCallback).empty());
        EXPECT_EQ(calls("glOrtho"), 0);
    }
    // The viewer's boxes are kept even so, for the next layout.
    EXPECT_EQ(store().viewerArea[2], 800);
    drawKeys();
    EXPECT_FALSE(registered(keyFrameClickCallback).empty());
}

TEST_F(KeyFrameThumbnails, OutlinesMarkTheKeysThatWeighOnTheFrame)
{
    const std::array<float, 4> dark{0.94731f, 0.45641f, 0.01096f, 1}, light{0.97647f, 0.70589f, 0.10589f, 1};
    build(namedRows(1), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    for (float t : {10.f, 20.f, 30.f})
        addKey(0, t, 40, 20, 3);
    select({0});
    NI::HostServices::setUIContext(NI::OutputContext(20, 1));
    at(20);
    drawKeys();
    std::vector<Primitive> three = loops(12);
    ASSERT_EQ(three.size(), 1u); // in the line pass only
    EXPECT_EQ(three[0].colour, dark);
    EXPECT_TRUE(loops(8).empty());
    at(25);
    drawKeys();
    EXPECT_TRUE(loops(12).empty());
    const std::vector<Primitive> two = loops(8);
    ASSERT_EQ(two.size(), 2u); // the keys at 20 and 30
    for (const Primitive& p : two)
        EXPECT_EQ(p.colour, light);
}

TEST_F(KeyFrameThumbnails, TooManySelectedTracksShowNoStrip)
{
    struct Case {
        int limit, selected;
        bool strips;
    };
    const Case cases[] = {{2, 3, false}, {2, 2, true}, {0, 3, true}};
    build(namedRows(3), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    for (int r = 0; r < 3; ++r)
        addKey(r, 1, 40, 20, 3);
    for (const Case& c : cases) {
        op->max_number_of_keyframe_tracks_to_display = c.limit;
        node->knob("max_number_of_keyframe_tracks_to_display")->set_value(c.limit);
        select(c.selected == 3 ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 1});
        drawKeys();
        EXPECT_EQ(!registered(keyFrameClickCallback).empty(), c.strips) << c.limit << " " << c.selected;
    }
}

TEST_F(KeyFrameThumbnails, StripsOfSelectedTracksStackDownwards)
{
    build(namedRows(2), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    addKey(0, 1, 40, 20, 3);
    addKey(1, 1, 40, 20, 3);
    select({0, 1});
    drawKeys();
    float firstBottom = 1e9f, secondTop = -1e9f;
    for (const NI::ViewerHandle& h : registered(keyFrameClickCallback)) {
        if (h.pass != VC::DRAW_LINES)
            continue;
        if (h.index == 0)
            firstBottom = h.bottom;
        else if (h.index == 1)
            secondTop = h.top;
    }
    EXPECT_EQ(firstBottom, 580); // 20 high below the top of the area
    EXPECT_LE(secondTop, firstBottom);
}

TEST_F(KeyFrameThumbnails, PressingAThumbnailJumpsToItsKey)
{
    build(namedRows(1), {{"keyframe_display", "0"}, {"keyframe_size", "3"}});
    addKey(0, 1, 40, 20, 3);
    addKey(0, 7, 40, 20, 3);
    select({0});
    drawKeys();
    // The second thumbnail covers x 42 to 82 below the top of the window.
    EXPECT_TRUE(viewer->push(60, 590, VC::LEFT_BUTTON));
    EXPECT_EQ(op->userClickedKeyFrame, 1);
    EXPECT_EQ(op->uiContext().frame(), 7);
}

TEST_F(KeyFrameThumbnails, StaleCodesAndTracksWithoutKeysChangeNothing)
{
    build(namedRows(2));
    addKey(0, 4, 40, 20, 3);
    VC& ctx = viewer->context();
    ctx.what(VC::PUSH);
    // Row 1 has no keys: the press is left to others.
    EXPECT_FALSE(keyFrameClickCallback(&ctx, handler, 1));
    EXPECT_EQ(op->userClickedKeyFrame, 0);
    // A code beyond the row's keys does not move the frame.
    const double before = op->uiContext().frame();
    EXPECT_TRUE(keyFrameClickCallback(&ctx, handler, 2 * 5 + 0));
    EXPECT_EQ(op->uiContext().frame(), before);
    EXPECT_EQ(store().keyFrameCount(), 1);
}

} // namespace
