// A whole track in the viewer: which passes draw it, and what a selected
// track adds while it is tracking.
#include "OverlayFixture.h"

namespace {

using namespace OverlayFixture;

// Both tracking tests start from buildTracking(): row 0 is selected and holds everything a
// tracking track can show. Only the busy flag is left to the tests, since it is what switches the
// extras on.
class TrackOverlay : public OverlayViewer {
protected:
    // A selected track with a committed pattern, a search preview and a
    // status text.
    void buildTracking()
    {
        buildOverlay(namedRows(1));
        TrackState& t = op->trackRecords[0];
        t.displayFlag = true;
        // Corner (90, 40) and size 20 x 16 give the rectangle from (90, 40) to (110, 56) that the
        // draw test expects.
        t.patternX0 = 90;
        t.patternY0 = 40;
        t.patternW = 20;
        t.patternH = 16;
        t.previewOriginX = 80;
        t.previewOriginY = 30;
        t.searchPreview.allocate(4, 2, 3);
        for (long k = 0; k < t.searchPreview.elementCount(); ++k)
            t.searchPreview.pixels[k] = 100;
        t.previewValid = true;
        t.matchMessage = "e=.5";
    }
};

TEST_F(TrackOverlay, DrawsOnlyInTheDrawAndEventPassesItKnows)
{
    buildOverlay(namedRows(1));
    struct Case {
        int what;
        bool draws;
    };
    const Case cases[] = {{0, false}, {1, false}, {2, false},  {4, true},   {5, true},   {6, false},
                          {7, true},  {8, true},  {9, true},   {10, false}, {11, false}, {15, false},
                          {16, true}, {18, true}, {19, false}, {21, false}};
    for (const Case& c : cases) {
        // Reset before every pass, so that a count above zero can only come from the pass under
        // test.
        spy->trackCalls = 0;
        viewer->pass(c.what);
        EXPECT_EQ(spy->trackCalls > 0, c.draws) << c.what;
    }
}

TEST_F(TrackOverlay, ATrackingSelectedTrackAddsItsPatternPreviewAndStatus)
{
    struct Case {
        const char* name;
        bool busy, regrab;
        int what;
        bool rectangle, preview, status;
    };
    // Without busy nothing is added, although the preview and the message are valid. The line pass
    // leaves out the textured preview. A requested regrab hides the pattern rectangle but keeps
    // the preview and the status.
    const Case cases[] = {
        {"not tracking", false, false, VC::DRAW_SHADOW, false, false, false},
        {"tracking", true, false, VC::DRAW_SHADOW, true, true, true},
        {"line pass", true, false, VC::DRAW_LINES, true, false, true},
        {"regrab asked", true, true, VC::DRAW_SHADOW, false, true, true},
    };
    for (const Case& c : cases) {
        buildTracking();
        // At zoom 2 the text's 12 screen pixels are 12 / 2 = 6 image units, the -6 in the expected
        // height. At zoom 1 a missing division would go unnoticed.
        viewer->context().zoom(2);
        op->trackRecords[0].busy = c.busy;
        op->trackRecords[0].regrabRequested = c.regrab;
        const std::vector<NI::DrawCall>& calls = pass(c.what);
        bool rectangle = false, status = false;
        for (const NI::DrawCall& d : calls) {
            if (d.name == "gl_rectangle") {
                rectangle = true;
                EXPECT_EQ(d.values, (std::vector<float>{90, 40, 110, 56})) << c.name;
            }
            if (d.name == "gl_text" && d.text == "e=.5") {
                status = true;
                // Track (100, 50), the pattern's corner -10 and the search
                // margin -7 (the fixture's rows), 12 screen pixels lower.
                EXPECT_FLOAT_EQ(d.values[0], 100 - 10 - 7) << c.name;
                EXPECT_FLOAT_EQ(d.values[1], 50 - 10 - 7 - 6) << c.name;
            }
        }
        // Compared after the loop, so that a missing call fails too; the coordinate checks above
        // run only for calls that were recorded.
        EXPECT_EQ(rectangle, c.rectangle) << c.name;
        EXPECT_EQ(count(calls, "glTexCoord2f") > 0, c.preview) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // The reticle is there in every case.
        EXPECT_TRUE(texted(calls, "track 1")) << c.name;
        // gtest calls these two only around the whole test, so the loop calls them itself to set
        // the fixture up anew for the next case.
        TearDown();
        SetUp();
    }
}

TEST_F(TrackOverlay, AnUnselectedTrackingTrackShowsOnlyItsReticleAndPath)
{
    buildTracking();
    // Busy stays on, so the cleared display flag alone has to keep the extras away.
    op->trackRecords[0].displayFlag = false;
    op->trackRecords[0].busy = true;
    const std::vector<NI::DrawCall>& calls = pass(VC::DRAW_SHADOW);
    EXPECT_EQ(count(calls, "gl_rectangle"), 0);
    EXPECT_EQ(count(calls, "glTexCoord2f"), 0);
    EXPECT_FALSE(texted(calls, "e=.5"));
    EXPECT_TRUE(texted(calls, "track 1"));
}

} // namespace
