// Track paths in the headless viewer: the sampled line, its hidden
// vertices, the key squares and points, the colours and the cache.
#include "OverlayFixture.h"

#include <Tracker/TrackPath.h>

#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace OverlayFixture;

// The mean of the two colours per channel: (0xC0 + 0x40) / 2 = (192 + 64) / 2 = 128.
constexpr float kDim = 128.f / 255; // node C0, second colour 40 per channel

class TrackPaths : public OverlayViewer {
protected:
    // Keys of track_x and track_y at the given frames.
    void keyTrack(int row, const std::vector<std::array<double, 3>>& keys)
    {
        // Each entry is {frame, x, y}. Both columns get a key at the same frame, so the path has
        // one position per entry.
        for (const auto& k : keys) {
            key(row, kColTrackX, k[0], k[1]);
            key(row, kColTrackY, k[0], k[2]);
        }
    }
    // The path's line of a pass: the last line strip (key squares come first).
    Block line(int what)
    {
        const std::vector<Block> strips = blocksOfMode(pass(what), GL_LINE_STRIP);
        // A pass without strips gives an empty block, so a caller that expects a line has to check
        // the vertex count before it indexes.
        return strips.empty() ? Block() : strips.back();
    }
    void select(int row)
    {
        // The old selection is cleared first, so that exactly this row is selected when the op is
        // told to update from the table.
        table->clearSelection();
        table->selectRows({row});
        op->updateSelection(100000, false);
    }
};

// A single key has no segment to sample, yet the line still gets three vertices, all on the key,
// and the cached arrays hold the same three.
TEST_F(TrackPaths, OneKeyIsAPoint)
{
    buildOverlay(namedRows(1));
    keyTrack(0, {{5, 100, 50}});
    const Block b = line(VC::DRAW_LINES);
    ASSERT_EQ(b.vertices.size(), 3u);
    for (const auto& v : b.vertices) {
        EXPECT_FLOAT_EQ(v[0], 100);
        EXPECT_FLOAT_EQ(v[1], 50);
    }
    EXPECT_EQ(op->trackRecords[0].path.lineX.size(), 3u);
}

TEST_F(TrackPaths, SeamCrossingsAndDisabledFramesHideTheirVertices)
{
    buildOverlay(namedRows(1));
    // The plate is 256 wide: from 250 to 6 the track crosses the seam
    // between frames 3 and 4. y = 10 t tells each vertex's time.
    const double xs[] = {230, 240, 250, 6, 16, 26, 36, 46, 56, 66};
    for (int t = 1; t <= 10; ++t)
        keyTrack(0, {{double(t), xs[t - 1], 10.0 * t}});
    // The track is on up to frame 6, off at 7 and 8, and on again at 9.
    for (const auto& e : std::vector<std::array<double, 2>>{{1, 1}, {6, 1}, {7, 0}, {8, 0}, {9, 1}})
        key(0, kColEnable, e[0], e[1]);
    const Block b = line(VC::DRAW_LINES);
    ASSERT_GT(b.vertices.size(), 10u);
    int hidden = 0;
    for (size_t i = 0; i < b.vertices.size(); ++i) {
        // y is 10 t at every key and linear between them, so y / 10 gives back the time of a
        // sampled vertex: y = 35 is t = 3.5, inside the seam step.
        const double t = b.vertices[i][1] / 10.0;
        const bool alpha = b.colours[i][3] != 0;
        hidden += !alpha;
        // The seam step hides its vertices from frame 3 up to, but not including, frame 4. The
        // margin of 1e-4 leaves out a vertex that float rounding puts just below 4. Times between
        // 6 and 7 and between 8 and 9, where the enable curve changes, are not judged.
        if ((t >= 3 && t < 4 - 1e-4) || (t >= 7 && t <= 8)) {
            EXPECT_FALSE(alpha) << "t " << t;
        } else if (t < 3 || (t >= 4 && t <= 6) || t >= 9) {
            EXPECT_TRUE(alpha) << "t " << t;
        }
    }
    // Guards against a line whose samples miss the hidden stretches, for which the loop above
    // would have little to check.
    EXPECT_GT(hidden, 2);
}

