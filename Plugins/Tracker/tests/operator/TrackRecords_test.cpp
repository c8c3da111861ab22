// Track records following the tracks table: counts per object, resizing,
// shared perspective views, the defaults of new rows and the setters.
#include "TrackerGraph.h"

#include <Tracker/SphericalToPerspectiveIop.h>

#include <Base/qnAngles.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace TrackerGraph;
using Quennel::Research::SphericalToPerspectiveIop;
using Quennel::Research::TrackState;

// Scales both axes alike and leaves the translation untouched, so a cell value times the scale is
// the value in this context's units.
NI::OutputContext proxyContext(double frame, float scale)
{
    NI::OutputContext ctx(frame, 1);
    ctx.setProxyScale(scale, scale);
    return ctx;
}

// The interface and a render context get separate op objects for the same node. Each keeps its own
// records, and these must point back to the object they live in, not to the other one.
TEST(TrackRecords, OneRecordPerRowInEveryObject)
{
    auto graph = makeGraph("64 32 1", namedRows(3));
    Tracker4Iop* ui = uiTracker(*graph);
    Tracker4Iop* render = trackerAt(*graph, proxyContext(5, 0.5f));
    ASSERT_TRUE(ui && render);
    ASSERT_NE(ui, render);
    // Validated before its records are counted, since they have to follow the table first.
    render->validate(true);
    EXPECT_EQ(ui->trackRecords.size(), 3u);
    EXPECT_EQ(render->trackRecords.size(), 3u);
    EXPECT_EQ(render->trackCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(render->trackRecords[i].row, i);
        EXPECT_EQ(render->trackRecords[i].op, render);
        // The cast checks the type of the view behind the general Iop pointer; a null or different
        // op would fail here.
        EXPECT_TRUE(dynamic_cast<SphericalToPerspectiveIop*>(render->trackRecords[i].perspective.get()));
        EXPECT_EQ(render->trackRecords[i].name(), "track " + std::to_string(i + 1));
    }
    // Cells are authoritative: the bound stores hold the table's values.
    EXPECT_EQ(render->positionStore[0][2], 120);
    EXPECT_EQ(render->positionStore[1][2], 60);
    EXPECT_EQ(render->patternBoxStore[3][1], 10);

    auto empty = makeGraph("64 32 1", {});
    EXPECT_TRUE(uiTracker(*empty)->trackRecords.empty());
}

TEST(TrackRecords, ResizingKeepsStateAndViewsOfSurvivingRecords)
{
    auto graph = makeGraph("64 32 1", namedRows(3));
    Tracker4Iop* t = uiTracker(*graph);
    std::vector<NI::Iop*> views;
    for (int i = 0; i < 3; ++i) {
        // Distinct numbers per record, so that a swapped or rebuilt record shows up after the
        // resize.
        t->trackRecords[i].framesSinceGrab = 10 + i;
        t->trackRecords[i].patternW = 20 + i;
        views.push_back(t->trackRecords[i].perspective.get());
    }
    t->resizeTracks(2);
    ASSERT_EQ(t->trackRecords.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(t->trackRecords[i].framesSinceGrab, 10 + i);
        EXPECT_EQ(t->trackRecords[i].patternW, 20 + i);
        EXPECT_EQ(t->trackRecords[i].perspective.get(), views[i]);
        // One owner means that no leftover copy from the resize still holds the view.
        EXPECT_EQ(t->trackRecords[i].perspective.use_count(), 1);
    }
    t->resizeTracks(4);
    ASSERT_EQ(t->trackRecords.size(), 4u);
    EXPECT_EQ(t->trackRecords[1].perspective.get(), views[1]);
    ASSERT_TRUE(t->trackRecords[3].perspective);
    // Compared with record 2 as well, which was created in the same resize: new records must not
    // share one view between them.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(t->trackRecords[3].perspective.get(), t->trackRecords[i].perspective.get());
    EXPECT_EQ(t->trackRecords[3].framesSinceGrab, 0);
}

