// Each track's reticle in the headless viewer and the drags of its centre,
// offset point and box handles, checked in the tracks table.
#include "ViewerFixture.h"

#include <Norv/Image/Description.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace ViewerFixture;

// A black 256 x 128 picture whose format is FormatWidth x 128.
template <int FormatWidth> class FormatPlate : public NI::Iop {
public:
    explicit FormatPlate(NI::Node* node) : NI::Iop(node) {}
    const char* Class() const override { return name(); }
    const char* node_help() const override { return "a picture beside its format"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        const NI::Format* format = NI::Format::add(NI::Format(FormatWidth, 128, 1.0));
        info_ = NI::IopInfo();
        info_.format(*format);
        info_.full_size_format(*format);
        info_.set(0, 0, 256, 128);
        info_.channels(NI::Mask_RGB);
    }
    void engine(int, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        for (NI::Channel c : channels)
            std::fill(row.writable(c) + x, row.writable(c) + r, 0.f);
    }
    static const char* name() { return FormatWidth < 256 ? "T_NarrowFormatPlate" : "T_WideFormatPlate"; }
    static NI::Op* build(NI::Node* n) { return new FormatPlate(n); }
};
const NI::Description narrowFormatPlate(FormatPlate<200>::name(), FormatPlate<200>::build, "test");
const NI::Description wideFormatPlate(FormatPlate<300>::name(), FormatPlate<300>::build, "test");

class TrackReticle : public TrackerViewer {
protected:
    // One track at (100, 50) with the given pattern box and a search margin
    // of 7 all round.
    void buildOne(std::initializer_list<double> pattern = {-20, -10, 20, 10})
    {
        std::vector<Row> rows = namedRows(1);
        std::copy(pattern.begin(), pattern.end(), rows[0].pattern);
        build(rows);
    }
    void setCell(int column, double v)
    {
        table->setValue(0, column, static_cast<float>(v));
        NI::Node* node = graph->find("T");
        node->knobChanged(node->knob("tracks")); // stores the cells first
    }
    void selectRow(int row)
    {
        table->clearSelection();
        table->selectRows({row});
        op->updateSelection(100000, false);
    }
    int registered(NI::HandleCallback cb) const
    {
        const auto& r = viewer->registrations();
        const NI::Knob* knob = handler;
        return static_cast<int>(std::count_if(
            r.begin(), r.end(), [&](const NI::ViewerHandle& h) { return h.callback == cb && h.knob == knob; }));
    }
    int calls(const std::string& name) const
    {
        const auto& c = viewer->drawCalls();
        return static_cast<int>(
            std::count_if(c.begin(), c.end(), [&](const NI::DrawCall& d) { return d.name == name; }));
    }
    bool labelled(const std::string& text) const
    {
        for (const NI::DrawCall& d : viewer->drawCalls())
            if (d.name == "gl_text" && d.text == text)
                return true;
        return false;
    }
    double plain(int column) const { return table->getPlainValue(0, column); }
    // The viewer's context at a press of `key` without modifiers.
    VC& keyPress(int key)
    {
        VC& ctx = viewer->context();
        ctx.what(VC::KEY);
        ctx.key_ = key;
        ctx.state_ = 0;
        return ctx;
    }
    // A box callback event at (x, y) with the given modifiers.
    bool boxEvent(NI::HandleCallback cb, int what, int k, float x, float y, unsigned state = 0)
    {
        VC& ctx = viewer->context();
        ctx.what(what);
        ctx.mouse(x, y);
        ctx.state_ = state;
        return cb(&ctx, handler, k);
    }
};

TEST_F(TrackReticle, SelectionAddsBoxesAndCrossesToTheLineAndCentre)
{
    buildOne();
    viewer->draw();
    EXPECT_EQ(registered(centreHandleCallback), 3); // one per pass
    EXPECT_EQ(registered(patternHandleCallback), 0);
    EXPECT_EQ(registered(searchHandleCallback), 0);
    EXPECT_TRUE(labelled("track 1"));
    const int unselectedLines = calls("glBegin");
    selectRow(0);
    viewer->draw();
    EXPECT_EQ(registered(patternHandleCallback), 12); // four edges per pass
    EXPECT_EQ(registered(searchHandleCallback), 12);
    EXPECT_GT(calls("glBegin"), unselectedLines);
    EXPECT_EQ(calls("glLineStipple"), 0);
}