TEST_F(TrackPaths, ErrorColoursRunFromGreenThroughYellowToRed)
{
    struct Case {
        double e;
        float r, g;
    };
    // Red is 2e and green is 2 - 2e, each held to 0..1: at 0.25 that is 0.5 and 1, at 0.75 it is 1
    // and 0.5. Values outside 0..1 take the colour of the nearer end, and NaN takes the green of
    // zero error.
    const Case cases[] = {{0, 0, 1}, {0.25, 0.5, 1}, {0.5, 1, 1}, {0.75, 1, 0.5},
                          {1, 1, 0}, {-1, 0, 1},     {2, 1, 0},   {NAN, 0, 1}};
    for (const Case& c : cases) {
        float rgba[4];
        errorColour(c.e, rgba);
        EXPECT_FLOAT_EQ(rgba[0], c.r) << c.e;
        EXPECT_FLOAT_EQ(rgba[1], c.g) << c.e;
        EXPECT_FLOAT_EQ(rgba[2], 0) << c.e;
        EXPECT_FLOAT_EQ(rgba[3], 1) << c.e;
    }
    // The alpha of FE instead of FF is expected: it fits halving each byte before adding, 127 +
    // 127 = 254. In the colour bytes nothing is lost, as 0x60 + 0x20 = 0x80.
    EXPECT_EQ(averageColour(0xC0C0C0FFu, 0x404040FFu), 0x808080FEu);
    float rgb[3];
    // Red sits in the highest byte, then green and blue; the lowest byte, alpha, is not returned.
    unpackColour(0xFF8000FFu, rgb);
    EXPECT_FLOAT_EQ(rgb[0], 1);
    EXPECT_FLOAT_EQ(rgb[1], 128.f / 255);
    EXPECT_FLOAT_EQ(rgb[2], 0);
}