// A copy shares the view through its shared pointer but never the GL texture. copyTrackingState()
// is narrower still: it takes over the tracking values and leaves the target's row, view, message
// and cell references as they are.
TEST(TrackRecords, CopiesShareTheViewAndTrackingStateKeepsIdentity)
{
    auto graph = makeGraph("64 32 1", namedRows(2));
    Tracker4Iop* t = uiTracker(*graph);
    const std::shared_ptr<NI::Iop> view = t->trackRecords[0].perspective;
    {
        TrackState copy(t->trackRecords[0]);
        EXPECT_EQ(copy.perspective.get(), view.get());
        // The copy starts with no texture name and marked dirty, so it does not refer to the
        // texture of the record it came from.
        EXPECT_EQ(copy.previewTexture.texture, 0u);
        EXPECT_TRUE(copy.previewTexture.dirty);
    }
    EXPECT_EQ(t->trackRecords[0].perspective.get(), view.get());
    EXPECT_EQ(view.use_count(), 2); // the record and this test

    TrackState& target = t->trackRecords[1];
    const std::shared_ptr<NI::Iop> targetView = target.perspective;
    TrackState source = t->trackRecords[0];
    source.framesSinceGrab = 7;
    source.patternCentre[0] = 3.5f;
    source.pendingValid = true;
    source.matchMessage = "e=.5";
    source.match.params.resize(3);
    target.copyTrackingState(source);
    EXPECT_EQ(target.framesSinceGrab, 7);
    EXPECT_EQ(target.patternCentre[0], 3.5f);
    EXPECT_TRUE(target.pendingValid);
    EXPECT_EQ(target.match.params.size(), 3u);
    EXPECT_EQ(target.row, 1);
    EXPECT_EQ(target.perspective.get(), targetView.get());
    // The source's message was "e=.5", so an empty text shows that it stayed behind.
    EXPECT_EQ(target.matchMessage, "");
    // If the references came along they would name row 0, and writes through this record would
    // land in the other track's cells.
    EXPECT_EQ(target.trackRef.row, 1);
    EXPECT_EQ(target.keyFrames.row, 1);
}

TEST(TrackRecords, InitSpreadsNewTracksAndSizesTheirBoxes)
{
    struct Case {
        const char* format;
        int pattern, search;
        double aspect;
    };
    // The pattern sizes fit width / 128 cut to a whole number: 4096 gives 32, 320 gives 2 and 1920
    // gives 15. The search margins fit 0.7 of that, cut again: 22.4 to 22, 1.4 to 1 and 10.5 to
    // 10.
    for (const Case& c : {Case{"4096 2048 1", 32, 22, 1}, Case{"320 160 1", 2, 1, 1}, Case{"1920 960 2", 15, 10, 2}}) {
        auto graph = makeGraph(c.format, {});
        Tracker4Iop* t = uiTracker(*graph);
        t->resizeTracks(4);
        const NI::Format& f = t->input_format();
        // For a width of 4096 the radius is 144. The first track, at 225 degrees, then lies about
        // 101.8 left of and below the centre (2048, 1024), at (1946, 922).
        const double radius = f.width() * 45.0 / 1280.0;
        const double angles[] = {225, 315, 45, 135};
        for (int i = 0; i < 4; ++i) {
            const TrackState& r = t->trackRecords[i];
            EXPECT_EQ(r.patternRef.at(0), -c.pattern) << c.format;
            // Vertical sizes are multiplied by the pixel aspect: with aspect 2 the pattern is 15
            // across and 30 up.
            EXPECT_EQ(r.patternRef.at(1), -c.pattern * c.aspect) << c.format;
            EXPECT_EQ(r.patternRef.at(3), c.pattern * c.aspect) << c.format;
            EXPECT_EQ(r.searchRef.at(2), c.search) << c.format;
            // The minimum starts at 1 and the maximum at 0, the wrong way round, so the range is
            // empty until errors are known.
            EXPECT_EQ(r.errorRangeRef.at(0), 1);
            EXPECT_EQ(r.errorRangeRef.at(1), 0);
            EXPECT_TRUE(r.regrabRequested);
            const double a = angles[i] * Quennel::Base::kPi / 180;
            EXPECT_NEAR(r.trackRef.at(0), std::floor(f.width() * 0.5 + std::cos(a) * radius + 0.5), 1) << i;
            EXPECT_NEAR(r.trackRef.at(1), std::floor(f.height() * 0.5 + std::sin(a) * radius * c.aspect + 0.5), 1) << i;
        }
    }
}

