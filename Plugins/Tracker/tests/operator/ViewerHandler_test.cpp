// The tracker's viewer knob driven through the headless viewer: laying
// tracks down with Ctrl+Alt, the hot keys, thumbnail clicks and the
// click-or-drag helpers.
#include "ViewerFixture.h"

namespace {

using namespace ViewerFixture;

// build() has to run first in a test: graph, op, table and handler stay null until then, and the
// helper below reads the graph and the viewer without a check.
class ViewerHandler : public TrackerViewer {
protected:
    // Reads the knob and not the operator's add_tracks member, so it tells what the toolbar toggle
    // shows. Tests that turn the mode on by hand set both.
    bool addTracksOn() { return graph->find("T")->knob("add_tracks")->get_value() != 0; }
    // A Ctrl+Alt gesture: press at p, drag through d to r, release there.
    void placeTrack(float px, float py, float dx, float dy, float rx, float ry)
    {
        // The last drag already ends at the release point, so the release brings no motion of its
        // own and the track's place comes from the drags.
        viewer->push(px, py, VC::LEFT_BUTTON, kCtrlAlt);
        viewer->drag(dx, dy, kCtrlAlt);
        viewer->drag(rx, ry, kCtrlAlt);
        viewer->release(rx, ry, kCtrlAlt);
    }
};

TEST_F(ViewerHandler, CtrlAltTurnsAddModeOnAndReleasingEitherKeyTurnsItOff)
{
    build(namedRows(1));
    // The second round starts from the off state that the first one left, so it also shows that
    // the mode can be entered again after the keys ended it.
    for (int released : {VC::KEY_CONTROL, VC::KEY_ALT}) {
        EXPECT_TRUE(viewer->key(VC::KEY_ALT, kCtrlAlt));
        EXPECT_TRUE(addTracksOn());
        EXPECT_TRUE(handler->modifierAddMode);
        EXPECT_TRUE(viewer->keyUp(released, VC::CTRL));
        EXPECT_FALSE(addTracksOn()) << released;
        EXPECT_FALSE(handler->modifierAddMode);
    }
    // The toolbar toggle first: the keys still end the mode.
    graph->find("T")->knob("add_tracks")->set_value(1);
    // Set by hand beside the knob, since the test does not count on set_value() alone to reach the
    // member.
    op->add_tracks = true;
    viewer->key(VC::KEY_CONTROL, kCtrlAlt);
    viewer->keyUp(VC::KEY_CONTROL, VC::ALT);
    EXPECT_FALSE(addTracksOn());
}

TEST_F(ViewerHandler, APressDragAndReleaseAddsAKeyedTrackWhereReleased)
{
    build(namedRows(1));
    placeTrack(40, 30, 50, 35, 60, 40);
    // The one row from namedRows(1) is row 0, so the new track has to be row 1.
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_FLOAT_EQ(table->getValue(1, kColTrackX), 60);
    EXPECT_FLOAT_EQ(table->getValue(1, kColTrackY), 40);
    EXPECT_GE(op->trackRecords[1].keyFrames.keyFrameCount(), 1);
    // No active track, drag state 3 and no rows being adjusted are the resting state. A gesture
    // that left one of them set would carry over into the next press.
    EXPECT_EQ(handler->activeTrack, -1);
    EXPECT_EQ(handler->dragState, 3);
    EXPECT_TRUE(op->adjustingRows.rows.empty());
    // The anchor keeps both ends of the gesture: x of the press at index 0 and x of the release at
    // index 2.
    EXPECT_FLOAT_EQ(handler->dragAnchor[0], 40);
    EXPECT_FLOAT_EQ(handler->dragAnchor[2], 60);
    EXPECT_TRUE(alerts.texts.empty());
}

// The plate is 256 x 128: a click beside it lays the track down on it, as a drag there
// would (a cell past the edge would refuse every later action).
TEST_F(ViewerHandler, AClickBesideThePictureAddsTheTrackOnIt)
{
    build(namedRows(1));
    const struct {
        float x, y;
        double cx, cy;
    } clicks[] = {{270, 140, 14, 128}, {-6, -3, 250, 0}};
    // The expected x goes round the plate's width, 270 - 256 = 14 and -6 + 256 = 250, while y
    // stops at the edge, 140 at 128 and -3 at 0.
    for (const auto& c : clicks) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
        // Rows add up over the clicks, so the count is taken anew; as rows count from 0, the old
        // count is also the index of the new row.
        const int rows = table->rowCount();
        viewer->push(c.x, c.y, VC::LEFT_BUTTON, kCtrlAlt);
        viewer->release(c.x, c.y, kCtrlAlt);
        ASSERT_EQ(table->rowCount(), rows + 1);
        EXPECT_FLOAT_EQ(table->getValue(rows, kColTrackX), c.cx);
        EXPECT_FLOAT_EQ(table->getValue(rows, kColTrackY), c.cy);
    }
}