TEST_F(TrackPaths, ASelectedTrackShowsItsKeysColouredByTheirError)
{
    struct Case {
        const char* name;
        double errorMin, errorMax;
        std::vector<std::array<float, 2>> redGreen; // points from the last key to the first
    };
    // In the range 0.1 to 0.5 the errors 0.1, 0.3 and 0.5 scale to 0, 0.5 and 1: green, yellow and
    // red, listed here from the last key back. When both ends are 0.3 there is no width to scale
    // by, and every key is green.
    const Case cases[] = {
        {"range", 0.1, 0.5, {{1, 0}, {1, 1}, {0, 1}}},
        {"no range", 0.3, 0.3, {{0, 1}, {0, 1}, {0, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows = namedRows(1);
        rows[0].errorMin = c.errorMin;
        rows[0].errorMax = c.errorMax;
        buildOverlay(rows);
        keyTrack(0, {{1, 100, 50}, {2, 110, 50}, {3, 120, 50}});
        key(0, kColError, 1, 0.1);
        key(0, kColError, 2, 0.3);
        key(0, kColError, 3, 0.5);
        // The knob and the op's own member are both set, so the two agree when the pass draws.
        graph->find("T")->knob("show_error_on_track")->set_value(1);
        op->show_error_on_track = true;
        select(0);
        std::vector<Block> points;
        // A pass can hold other point blocks too; the one with as many points as the track has
        // keys is the one wanted, and there must be exactly one.
        for (const Block& b : blocksOfMode(pass(VC::DRAW_LINES), GL_POINTS))
            if (b.vertices.size() == 3)
                points.push_back(b);
        ASSERT_EQ(points.size(), 1u) << c.name;
        for (size_t i = 0; i < 3; ++i) {
            // The keys lie at x = 100, 110 and 120, so 120 - 10 i walks them backwards.
            EXPECT_FLOAT_EQ(points[0].vertices[i][0], 120 - 10 * float(i)) << c.name;
            EXPECT_FLOAT_EQ(points[0].colours[i][0], c.redGreen[i][0]) << c.name << " " << i;
            EXPECT_FLOAT_EQ(points[0].colours[i][1], c.redGreen[i][1]) << c.name << " " << i;
        }
        // Selected: the line is dimmed.
        for (const auto& colour : line(VC::DRAW_LINES).colours)
            EXPECT_FLOAT_EQ(colour[0], kDim) << c.name;
        TearDown();
        SetUp();
    }
}

// The selected track's key points differ by pass: the averaged dim colour in the line pass, the
// plain node colour, 0xC0 = 192, in the shadow pass.
TEST_F(TrackPaths, KeyPointsTakeTheDimColourInTheLinePassAndTheNodeColourInTheShadow)
{
    buildOverlay(namedRows(1));
    keyTrack(0, {{1, 100, 50}, {2, 110, 50}});
    select(0);
    for (int what : {VC::DRAW_LINES, VC::DRAW_SHADOW}) {
        std::vector<Block> points;
        for (const Block& b : blocksOfMode(pass(what), GL_POINTS))
            if (b.vertices.size() == 2)
                points.push_back(b);
        ASSERT_EQ(points.size(), 1u);
        EXPECT_FLOAT_EQ(points[0].colours[0][0], what == VC::DRAW_LINES ? kDim : 192.f / 255) << what;
    }
    // A push without its pop would leave the path's GL state set for whatever is drawn next, so
    // one pass must record one of each.
    EXPECT_EQ(count(pass(VC::DRAW_LINES), "glPushAttrib"), 1);
    EXPECT_EQ(count(viewer->drawCalls(), "glPopAttrib"), 1);
}

// Enable keys at frames 2 and 4 mark the positions x = 100 + 20 = 120 and 100 + 40 = 140. The last
// key comes first, so the centres are expected as 140, then 120.
TEST_F(TrackPaths, EnableKeysDrawSquaresAtTheTrackPositionFromTheLastToTheFirst)
{
    buildOverlay(namedRows(1));
    for (int t = 1; t <= 5; ++t)
        keyTrack(0, {{double(t), 100.0 + 10 * t, 50}});
    key(0, kColEnable, 2, 1);
    key(0, kColEnable, 4, 1);
    viewer->context().icon_size(5);
    const std::vector<Block> strips = blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP);
    ASSERT_EQ(strips.size(), 3u); // two squares, then the line
    const float centres[] = {140, 120};
    for (int s = 0; s < 2; ++s) {
        // Five vertices close the square: 0 and 2 are opposite corners, half a unit either side of
        // the centre at this icon size, and 4 repeats 0.
        ASSERT_EQ(strips[s].vertices.size(), 5u);
        EXPECT_FLOAT_EQ(strips[s].vertices[0][0], centres[s] - 0.5f);
        EXPECT_FLOAT_EQ(strips[s].vertices[0][1], 49.5f);
        EXPECT_FLOAT_EQ(strips[s].vertices[2][0], centres[s] + 0.5f);
        EXPECT_FLOAT_EQ(strips[s].vertices[2][1], 50.5f);
        EXPECT_EQ(strips[s].vertices[4], strips[s].vertices[0]);
    }
}

TEST_F(TrackPaths, OutsideItsKeysAPathIsDimmed)
{
    buildOverlay(namedRows(2));
    for (int r = 0; r < 2; ++r)
        keyTrack(r, {{1, 100, 50.0 + r}, {3, 120, 60.0 + r}, {5, 110, 70.0 + r}});
    struct Case {
        double frame;
        int what;
        bool own;
    };
    // The keys span frames 1 to 5, so frame 3 is inside and frames 8 and 0 lie after and before.
    // The shadow pass uses the dim colour even inside the span.
    const Case cases[] = {
        {3, VC::DRAW_LINES, true}, {8, VC::DRAW_LINES, false}, {0, VC::DRAW_LINES, false}, {3, VC::DRAW_SHADOW, false}};
    // Filled by the first case, the only one with own colours, and compared again after the loop.
    std::array<float, 4> rowColour[2];
    for (const Case& c : cases) {
        frame(c.frame);
        const std::vector<Block> strips = blocksOfMode(pass(c.what), GL_LINE_STRIP);
        ASSERT_EQ(strips.size(), 2u);
        for (int r = 0; r < 2; ++r) {
            // One comparison serves both ways: a dimmed line must have kDim in all three channels,
            // and a line in its own hue must differ in at least one.
            for (const auto& colour : strips[r].colours)
                EXPECT_EQ(colour[0] == kDim && colour[1] == kDim && colour[2] == kDim, !c.own) << c.frame;
            if (c.own)
                rowColour[r] = strips[r].colours[0];
        }
        if (c.own) {
            EXPECT_NE(rowColour[0], rowColour[1]); // a hue of each row's own
        }
    }
    // The same hue on every draw.
    frame(3);
    EXPECT_EQ(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP)[0].colours[0], rowColour[0]);
}

TEST_F(TrackPaths, AZoomChangeRebuildsTheLine)
{
    buildOverlay(namedRows(1));
    keyTrack(0, {{1, 10, 10}, {40, 200, 100}, {80, 10, 10}});
    pass(VC::DRAW_LINES);
    // A reference to the live record, so path shows each rebuild. The hash and the vertex count
    // are copied out below to have something to compare with.
    const TrackPath& path = op->trackRecords[0].path;
    const std::uint64_t near = path.pathHash;
    const size_t vertices = path.lineX.size();
    EXPECT_GE(vertices, 80u); // a vertex per frame at least
    viewer->context().zoom(8);
    pass(VC::DRAW_LINES);
    // The hash takes in the zoom, so a new zoom makes the cached line stale, and at zoom 8 the
    // rebuilt line is sampled more finely.
    EXPECT_NE(path.pathHash, near);
    EXPECT_GT(path.lineX.size(), vertices);
    viewer->context().zoom(1);
    pass(VC::DRAW_LINES);
    // Back at zoom 1 the hash and the vertex count return exactly: both follow from the keys and
    // the view, not from how often the line was built.
    EXPECT_EQ(path.pathHash, near);
    EXPECT_EQ(path.lineX.size(), vertices);
}

// Once a hold starts, row 1 is sampled on the first redraw and then reused until the hold ends.
// The three values of its key at frame 2 tell the stages apart: 150 is taken, 170 is ignored, and
// 170 is taken after the release.
TEST_F(TrackPaths, WhileOtherRowsAreDraggedOrTheViewerPlaysAPathIsSampledOnlyOnce)
{
    enum Hold { kDragOther, kPlayback };
    for (Hold hold : {kDragOther, kPlayback}) {
        buildOverlay(namedRows(2));
        for (int r = 0; r < 2; ++r)
            keyTrack(r, {{1, 100, 50}, {2, 110, 55}, {3, 120, 60}});
        // Drawn once before the hold, so that the 150 found later must come from a sampling made
        // during the hold.
        pass(VC::DRAW_LINES);
        if (hold == kDragOther)
            op->adjustingRows.insert(0);
        else
            viewer->context().playback(true);
        const TrackPath& other = op->trackRecords[1].path;
        const auto holds = [](const std::vector<double>& keys, double v) {
            return std::find(keys.begin(), keys.end(), v) != keys.end();
        };
        key(1, kColTrackX, 2, 150); // before the first redraw: taken
        pass(VC::DRAW_LINES);
        EXPECT_TRUE(holds(other.keyX, 150)) << hold;
        // A copy and not a reference, because the record's own array is refilled when the hold
        // ends.
        const std::vector<float> first = other.lineX;
        key(1, kColTrackX, 2, 170); // afterwards: not
        pass(VC::DRAW_LINES);
        EXPECT_TRUE(holds(other.keyX, 150)) << hold;
        EXPECT_EQ(other.lineX, first) << hold;
        if (hold == kDragOther) {
            key(0, kColTrackX, 2, 190); // the dragged row follows
            pass(VC::DRAW_LINES);
            EXPECT_TRUE(holds(op->trackRecords[0].path.keyX, 190));
            op->adjustingRows.erase(0);
        } else {
            viewer->context().playback(false);
        }
        // With the hold released, a plain redraw is enough to pick up the waiting key; nothing
        // else has to be touched.
        pass(VC::DRAW_LINES);
        EXPECT_TRUE(holds(other.keyX, 170)) << hold;
        EXPECT_NE(other.lineX, first) << hold;
        TearDown();
        SetUp();
    }
}

TEST_F(TrackPaths, AKeyAddedWhileTheRowWasSkippedDrawsNothingUntilItIsSampledAgain)
{
    buildOverlay(namedRows(2));
    for (int r = 0; r < 2; ++r)
        keyTrack(r, {{1, 100, 50}, {3, 120, 60}});
    op->adjustingRows.insert(0);
    // Samples both rows under the hold, which leaves row 1 with a cache of two keys.
    pass(VC::DRAW_LINES);
    keyTrack(1, {{2, 200, 50}});
    // Row 1 now has three keys but a cache made from two, so only the dragged row's strip is drawn
    // until the hold ends.
    EXPECT_EQ(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).size(), 1u);
    op->adjustingRows.erase(0);
    EXPECT_EQ(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).size(), 2u);
}