TEST(TrackRecords, FirstRecordsOfAnEmptyTrackerStayFinite)
{
    // Before the first object has records its count is 0; init spreads over one at least.
    auto graph = makeGraph("4096 2048 1", {});
    Tracker4Iop* t = uiTracker(*graph);
    // Gives each store component one slot by hand, so that init() can write row 0 although
    // resizeTracks() was never called and the track count is still 0.
    for (Quennel::Research::TrackValueStore* store :
         {&t->enableStore, &t->positionStore, &t->offsetStore, &t->patternBoxStore, &t->searchBoxStore, &t->errorStore,
          &t->errorRangeStore})
        for (std::vector<double>& component : *store)
            component.resize(1);
    ASSERT_EQ(t->trackCount(), 0);
    TrackState record;
    record.init(t, 0);
    // Spreading the tracks over a count of 0 would divide by zero and put an infinite or NaN
    // position into the store.
    EXPECT_TRUE(std::isfinite(t->positionStore[0][0]));
    EXPECT_TRUE(std::isfinite(t->positionStore[1][0]));
    // NaN is unequal to every frame number, so a new record cannot be taken for one that has
    // already seen the current frame.
    EXPECT_TRUE(std::isnan(TrackState().lastFrame));
}

TEST(TrackRecords, AddedRowsGetTheirDefaults)
{
    struct Case {
        const char* format;
        float pattern[4], search[4];
        double x, y;
    };
    // The half sizes fit width / 64 with a floor of 10: 1920 gives 30, 4096 and 4097 give 64, and
    // 500 would give 7 but gets 10. The search values are 0.7 of these, cut: 44.8 to 44. An odd
    // width of 4097 puts the track at 2048, not 2048.5.
    for (const Case& c : {Case{"1920 960 1", {-30, -30, 30, 30}, {-21, -21, 21, 21}, 960, 480},
                          Case{"4096 2048 1", {-64, -64, 64, 64}, {-44, -44, 44, 44}, 2048, 1024},
                          Case{"500 250 1", {-10, -10, 10, 10}, {-7, -7, 7, 7}, 250, 125},
                          Case{"1920 960 2", {-30, -60, 30, 60}, {-21, -42, 21, 42}, 960, 480},
                          Case{"4097 2049 1", {-64, -64, 64, 64}, {-44, -44, 44, 44}, 2048, 1024}}) {
        auto graph = makeGraph(c.format, {});
        Tracker4Iop* t = uiTracker(*graph);
        NI::KnobTable* table = tracksOf(*graph);
        for (int row = 0; row < 2; ++row) {
            // The record has to exist before its table row can be added, so the records grow one
            // step ahead of the table.
            t->resizeTracks(row + 1);
            t->trackRecords[row].addTableRow();
        }
        ASSERT_EQ(table->rowCount(), 2) << c.format;
        for (int row = 0; row < 2; ++row) {
            // Columns 15 to 18 hold the pattern box and 19 to 22 the search box.
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(table->getValue(row, 15 + i), c.pattern[i]) << c.format;
                EXPECT_EQ(table->getValue(row, 19 + i), c.search[i]) << c.format;
            }
            EXPECT_EQ(table->getValue(row, 2), c.x) << c.format;
            EXPECT_EQ(table->getValue(row, 3), c.y) << c.format;
            EXPECT_EQ(table->getValue(row, 4), 0);
            EXPECT_TRUE(table->getBool(row, 0));
            // Columns 9 and 10 are switched on for the first row only; every later row starts with
            // them off.
            EXPECT_EQ(table->getBool(row, 9), row == 0);
            EXPECT_EQ(table->getBool(row, 10), row == 0);
            EXPECT_FALSE(table->getBool(row, 11));
            EXPECT_EQ(table->getValue(row, 13), 1);
            EXPECT_EQ(table->getValue(row, 14), 0);
            // A track in the middle of the plate lies at 180 and 0 degrees. The tolerance covers
            // the 4097 case, where the half pixel that is cut off makes about 0.04 degrees.
            EXPECT_NEAR(table->getValue(row, 6), 180, 0.1);
            EXPECT_NEAR(table->getValue(row, 7), 0, 0.1);
            EXPECT_GT(table->getValue(row, 8), 0.9);
            EXPECT_LE(table->getValue(row, 8), 1.0);
            EXPECT_FALSE(table->isAnimated(row, 24));
        }
        EXPECT_EQ(table->getText(0, 1), "track 1");
        EXPECT_EQ(table->getText(1, 1), "track 2");
    }
}