TEST_F(ViewerHandler, TheToggleAloneAddsTracksAndPlainClicksDoNot)
{
    build(namedRows(1));
    viewer->push(40, 30, VC::LEFT_BUTTON);
    viewer->release(40, 30);
    EXPECT_EQ(table->rowCount(), 1);
    graph->find("T")->knob("add_tracks")->set_value(1);
    op->add_tracks = true;
    viewer->push(40, 30, VC::LEFT_BUTTON);
    viewer->release(40, 30);
    EXPECT_EQ(table->rowCount(), 2);
}

TEST_F(ViewerHandler, NoTrackIsAddedWhileOneIsBeingTracked)
{
    build(namedRows(1));
    // One busy track is enough to refuse the gesture. The same gesture after the flag is cleared
    // adds its row, which ties the refusal to the flag.
    op->trackRecords[0].busy = true;
    placeTrack(40, 30, 50, 35, 60, 40);
    EXPECT_EQ(table->rowCount(), 1);
    op->trackRecords[0].busy = false;
    placeTrack(40, 30, 50, 35, 60, 40);
    EXPECT_EQ(table->rowCount(), 2);
}

TEST_F(ViewerHandler, HotKeysFireTheirActions)
{
    build(namedRows(2));
    struct Case {
        int key;
        unsigned state;
        const char* fired; // null: none
        bool used;
    };
    // A key with the wrong modifier has to come back unused as well as fire nothing: C with Ctrl
    // or Meta is left to the viewer, and so is X with Shift, although plain X is taken.
    const Case cases[] = {
        {'C', 0, "track_next", true},
        {'C', VC::SHIFT, "key_track_current", true},
        {'C', VC::CTRL, nullptr, false},
        {'C', VC::META, nullptr, false},
        {'V', 0, "track_to_end", true},
        {'V', VC::SHIFT, "key_track_all", true},
        {'X', 0, "track_prev", true},
        {'Z', 0, "track_to_start", true},
        {'X', VC::SHIFT, nullptr, false},
        {VC::KEY_BACKSPACE, 0, "del_tracks", true},
        {VC::KEY_DELETE, 0, "del_tracks", true},
        {'Q', 0, nullptr, false},
    };
    for (const Case& c : cases) {
        // The spy's list grows with each knob change, so it is emptied to keep one key's actions
        // from counting for the next.
        op->fired.clear();
        EXPECT_EQ(viewer->key(c.key, c.state), c.used) << c.key << " " << c.state;
        if (c.fired) {
            // The action's own knob changes follow its name.
            ASSERT_FALSE(op->fired.empty()) << c.key << " " << c.state;
            EXPECT_EQ(op->fired.front(), c.fired) << c.key << " " << c.state;
        } else {
            EXPECT_TRUE(op->fired.empty()) << c.key << " " << c.state;
        }
    }
}