TEST_F(TrackPaths, TheLineHoldsAtMost2049Vertices)
{
    struct Case {
        double last;
        size_t least, most;
    };
    // A span of 3 frames needs at least the 4 vertices at frames 0 to 3. A span of 100000 frames
    // must reach the limit exactly: 2048 steps and one closing vertex.
    const Case cases[] = {{3, 4, 2049}, {100000, 2049, 2049}};
    for (const Case& c : cases) {
        buildOverlay(namedRows(1));
        keyTrack(0, {{0, 10, 10}, {c.last, 200, 100}});
        const Block b = line(VC::DRAW_LINES);
        EXPECT_GE(b.vertices.size(), c.least) << c.last;
        EXPECT_LE(b.vertices.size(), c.most) << c.last;
        TearDown();
        SetUp();
    }
}

TEST_F(TrackPaths, KeyDataHashIsFnv1OfTheKeysLittleEndianBytes)
{
    EXPECT_EQ(TrackPath::keyDataHash({1, 2, 3}, {10.5, 20.25, 30}, {5, -5, 0.125}, {0, 0.5, 1}), 0x5070a420u);
    // With no keys no byte is mixed in, and the result is the 32-bit FNV start value.
    EXPECT_EQ(TrackPath::keyDataHash({}, {}, {}, {}), 0x811C9DC5u);
    // Only the last value of the fourth list differs from the first call, which shows that this
    // list is hashed to its end.
    EXPECT_NE(TrackPath::keyDataHash({1, 2, 3}, {10.5, 20.25, 30}, {5, -5, 0.125}, {0, 0.5, 1.5}), 0x5070a420u);
}