TEST(TrackRecords, AddedRowsStartAtTheViewerCentre)
{
    // The viewer maps the image point (300, 100) of its proxy context to its centre.
    NI::ViewerContext viewer;
    NI::Matrix4 modelView;
    // Moves (300, 100) to the origin and then scales, so that this point ends up in the middle of
    // the view.
    modelView.scale(2.0f / 400, 2.0f / 200, 1);
    modelView.translate(-300, -100, 0);
    viewer.modelViewMatrix(modelView);
    NI::Matrix4 projection;
    projection.scale(1, 1, -1);
    viewer.projectionMatrix(projection);
    const NI::OutputContext before = NI::hostServices().uiContext();
    NI::OutputContext proxy = before;
    proxy.setProxyScale(0.5f, 0.5f);
    NI::HostServices::setUIContext(proxy);
    // The active viewer is a global pointer to a local object, so it has to be cleared before this
    // test returns.
    NI::setActiveViewerContext(&viewer);

    auto graph = makeGraph("1200 600 1", {});
    Tracker4Iop* t = uiTracker(*graph);
    t->resizeTracks(1);
    t->trackRecords[0].addTableRow();
    NI::setActiveViewerContext(nullptr);
    NI::HostServices::setUIContext(before);
    // The view centre divided by the proxy scale: 300 / 0.5 = 600 and 100 / 0.5 = 200. The
    // picture's own centre is (600, 300), so it is the y value that proves the viewer was used.
    EXPECT_NEAR(tracksOf(*graph)->getValue(0, 2), 600, 1e-3);
    EXPECT_NEAR(tracksOf(*graph)->getValue(0, 3), 200, 1e-3);
}

TEST(TrackRecords, ResetBoxesDoublesTheInitSizes)
{
    struct Case {
        const char* format;
        float pattern, search;
    };
    // At 4096 and 1920 the boxes are twice the sizes from init(): 64 for 32 and 30 for 15. At a
    // width of 320, twice 2 would be only 4, and the floor of 10 applies, with 7 for the search.
    for (const Case& c : {Case{"4096 2048 1", 64, 44}, Case{"320 160 1", 10, 7}, Case{"1920 960 2", 30, 21}}) {
        auto graph = makeGraph(c.format, namedRows(2));
        Tracker4Iop* t = uiTracker(*graph);
        NI::KnobTable* table = tracksOf(*graph);
        const double aspect = t->input_format().pixel_aspect();
        // A value below the limit checked later, so that the reset has to write this cell anew to
        // pass.
        table->setValue(1, 8, 0.5f);
        t->trackRecords[1].resetBoxes();
        EXPECT_EQ(table->getValue(1, 15), -c.pattern) << c.format;
        EXPECT_EQ(table->getValue(1, 16), static_cast<float>(-c.pattern * aspect)) << c.format;
        EXPECT_EQ(table->getValue(1, 18), static_cast<float>(c.pattern * aspect)) << c.format;
        EXPECT_EQ(table->getValue(1, 19), -c.search) << c.format;
        EXPECT_EQ(table->getValue(1, 21), c.search) << c.format;
        EXPECT_EQ(table->getValue(1, 22), static_cast<float>(c.search * aspect)) << c.format;
        EXPECT_GT(table->getValue(1, 8), 0.9) << c.format;  // the view's field of view for the new box
        EXPECT_EQ(table->getValue(0, 15), -10) << c.format; // other rows stay
    }
}