TEST_F(TrackReticle, ADisabledTrackDrawsDashedBoxesWithoutTicks)
{
    buildOne();
    selectRow(0);
    viewer->draw();
    const int enabledLines = calls("glBegin");
    setCell(kColEnable, 0);
    viewer->draw();
    EXPECT_EQ(calls("glLineStipple"), 6); // both boxes in each pass
    for (const NI::DrawCall& d : viewer->drawCalls()) {
        if (d.name == "glLineStipple") {
            EXPECT_EQ(d.values, (std::vector<float>{1, 0x00FF}));
        }
    }
    // No ticks (8 per pass) and a point for the centre instead of a cross.
    EXPECT_EQ(calls("glBegin"), enabledLines - 3 * 8);
}

TEST_F(TrackReticle, PlaybackDrawsLinesButNoHandlesOrLabels)
{
    buildOne();
    selectRow(0);
    viewer->context().playback(true);
    viewer->draw();
    EXPECT_EQ(registered(centreHandleCallback) + registered(patternHandleCallback) + registered(searchHandleCallback) +
                  registered(offsetHandleCallback),
              0);
    EXPECT_FALSE(labelled("track 1"));
    EXPECT_GT(calls("glBegin"), 0);
}

TEST_F(TrackReticle, AClickWithoutScreenMotionSelectsButReportsNothing)
{
    buildOne();
    table->clearSelection();
    VC& ctx = viewer->context();
    ctx.mouse_x_ = 300;
    ctx.mouse_y_ = 200;
    EXPECT_TRUE(viewer->push(100, 50, VC::LEFT_BUTTON));
    EXPECT_EQ(handler->dragState, 2);
    EXPECT_EQ(table->selectedRows(), std::vector<int>{0});
    EXPECT_TRUE(viewer->release(100, 50));
    EXPECT_EQ(handler->dragState, 3);
    EXPECT_FALSE(fired("mouseReleaseCallBack"));
    EXPECT_TRUE(op->adjustingRows.rows.empty());

    viewer->push(100, 50, VC::LEFT_BUTTON);
    ctx.mouse_x_ = 301;
    viewer->release(100, 50);
    EXPECT_TRUE(fired("mouseReleaseCallBack"));
    EXPECT_EQ(graph->find("T")->knob("mouseReleaseCallBack")->get_value(), 0);
}

TEST_F(TrackReticle, TheFirstDragPutsTheCentreOnTheMouse)
{
    buildOne();
    viewer->push(102, 51, VC::LEFT_BUTTON);
    EXPECT_EQ(op->adjustingRows.rows, std::set<int>{0});
    viewer->drag(120, 60);
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), 120);
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackY), 60);
    viewer->release(120, 60);
    EXPECT_TRUE(op->adjustingRows.rows.empty());
}

// The plate is 256 x 128: past its left or right edge the track comes in at the other, as
// tracking keys it; above and below it stops at the pole.
TEST_F(TrackReticle, ADragPastAnEdgeWrapsAcrossTheSeamAndStopsAtThePoles)
{
    buildOne();
    viewer->push(102, 51, VC::LEFT_BUTTON);
    const struct {
        float mx, my;
        double x, y;
    } drags[] = {{300, 60, 44, 60}, {-20, 140, 236, 128}, {256, -5, 0, 0}, {-256, 64, 0, 64}, {600, 30, 88, 30}};
    for (const auto& d : drags) {
        SCOPED_TRACE(testing::Message() << d.mx << ", " << d.my);
        viewer->drag(d.mx, d.my);
        EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), d.x);
        EXPECT_FLOAT_EQ(table->getValue(0, kColTrackY), d.y);
        EXPECT_NEAR(table->getValue(0, kColLongitude), d.x / 256 * 360, 1e-3);
    }
    viewer->release(600, 30);
    // An arrow past the right edge, from a track on it.
    setCell(kColTrackX, 255.5);
    EXPECT_TRUE(centreHandleCallback(&keyPress(VC::KEY_RIGHT), handler, 0));
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), 0.5);
}