TEST_F(ViewerHandler, CtrlASelectsAllAndEscapeRequestsAStop)
{
    build(namedRows(3));
    // Starts from an empty selection, so that the three rows can come from the key alone. The
    // table and the operator must then agree without a redraw in between.
    table->clearSelection();
    EXPECT_TRUE(viewer->key('A', VC::CTRL));
    EXPECT_EQ(table->selectedRows(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(op->selectedTracks(), (std::vector<int>{0, 1, 2}));
    op->stopRequested = false;
    EXPECT_TRUE(viewer->key(VC::KEY_ESCAPE));
    EXPECT_TRUE(op->stopRequested);
}

TEST_F(ViewerHandler, KeysInA3DViewAreNotTaken)
{
    build(namedRows(1));
    viewer->context().viewer_mode(1);
    viewer->draw();
    // The same key in the 2D view fires track_next, as the hot key table above shows.
    EXPECT_FALSE(viewer->key('C'));
    EXPECT_TRUE(op->fired.empty());
}

TEST_F(ViewerHandler, AThrowingAddTrackPressLeavesNoActiveTrackAndAlerts)
{
    build(namedRows(1), false);
    // With no input the press fails, yet the drags and the release still arrive. They must find no
    // half-placed track, and the error must reach the user as an alert and not leave the handler.
    placeTrack(40, 30, 50, 35, 60, 40);
    EXPECT_EQ(handler->activeTrack, -1);
    EXPECT_EQ(handler->dragState, 3);
    EXPECT_TRUE(op->adjustingRows.rows.empty());
    ASSERT_FALSE(alerts.texts.empty());
    EXPECT_EQ(alerts.texts.front(), "input0 is NULL.");
    // The viewer goes on: keys still answer.
    EXPECT_TRUE(viewer->key(VC::KEY_ESCAPE));
}

TEST_F(ViewerHandler, ThumbnailClicksNeedAKeyedRowAndAPress)
{
    build(namedRows(2));
    ASSERT_EQ(op->trackCount(), 2);
    // Row 1 loses its keys, so that code 1 names a row with nothing to click, while row 0 has to
    // hold a key for the accepted cases.
    op->trackRecords[1].keyFrames.records.clear();
    struct Case {
        int code;
        int what;
        bool used;
    };
    const Case cases[] = {{0, VC::PUSH, true},  {2, VC::PUSH, true},   {0, VC::RELEASE, false},
                          {1, VC::PUSH, false}, {-1, VC::PUSH, false}, {3, VC::DRAG, false}};
    bool keyed = op->trackRecords[0].keyFrames.keyFrameCount() > 0;
    if (!keyed) {
        // Row 0 may come out of build() without a key. One is set then and counted again, so that
        // the assertion below checks the precondition and not the call.
        op->trackRecords[0].setKeyFrame();
        keyed = op->trackRecords[0].keyFrames.keyFrameCount() > 0;
    }
    ASSERT_TRUE(keyed);
    for (const Case& c : cases) {
        op->fired.clear();
        // The callback is called directly and not through the viewer's picking, so the event has
        // to be put into the context by hand.
        viewer->context().what(c.what);
        EXPECT_EQ(keyFrameClickCallback(&viewer->context(), handler, c.code), c.used) << c.code;
        if (c.used) {
            EXPECT_EQ(op->fired, std::vector<std::string>{"userClickedKeyFrame"});
            EXPECT_EQ(graph->find("T")->knob("userClickedKeyFrame")->get_value(), c.code);
        } else {
            EXPECT_TRUE(op->fired.empty()) << c.code;
        }
    }
}

TEST_F(ViewerHandler, TheScreenPositionTellsAClickFromADrag)
{
    build(namedRows(1));
    VC& ctx = viewer->context();
    ctx.mouse_x_ = 10;
    ctx.mouse_y_ = 20;
    // The remembered position is compared on both axes: a single pixel in y, 20 to 21, already
    // counts as a drag. Without a context there is nothing to compare and the answer is no motion.
    rememberMousePosition(handler, &ctx);
    EXPECT_FALSE(mouseMovedSinceRemembered(handler, &ctx));
    ctx.mouse_y_ = 21;
    EXPECT_TRUE(mouseMovedSinceRemembered(handler, &ctx));
    EXPECT_FALSE(mouseMovedSinceRemembered(handler, nullptr));
}

TEST_F(ViewerHandler, APressAnywhereAsksForTheSelectionCopyAtTheNextLinePass)
{
    build(namedRows(2));
    table->clearSelection();
    table->selectRows({0});
    // Carries the table's selection over to the operator, so both start with row 0 before the
    // viewer takes part.
    op->updateSelection(100000, false);
    ASSERT_EQ(op->selectedTracks(), std::vector<int>{0});
    // Without a press the table's selection stands.
    viewer->draw();
    EXPECT_EQ(table->selectedRows(), std::vector<int>{0});
    viewer->push(5, 5, VC::LEFT_BUTTON);
    viewer->release(5, 5);
    // The press leaves the handler's serial one off the operator's. That difference is what makes
    // the next line pass copy the viewer's selection into the table.
    EXPECT_EQ(handler->syncedSelectionSerial, op->selectionSerial + 1);
    // No centre handle is selected in the viewer: the line pass copies that.
    viewer->draw();
    EXPECT_TRUE(table->selectedRows().empty());
    EXPECT_TRUE(op->selectedTracks().empty());
}

TEST_F(ViewerHandler, AMarqueeOverTwoCentresSelectsBothRowsAtTheNextLinePass)
{
    build(namedRows(3)); // centres at (100, 50), (110, 55), (120, 60)
    table->clearSelection();
    op->updateSelection(100000, false);
    // The marquee starts with a press on empty viewer space.
    viewer->push(20, 20, VC::LEFT_BUTTON);
    viewer->release(20, 20);
    // The box spans x 95 to 115 and y 45 to 58, so it holds (100, 50) and (110, 55) and leaves out
    // (120, 60). Rows 0 and 1 are expected, but not before the redraw, as the copy waits for the
    // line pass.
    viewer->marquee(95, 45, 115, 58);
    viewer->draw();
    EXPECT_EQ(table->selectedRows(), (std::vector<int>{0, 1}));
    EXPECT_EQ(op->selectedTracks(), (std::vector<int>{0, 1}));
}

} // namespace