TEST(TrackRecords, AddingARowKeepsTheOtherRowsCells)
{
    std::vector<Row> rows = namedRows(2);
    // None of these four values is a default, so a row rewritten while another is added would
    // show.
    rows[1].pattern[0] = -17;
    rows[1].search[3] = 9;
    rows[1].errorMin = 0.25;
    rows[1].errorMax = 0.5;
    auto graph = makeGraph("1920 960 1", rows);
    Tracker4Iop* t = uiTracker(*graph);
    NI::KnobTable* table = tracksOf(*graph);
    t->resizeTracks(3);
    t->trackRecords[2].addTableRow();
    // Brings the op up to date with the longer table before the cells are read.
    graph->find("T")->op(NI::OutputContext(1, 1))->validate(true);
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->getValue(1, 15), -17);
    EXPECT_EQ(table->getValue(1, 22), 9);
    EXPECT_EQ(table->getValue(1, 13), 0.25);
    EXPECT_EQ(table->getValue(1, 14), 0.5);
    // Another frame's object, which has to find the same values in its own stores as the table
    // holds in its cells.
    Tracker4Iop* render = trackerAt(*graph, NI::OutputContext(2, 1));
    render->validate(true);
    ASSERT_EQ(render->trackRecords.size(), 3u);
    EXPECT_EQ(render->patternBoxStore[0][1], -17);
    EXPECT_EQ(render->errorRangeStore[0][1], 0.25);
}

TEST(TrackRecords, UniqueTrackNames)
{
    struct Case {
        std::vector<std::string> names;
        std::string next;
    };
    // The next number is one above the highest found after the prefix, and gaps are not filled: 1
    // and 7 give 8. The prefix may stand inside a longer name, as in "avg track 3", and text after
    // it that is no number does not count.
    for (const Case& c : {Case{{}, "track 1"}, Case{{"track 1", "track 7"}, "track 8"},
                          Case{{"avg track 3", "other"}, "track 4"}, Case{{"track x"}, "track 1"}}) {
        std::vector<Row> rows(c.names.size());
        for (size_t i = 0; i < rows.size(); ++i)
            rows[i].name = c.names[i];
        auto graph = makeGraph("64 32 1", rows);
        EXPECT_EQ(uiTracker(*graph)->uniqueTrackName("track "), c.next);
    }
}

// Viewer units through an odd proxy scale and translation round in floats: a drag past an
// edge still lands with its cells on the picture, x in [0, width) and y in [0, height].
TEST(TrackRecords, DragsPastTheEdgesLandOnThePictureAtAnyProxy)
{
    auto graph = makeGraph("400 200 1", namedRows(1));
    NI::KnobTable* table = tracksOf(*graph);
    for (const float scale : {0.3f, 0.7f, 1.0f / 3}) {
        NI::OutputContext ctx(1, 1);
        ctx.setProxyScale(scale, scale);
        ctx.setProxyTranslate(7.1f, -3.3f);
        Tracker4Iop* t = trackerAt(*graph, ctx);
        t->validate(true);
        TrackState& r = t->trackRecords[0];
        int moved = 0;
        for (int i = -4000; i <= 4000; ++i) {
            // Runs from -400 to 400 in tenths. In full resolution x then covers -1600 to 1600,
            // several widths to either side, and y covers -580 to 220, past both edges.
            const float full = static_cast<float>(i) / 10;
            const float x = full * 4 * scale + 7.1f, y = (full - 180) * scale - 3.3f;
            r.dragPosition(x, y);
            const double cx = table->getValue(0, 2), cy = table->getValue(0, 3);
            ASSERT_TRUE(cx >= 0 && cx < 400 && cy >= 0 && cy <= 200)
                << scale << ": " << i << " -> " << cx << ", " << cy;
            // Counts the drags whose x cell differs from the plain conversion. Only about 1000 of
            // the 8001 steps have an x inside the picture, so a low count would mean that nothing
            // was brought back onto it.
            moved += cx != (x - 7.1f) / scale;
        }
        EXPECT_GT(moved, 4000);
    }
}