TEST_F(TrackReticle, CtrlHandsAShortOffsetToTheOffsetHandle)
{
    buildOne();
    struct Case {
        double offset;
        unsigned state;
        int centre, offsetHandles; // per pass
    };
    const Case cases[] = {{10, 0, 1, 0}, {10, VC::CTRL, 0, 1}, {60, 0, 1, 1}, {60, VC::CTRL, 1, 1}};
    for (const Case& c : cases) {
        setCell(kColOffsetX, c.offset);
        viewer->context().state_ = c.state;
        viewer->draw();
        EXPECT_EQ(registered(centreHandleCallback), 3 * c.centre) << c.offset << " " << c.state;
        EXPECT_EQ(registered(offsetHandleCallback), 3 * c.offsetHandles) << c.offset << " " << c.state;
    }
    // A Ctrl drag from the centre of a selected track without offset pulls
    // one out (the offset cross is what the viewer picks).
    setCell(kColOffsetX, 0);
    selectRow(0);
    viewer->context().state_ = VC::CTRL;
    viewer->draw();
    viewer->push(100, 50, VC::LEFT_BUTTON, VC::CTRL);
    viewer->drag(130, 70, VC::CTRL);
    viewer->release(130, 70, VC::CTRL);
    EXPECT_FLOAT_EQ(table->getValue(0, kColOffsetX), 30);
    EXPECT_FLOAT_EQ(table->getValue(0, kColOffsetY), 20);
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), 100);
    EXPECT_EQ(op->trackRecords[0].offsetDragMode, 1);
}

// An offset of most of a turn (the plate is 256 wide) points just beside the
// track across the seam: its point and pattern box are drawn and picked
// there, on the image, not a turn beyond its edge, and a drag of the point
// moves it from there. Offsets within half a turn are drawn as typed.
TEST_F(TrackReticle, AnOffsetOfMostOfATurnIsDrawnBesideTheTrack)
{
    buildOne();
    selectRow(0);
    struct Case {
        double offset, shown;
    };
    for (const Case& c : {Case{244, -12}, Case{-250, 6}, Case{-60, -60}, Case{100, 100}, Case{-120, -120}}) {
        SCOPED_TRACE(c.offset);
        setCell(kColOffsetX, c.offset);
        viewer->context().state_ = VC::CTRL;
        viewer->draw();
        int offsets = 0, patterns = 0;
        for (const NI::ViewerHandle& h : viewer->registrations()) {
            if (h.knob != handler)
                continue;
            if (h.callback == offsetHandleCallback) {
                ++offsets;
                EXPECT_FLOAT_EQ(h.x, 100 + c.shown);
            } else if (h.callback == patternHandleCallback) {
                ++patterns;
                EXPECT_GE(h.x, 100 + c.shown - 20);
                EXPECT_LE(h.x, 100 + c.shown + 20);
            }
        }
        EXPECT_EQ(offsets, 3);
        EXPECT_EQ(patterns, 12);
    }
    // Dragged from where it is shown, two pixels right and up: the offset is
    // the one shown, moved.
    setCell(kColOffsetX, 244);
    viewer->context().state_ = VC::CTRL;
    viewer->draw();
    viewer->push(88, 50, VC::LEFT_BUTTON, VC::CTRL);
    viewer->drag(90, 52, VC::CTRL);
    viewer->release(90, 52, VC::CTRL);
    EXPECT_FLOAT_EQ(table->getValue(0, kColOffsetX), -10);
    EXPECT_FLOAT_EQ(table->getValue(0, kColOffsetY), 2);
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), 100);
}