// path_drawn() has to agree with the strips in each state: no keys, keys but hidden, and keys
// shown. The opaque pass draws no path even when paths are shown.
TEST_F(TrackPaths, NothingIsDrawnWithoutKeysOrWhileTheViewerHidesPaths)
{
    buildOverlay(namedRows(1));
    EXPECT_TRUE(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).empty());
    EXPECT_FALSE(viewer->context().path_drawn());
    keyTrack(0, {{1, 100, 50}, {3, 120, 60}});
    viewer->context().show_paths(false);
    EXPECT_TRUE(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).empty());
    EXPECT_FALSE(viewer->context().path_drawn());
    viewer->context().show_paths(true);
    EXPECT_EQ(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).size(), 1u);
    EXPECT_TRUE(viewer->context().path_drawn());
    EXPECT_TRUE(blocksOfMode(pass(VC::DRAW_OPAQUE), GL_LINE_STRIP).empty());
}

// The keys are the same as in the test above, where they do draw a line, so the missing input is
// the only reason for the empty pass.
TEST_F(TrackPaths, WithoutAnInputThereIsNoSeamToTellAndNothingIsDrawn)
{
    buildOverlay(namedRows(1), false);
    keyTrack(0, {{1, 100, 50}, {3, 120, 60}});
    EXPECT_TRUE(blocksOfMode(pass(VC::DRAW_LINES), GL_LINE_STRIP).empty());
    EXPECT_FALSE(viewer->context().path_drawn());
}

TEST_F(TrackPaths, TheProxyMappingIsLoadedForThePathAndUndoneAfter)
{
    buildOverlay(namedRows(1));
    keyTrack(0, {{1, 100, 50}, {3, 120, 60}});
    const NI::OutputContext before = NI::hostServices().uiContext();
    NI::OutputContext proxy(1, 1);
    proxy.setProxyScale(0.5f, 0.5f);
    proxy.setProxyTranslate(3, 4);
    // The proxy context is the process's: the tests after this one start without it.
    struct Restore {
        // Read before the proxy context is set below. Declared any later, the guard would save the
        // proxy itself and restore that.
        NI::OutputContext before = NI::hostServices().uiContext();
        ~Restore() { NI::HostServices::setUIContext(before); }
    } restore;
    NI::HostServices::setUIContext(proxy);
    std::vector<std::vector<float>> loads;
    for (const NI::DrawCall& d : pass(VC::DRAW_LINES))
        if (d.name == "glLoadMatrixf")
            loads.push_back(d.values);
    // The proxy context is shared by the process: later tests start without it.
    NI::HostServices::setUIContext(before);
    // One load puts the mapping in and one takes it out. GL matrices are stored by column: 0 and 5
    // hold the scale, 12 and 13 the translation. The second load must show scale 1 and translation
    // 0 again.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_FLOAT_EQ(loads[0][0], 0.5f);
    EXPECT_FLOAT_EQ(loads[0][5], 0.5f);
    EXPECT_FLOAT_EQ(loads[0][12], 3);
    EXPECT_FLOAT_EQ(loads[0][13], 4);
    EXPECT_FLOAT_EQ(loads[1][0], 1);
    EXPECT_FLOAT_EQ(loads[1][12], 0);
}

} // namespace