TEST(TrackRecords, SettersWriteStoresAndFullResolutionCells)
{
    auto graph = makeGraph("400 200 1", namedRows(2));
    NI::KnobTable* table = tracksOf(*graph);
    Tracker4Iop* t = trackerAt(*graph, proxyContext(1, 0.5f));
    t->validate(true);
    TrackState& r = t->trackRecords[1];
    // The caller passes proxy units and the store keeps them, while the cells get full resolution:
    // 100 / 0.5 = 200 and 50 / 0.5 = 100. That is the centre of the 400 x 200 plate, hence 180 and
    // 0 degrees.
    r.setPosition(100, 50);
    EXPECT_EQ(t->positionStore[0][1], 100);
    EXPECT_EQ(t->positionStore[1][1], 50);
    EXPECT_EQ(table->getValue(1, 2), 200);
    EXPECT_EQ(table->getValue(1, 3), 100);
    EXPECT_DOUBLE_EQ(table->getValue(1, 6), 180);
    EXPECT_DOUBLE_EQ(table->getValue(1, 7), 0);

    // Remembered to show which setters change the view: the pattern box leaves column 8 alone,
    // while the search box has to bring it below 1.
    const double fov = table->getValue(1, 8);
    r.setOffset(5, 6);
    EXPECT_EQ(table->getValue(1, 4), 10);
    EXPECT_EQ(table->getValue(1, 5), 12);
    // An offset writes only its own two cells; the position and its angle stay.
    EXPECT_EQ(table->getValue(1, 2), 200);
    EXPECT_DOUBLE_EQ(table->getValue(1, 6), 180);
    r.setPatternBox(-4, -4, 4, 4);
    EXPECT_EQ(table->getValue(1, 15), -8);
    EXPECT_EQ(table->getValue(1, 8), fov);
    r.setSearchBox(-20, -20, 20, 20);
    EXPECT_EQ(table->getValue(1, 22), 40);
    EXPECT_LT(table->getValue(1, 8), 1.0);

    // Past the picture's edges the values are kept as given; only a drag brings them onto it.
    r.setPosition(-30, 300);
    EXPECT_EQ(t->positionStore[0][1], -30);
    EXPECT_EQ(t->positionStore[1][1], 300);
    EXPECT_EQ(table->getValue(1, 2), -60);
    EXPECT_EQ(table->getValue(1, 3), 600);
    // The picture is 200 x 100 in proxy units. x wraps round, -30 + 200 = 170, while y stops at
    // the edge, 300 to 100. The cells hold twice that.
    r.dragPosition(-30, 300);
    EXPECT_EQ(t->positionStore[0][1], 170);
    EXPECT_EQ(t->positionStore[1][1], 100);
    EXPECT_EQ(table->getValue(1, 2), 340);
    EXPECT_EQ(table->getValue(1, 3), 200);

    // Rows out of range write nothing.
    const std::string before = graph->find("T")->knob("tracks")->toScript();
    // One below the first row, one just past the last, and one further out. The whole table is
    // compared as script text, so a write to any other cell or row would show as well.
    for (int row : {-1, 2, 5}) {
        TrackState stray = r;
        stray.row = row;
        stray.setPosition(1, 2);
        stray.setOffset(1, 2);
        stray.setPatternBox(1, 2, 3, 4);
        stray.setSearchBox(1, 2, 3, 4);
    }
    EXPECT_EQ(graph->find("T")->knob("tracks")->toScript(), before);
}

TEST(TrackRecords, NamesRolesSelectionAndRowDeletion)
{
    std::vector<Row> rows = namedRows(3);
    auto graph = makeGraph("64 32 1", rows);
    Tracker4Iop* t = uiTracker(*graph);
    NI::KnobTable* table = tracksOf(*graph);
    table->setBool(1, 10, true);
    // The argument acts as a bit mask: 7 and 2 both contain the bit of value 2, while 5 = 4 + 1
    // does not. Column 10 of the record's own row decides, so record 0 is unaffected.
    EXPECT_TRUE(t->trackRecords[1].usesRotationRole(7));
    EXPECT_TRUE(t->trackRecords[1].usesRotationRole(2));
    EXPECT_FALSE(t->trackRecords[1].usesRotationRole(5));
    EXPECT_FALSE(t->trackRecords[0].usesRotationRole(7));
    t->trackRecords[2].select();
    // Selecting through a record has to reach both the op's list and the table's own selection.
    EXPECT_EQ(t->selectedTracks(), (std::vector<int>{2}));
    EXPECT_EQ(table->selectedRows(), (std::vector<int>{2}));
    TrackState beyond = t->trackRecords[2];
    // Row 3 is one past the end: deleting reports failure and the name is empty, and the table is
    // left with its three rows.
    beyond.row = 3;
    EXPECT_FALSE(beyond.deleteTableRow());
    EXPECT_EQ(beyond.name(), "");
    EXPECT_TRUE(t->trackRecords[0].deleteTableRow());
    EXPECT_EQ(table->rowCount(), 2);
    // The rows below move up, so what was the second track is now row 0 and keeps its name.
    EXPECT_EQ(table->getText(0, 1), "track 2");
}

} // namespace