// A turn is the picture's width (256) also where the format is narrower or wider: an offset
// of most of a turn is drawn beside the track across the seam, as the track's view sees it.
TEST_F(TrackReticle, AnOffsetOfMostOfATurnIsDrawnBesideTheTrackWhateverTheFormat)
{
    for (const char* plate : {"T_NarrowFormatPlate", "T_WideFormatPlate"}) {
        SCOPED_TRACE(plate);
        std::vector<Row> rows = namedRows(1);
        build(rows, true, "T_SpyTracker", plate);
        ASSERT_NE(op->input_format().width(), 256);
        selectRow(0);
        for (const double offset : {244.0, -250.0}) {
            setCell(kColOffsetX, offset);
            viewer->context().state_ = VC::CTRL;
            viewer->draw();
            int offsets = 0;
            for (const NI::ViewerHandle& h : viewer->registrations())
                if (h.knob == handler && h.callback == offsetHandleCallback) {
                    ++offsets;
                    EXPECT_FLOAT_EQ(h.x, rows[0].x + (offset > 0 ? offset - 256 : offset + 256)) << offset;
                }
            EXPECT_EQ(offsets, 3);
        }
    }
}

TEST_F(TrackReticle, EdgeDragsMoveTheOppositeSideInProportionUnlessCtrl)
{
    struct Case {
        unsigned state;
        double left, right;
    };
    for (const Case& c : {Case{0, -30, 30}, Case{VC::CTRL, -20, 30}}) {
        buildOne();
        selectRow(0);
        viewer->draw();
        EXPECT_FALSE(viewer->push(120, 50, VC::LEFT_BUTTON, c.state)); // the box leaves the press to others
        EXPECT_EQ(op->adjustingRows.rows, std::set<int>{0});
        viewer->drag(130, 50, c.state);
        viewer->release(130, 50, c.state);
        EXPECT_DOUBLE_EQ(plain(kColPatternX), c.left) << c.state;
        EXPECT_DOUBLE_EQ(plain(kColPatternX + 2), c.right) << c.state;
        EXPECT_DOUBLE_EQ(plain(kColPatternX + 1), -10);
        // The search margins are measured from the pattern box: unchanged.
        EXPECT_DOUBLE_EQ(plain(kColSearchX + 2), 7);
        EXPECT_TRUE(op->adjustingRows.rows.empty());
    }
}

TEST_F(TrackReticle, SidesStopHalfAUnitFromTheirReference)
{
    buildOne();
    const int row = 0;
    boxEvent(patternHandleCallback, VC::PUSH, row * 8 + 1, 80, 50, VC::CTRL);
    boxEvent(patternHandleCallback, VC::DRAG, row * 8 + 1, 150, 50, VC::CTRL);
    EXPECT_DOUBLE_EQ(plain(kColPatternX), -0.5);
    boxEvent(patternHandleCallback, VC::DRAG, row * 8 + 3, 100, 0, VC::CTRL);
    EXPECT_DOUBLE_EQ(plain(kColPatternX + 3), 0.5);
    boxEvent(searchHandleCallback, VC::DRAG, row * 8 + 5, 0, 50, VC::CTRL);
    EXPECT_DOUBLE_EQ(plain(kColSearchX + 2), 0.5);
}

TEST_F(TrackReticle, ShiftCornerDragsFollowTheBoxDiagonal)
{
    struct Case {
        std::initializer_list<double> box;
        int k;
        float fromX, fromY, toX, toY;
        int columnX;
        double x;
        int columnY;
        double y;
    };
    // Square: each corner moves by 3.5 along its diagonal. 2:1: (124, 61)
    // projects onto (125, 61.25), a step of (5, 1.25) along (2, 0.5).
    const int L = kColPatternX, B = kColPatternX + 1, R = kColPatternX + 2, T = kColPatternX + 3;
    const Case cases[] = {{{-10, -10, 10, 10}, 4, 110, 60, 115, 62, R, 13.5, T, 13.5},
                          {{-10, -10, 10, 10}, 0, 90, 40, 85, 38, L, -13.5, B, -13.5},
                          {{-10, -10, 10, 10}, 2, 90, 60, 85, 62, L, -13.5, T, 13.5},
                          {{-10, -10, 10, 10}, 6, 110, 40, 115, 38, R, 13.5, B, -13.5},
                          {{-20, -10, 20, 10}, 4, 120, 60, 124, 61, R, 25, T, 11.25}};
    for (const Case& c : cases) {
        buildOne(c.box);
        const unsigned state = VC::SHIFT | VC::CTRL;
        boxEvent(patternHandleCallback, VC::PUSH, c.k, c.fromX, c.fromY, state);
        EXPECT_TRUE(boxEvent(patternHandleCallback, VC::DRAG, c.k, c.toX, c.toY, state));
        EXPECT_DOUBLE_EQ(plain(c.columnX), c.x) << c.k;
        EXPECT_DOUBLE_EQ(plain(c.columnY), c.y) << c.k;
    }
}

TEST_F(TrackReticle, ArrowsNudgeCentreAndOffsetButNotBoxes)
{
    buildOne();
    VC& ctx = keyPress(VC::KEY_RIGHT);
    EXPECT_TRUE(centreHandleCallback(&ctx, handler, 0));
    EXPECT_FLOAT_EQ(table->getValue(0, kColTrackX), 101);
    EXPECT_TRUE(fired("mouseReleaseCallBack"));
    ctx.key_ = VC::KEY_UP;
    EXPECT_TRUE(offsetHandleCallback(&ctx, handler, 0));
    EXPECT_FLOAT_EQ(table->getValue(0, kColOffsetY), 1);
    EXPECT_FALSE(patternHandleCallback(&ctx, handler, 5));
    EXPECT_FALSE(searchHandleCallback(&ctx, handler, 5));
    EXPECT_DOUBLE_EQ(plain(kColPatternX + 2), 20);
    ctx.key_ = 'C';
    EXPECT_FALSE(centreHandleCallback(&ctx, handler, 0));
}

TEST_F(TrackReticle, CallbacksRefuseAltBadRowsAndForeignKnobs)
{
    buildOne();
    const NI::HandleCallback callbacks[] = {centreHandleCallback, offsetHandleCallback, patternHandleCallback,
                                            searchHandleCallback};
    VC& ctx = viewer->context();
    for (NI::HandleCallback cb : callbacks) {
        ctx.mouse(100, 50);
        ctx.what(VC::PUSH);
        ctx.state_ = VC::ALT;
        EXPECT_FALSE(cb(&ctx, handler, 0));
        ctx.state_ = 0;
        EXPECT_FALSE(cb(&ctx, handler, 8 * 5));
        EXPECT_FALSE(cb(&ctx, handler, -1));
        EXPECT_FALSE(cb(&ctx, graph->find("T")->knob("tracks"), 0));
    }
    EXPECT_EQ(handler->dragState, 3);
    EXPECT_TRUE(op->adjustingRows.rows.empty());
    EXPECT_DOUBLE_EQ(table->getValue(0, kColTrackX), 100);
}

TEST_F(TrackReticle, AZeroExtentTypedInSurvivesADrag)
{
    buildOne({0, -10, 20, 10});
    // The left side is 0: dragging it leaves the right side as it was.
    boxEvent(patternHandleCallback, VC::PUSH, 1, 100, 50);
    boxEvent(patternHandleCallback, VC::DRAG, 1, 90, 50);
    EXPECT_DOUBLE_EQ(plain(kColPatternX), -10);
    EXPECT_DOUBLE_EQ(plain(kColPatternX + 2), 20);
    // And a drag of the right side keeps the left finite.
    buildOne({0, -10, 20, 10});
    boxEvent(patternHandleCallback, VC::PUSH, 5, 120, 50);
    boxEvent(patternHandleCallback, VC::DRAG, 5, 130, 50);
    EXPECT_DOUBLE_EQ(plain(kColPatternX), -0.5);
    EXPECT_DOUBLE_EQ(plain(kColPatternX + 2), 30);
}

TEST_F(TrackReticle, OthersAdjustingSeesOnlyOtherRows)
{
    build(namedRows(2));
    EXPECT_FALSE(op->adjustingRows.othersAdjusting(0));
    op->adjustingRows.insert(1);
    EXPECT_TRUE(op->adjustingRows.othersAdjusting(0));
    EXPECT_FALSE(op->adjustingRows.othersAdjusting(1));
    op->adjustingRows.erase(1);
    EXPECT_FALSE(op->adjustingRows.othersAdjusting(0));
}

} // namespace
