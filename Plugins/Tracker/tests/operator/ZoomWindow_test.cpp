// The zoom window in the headless viewer: its size and magnification knobs,
// when it shows, the image it grabs through the track's view and the host
// cache, what it draws, and its three drags.
#include "ViewerFixture.h"

#include <Tracker/ZoomWindow.h>

#include <TestSupport/ScratchDir.h>

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/Knob.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ViewerFixture;

constexpr unsigned kShift = VC::SHIFT;

// Holds the host's busy flag for a scope, so an ASSERT that returns early still clears it. The
// flag is shared by the whole process and is cleared without regard to its earlier value, so two
// of these must not be nested; a copy would clear it too soon, hence no copying.
struct BusyHost {
    BusyHost() { NI::Op::setAmbrelBusy(true); }
    ~BusyHost() { NI::Op::setAmbrelBusy(false); }
    BusyHost(const BusyHost&) = delete;
    BusyHost& operator=(const BusyHost&) = delete;
};

// A tracker whose handling of the window's size and magnification knobs
// fails once asked to.
class FailingZoomTracker : public SpyTracker {
public:
    explicit FailingZoomTracker(NI::Node* node) : SpyTracker(node) {}
    int knob_changed(NI::Knob* k) override
    {
        // Throws before the spy's own handler runs, so a failed change is not written to fired and
        // the tracker does not act on it.
        if (failing && (k->name() == "zoom_window_wh_size" || k->name() == "zoom_magnification"))
            throw std::runtime_error("no room for the zoom window");
        return SpyTracker::knob_changed(k);
    }
    // Off at first, because build() and the first draw may change these knobs and have to succeed.
    // A test turns it on once its window is up.
    bool failing = false;
};
NI::Op* buildFailingZoomTracker(NI::Node* n) { return new FailingZoomTracker(n); }

class ZoomWindow : public TrackerViewer {
protected:
    // Has to be set before build(), which otherwise sets zoom_window_behaviour to 4 and so hides
    // the window.
    ZoomWindow() { showZoomWindow = true; }

    // Tracks at (100, 50), (120, 55), ... with a 20 x 10 pattern and a
    // 40 x 20 search box round it (the pattern's right and top count one
    // pixel in).
    void buildTracks(int n = 1, const std::string& cls = "T_SpyTracker")
    {
        std::vector<Row> rows = namedRows(n);
        for (Row& r : rows) {
            // The search values are margins outside the pattern's edges. In x the box runs from
            // -10 - 10 = -20 to 10 - 1 + 11 = 20, which makes 40; in y from -10 to 5 - 1 + 6 = 10,
            // which makes 20.
            const double pattern[4] = {-10, -5, 10, 5}, search[4] = {-10, -5, 11, 6};
            std::copy(pattern, pattern + 4, r.pattern);
            std::copy(search, search + 4, r.search);
        }
        build(rows, true, cls);
        zoom = dynamic_cast<ZoomWindow_Knob*>(graph->find("T")->knob("zoom_window"));
        ASSERT_TRUE(zoom);
        VC& ctx = viewer->context();
        // The viewport is given the plate's size, so one image pixel is one viewport pixel and the
        // tests can use the same numbers for both.
        ctx.viewport(NI::Box(0, 0, 256, 128));
        ctx.visibleViewportArea(NI::Box(0, 0, 256, 128));
    }
    // Clears first, as rows from an earlier case would otherwise stay selected, and then passes
    // the result to the operator, which isShown() is asked about.
    void select(const std::vector<int>& rows)
    {
        table->clearSelection();
        table->selectRows(rows);
        op->updateSelection(100000, false);
    }
    NI::Knob* knob(const char* name) { return graph->find("T")->knob(name); }
    // The user's change of a knob: its value, then the node's report.
    void change(const char* name, double v, int comp = -1)
    {
        // The value goes in before the report, so that the handler reads the new one. A negative
        // component is the default for knobs with a single value.
        knob(name)->set_value(v, comp);
        knob(name)->changed();
    }
    // Grabs the first track without a viewer context. The last argument lets the grab go ahead
    // even while the host is busy; with false it would be refused then.
    bool grab() { return zoom->grabImage(0, op, nullptr, true); }
    // One callback event with the screen mouse at (mx, my).
    bool event(NI::HandleCallback cb, int what, int mx, int my, unsigned state = 0)
    {
        VC& ctx = viewer->context();
        ctx.what(what);
        ctx.mouse_x_ = mx;
        ctx.mouse_y_ = my;
        ctx.state_ = state;
        return cb(&ctx, zoom, 0);
    }
    // Counts in the latest draw: the list does not carry over, which is how a redraw without an
    // upload can be seen as a count of 0.
    int calls(const std::string& name) const
    {
        const auto& c = viewer->drawCalls();
        return static_cast<int>(
            std::count_if(c.begin(), c.end(), [&](const NI::DrawCall& d) { return d.name == name; }));
    }
    // Pure opaque green stands for a marker's loop in these tests, so counting how often that
    // colour is set counts the loops.
    int greenLoops() const
    {
        const auto& c = viewer->drawCalls();
        return static_cast<int>(std::count_if(c.begin(), c.end(), [](const NI::DrawCall& d) {
            return d.name == "glColor4f" && d.values == std::vector<float>{0, 1, 0, 1};
        }));
    }
    // Counts how often a callback was registered for picking. The line pass and a later press both
    // add to it, so the tests compare running totals.
    int registered(NI::HandleCallback cb) const
    {
        const auto& r = viewer->registrations();
        return static_cast<int>(
            std::count_if(r.begin(), r.end(), [&](const NI::ViewerHandle& h) { return h.callback == cb; }));
    }

    // Null until buildTracks() or the test itself looks the knob up, after build().
    ZoomWindow_Knob* zoom = nullptr;
};

TEST_F(ZoomWindow, SizeFollowsTheModeAndTheSearchBox)
{
    buildTracks();
    int w = 0, h = 0;
    // The height comes from the search box's proportions, and no box is known before the first
    // grab, so there is no size to give.
    EXPECT_FALSE(zoom->windowSize(2, w, h)); // no image yet
    ASSERT_TRUE(grab());
    EXPECT_FLOAT_EQ(zoom->searchBox[2] - zoom->searchBox[0], 40);
    EXPECT_FLOAT_EQ(zoom->searchBox[3] - zoom->searchBox[1], 20);
    struct Case {
        int mode;
        float customWidth;
        int width, height;
    };
    // Modes 0 to 2 have widths of 50, 100 and 200. From 3 on the width is the search box's 40
    // doubled per step, so mode 7 gives 40 x 16 = 640. Mode 8 takes the custom width, and
    // positions outside the list, 12 and -1, fall back to the box itself. The height is the width
    // times 20 / 40; a custom width that is not a number gives 0 x 0.
    const Case cases[] = {{0, 0, 50, 25},  {1, 0, 100, 50}, {2, 0, 200, 100}, {3, 0, 40, 20},
                          {4, 0, 80, 40},  {5, 0, 160, 80}, {7, 0, 640, 320}, {8, 300, 300, 150},
                          {12, 0, 40, 20}, {-1, 0, 40, 20}, {8, NAN, 0, 0}};
    for (const Case& c : cases) {
        zoom->windowSizeWH[0] = c.customWidth;
        ASSERT_TRUE(zoom->windowSize(c.mode, w, h)) << c.mode;
        EXPECT_EQ(w, c.width) << c.mode;
        EXPECT_EQ(h, c.height) << c.mode;
    }
}

TEST_F(ZoomWindow, TheSecondX2ItemIsPositionFourAndKeepsItThroughTheScript)
{
    buildTracks();
    ASSERT_TRUE(grab());
    NI::Knob* size = knob("zoom_window_size");
    // The chosen item has to be the one that doubles the 40 x 20 search box, hence 80 x 40 below.
    ASSERT_TRUE(size->set_text("x2"));
    size->changed();
    EXPECT_EQ(size->get_value(), 4);
    EXPECT_EQ(zoom->windowWidth(), 80);
    EXPECT_EQ(zoom->windowHeight(), 40);
    EXPECT_EQ(knob("zoom_window_wh_size")->get_value(1), 40);
    const std::string text = size->toScript();
    // Moves the knob away first, so that the 4 read afterwards must come from the saved text and
    // not from a value that never changed.
    ASSERT_TRUE(size->from_script("0"));
    ASSERT_TRUE(size->from_script(text.c_str()));
    EXPECT_EQ(size->get_value(), 4) << text;
}

TEST_F(ZoomWindow, WithoutAnImageAChangedSizeModeKeepsTheSize)
{
    buildTracks();
    change("zoom_window_size", 0);
    // Mode 0 would ask for 50 pixels, but without a search box there are no proportions to work
    // from, so the stored 200 x 200 stays.
    EXPECT_EQ(knob("zoom_window_wh_size")->get_value(0), 200);
    EXPECT_EQ(knob("zoom_window_wh_size")->get_value(1), 200);
    int rect[4];
    VC& ctx = viewer->context();
    ctx.what(5);
    zoom->windowRect(&ctx, rect);
    // The order is left, bottom, right, top. Without an image the rectangle has no width or height
    // and sits in the viewport's upper left corner, whatever the size knobs say.
    EXPECT_EQ(std::vector<int>(rect, rect + 4), (std::vector<int>{1, 128, 1, 128}));
}

TEST_F(ZoomWindow, MagnificationItemsAreTwoToTheirPositionExceptCustom)
{
    buildTracks();
    struct Case {
        int item;
        float before, after;
    };
    // Item 3 gives 2 to the power 3 = 8, item 0 gives 1 and item 4 gives 16. Item 5 is the custom
    // one and keeps the 3 that was there.
    const Case cases[] = {{3, 1, 8}, {0, 5, 1}, {4, 1, 16}, {5, 3, 3}};
    for (const Case& c : cases) {
        knob("zoom_magnification")->set_value(c.before);
        // The member is set along with the knob, so that both start from the same value and the
        // check below sees them change together.
        zoom->magnification = c.before;
        change("zoom_magnification_size", c.item);
        EXPECT_EQ(knob("zoom_magnification")->get_value(), c.after) << c.item;
        EXPECT_EQ(zoom->magnification, c.after) << c.item;
    }
}

TEST_F(ZoomWindow, NeverGreysOutTheSizeKnobs)
{
    buildTracks();
    // Behaviour 4 is the one that hides the window. It comes twice, with another in between, so
    // the knobs are seen to be enabled again and not just disabled once. The filter knob stays
    // enabled throughout.
    for (int behaviour : {4, 1, 4, 0}) {
        change("zoom_window_behaviour", behaviour);
        EXPECT_EQ(knob("zoom_window_size")->isEnabled(), behaviour != 4) << behaviour;
        EXPECT_EQ(knob("zoom_magnification_size")->isEnabled(), behaviour != 4) << behaviour;
        EXPECT_TRUE(knob("zoom_window_filter_behaviour")->isEnabled());
    }
}

TEST_F(ZoomWindow, ShownByBehaviourSelectionTrackingAndPlacement)
{
    buildTracks(2);
    struct Case {
        int behaviour;
        std::vector<int> selected;
        bool tracking, placing, shown;
    };
    // Behaviour 0 wants exactly one selected track, 1 wants a track being placed, 2 wants one
    // selected track and tracking under way, and 3 takes either of the last two. Behaviour 4 hides
    // the window even when both hold, and the unknown 9 acts like 0.
    const Case cases[] = {
        {0, {0}, false, false, true},  {0, {0, 1}, false, false, false}, {0, {}, false, false, false},
        {1, {0}, false, false, false}, {1, {}, false, true, true},       {2, {0}, false, false, false},
        {2, {0}, true, false, true},   {2, {0, 1}, true, false, false},  {3, {0}, true, false, true},
        {3, {}, false, true, true},    {3, {0}, false, false, false},    {4, {0}, true, true, false},
        {9, {1}, false, false, true},
    };
    for (const Case& c : cases) {
        select(c.selected);
        zoom->behaviour = c.behaviour;
        op->trackRecords[0].busy = c.tracking;
        // Drag state 2 is a track being placed and 3 is the resting state, the one a finished
        // gesture leaves behind.
        handler->dragState = c.placing ? 2 : 3;
        EXPECT_EQ(zoom->isShown(nullptr, op), c.shown) << c.behaviour << " " << c.selected.size();
    }
    op->trackRecords[0].busy = false;
    handler->dragState = 3;
    select({0});
    zoom->behaviour = 0;
    VC& ctx = viewer->context();
    // Selection and behaviour would show the window here, so a refusal comes from the event code
    // alone: 0, 1, 2 and 4 are turned down, the other codes listed are let through.
    for (int what : {0, 1, 2, 4, 5, 7, 8, 9, 16, 18}) {
        ctx.what(what);
        EXPECT_EQ(zoom->isShown(&ctx, op), what >= 3 && what != 4) << what;
    }
    EXPECT_FALSE(zoom->isShown(nullptr, nullptr));
}

TEST_F(ZoomWindow, AnUnchangedSecondGrabDoesNotMarkTheTexture)
{
    buildTracks();
    ASSERT_TRUE(grab());
    EXPECT_TRUE(zoom->texture.dirty);
    EXPECT_EQ(zoom->trackIndex, 0);
    // The grab box counts both its ends, hence the + 1. A box from 80 to 121 is 42 pixels wide.
    EXPECT_EQ(zoom->image.width, zoom->grabBox[2] - zoom->grabBox[0] + 1);
    EXPECT_EQ(zoom->image.depth, 3);
    const std::uint64_t hash = zoom->imageHash;
    // Plays the part of the upload, which would leave the texture clean. A second grab with the
    // same hash must then not mark it again, or each redraw would upload the image.
    zoom->texture.dirty = false;
    EXPECT_TRUE(grab());
    EXPECT_FALSE(zoom->texture.dirty);
    EXPECT_EQ(zoom->imageHash, hash);
}

TEST_F(ZoomWindow, FieldOfViewCentreAndGainMakeANewImage)
{
    buildTracks();
    ASSERT_TRUE(grab());
    struct Case {
        const char* what;
        int column;
        double value;
        float gain;
    };
    // The box stays; only what the view or the display does changes.
    const Case cases[] = {
        {"field of view", kColFov, 0.5, 1}, {"offset across the box", kColOffsetX, 0.25, 1}, {"viewer gain", -1, 0, 2}};
    for (const Case& c : cases) {
        // The cases build on each other, as earlier changes stay in the table. Each is therefore
        // compared with the hash just before it and not with the first one.
        const std::uint64_t before = zoom->imageHash;
        zoom->texture.dirty = false;
        if (c.column >= 0) {
            table->setValue(0, c.column, static_cast<float>(c.value));
            // The cell was written directly, so the node has to be told before the operator works
            // with the new value.
            graph->find("T")->knobChanged(knob("tracks"));
        }
        // A context of its own for each case: the table cases pass a gain of 1, the last a gain of
        // 2 with the table left alone, as column -1 asks for no change.
        VC gained;
        gained.gain(c.gain);
        EXPECT_TRUE(zoom->grabImage(0, op, &gained, true)) << c.what;
        EXPECT_NE(zoom->imageHash, before) << c.what;
        EXPECT_TRUE(zoom->texture.dirty) << c.what;
    }
}

TEST_F(ZoomWindow, AGrabIsRefusedWithoutItsInputsAndWhileTheHostIsBusy)
{
    buildTracks();
    EXPECT_FALSE(zoom->grabImage(0, nullptr, nullptr, true));
    // Index 5 lies past the single track and is refused, just as a null operator is.
    EXPECT_FALSE(zoom->grabImage(5, op, nullptr, true));
    {
        const BusyHost busy;
        // A busy host refuses the grab unless the last argument overrides it. The block ends the
        // busy state before the cases below.
        EXPECT_FALSE(zoom->grabImage(0, op, nullptr, false));
        EXPECT_TRUE(zoom->grabImage(0, op, nullptr, true));
    }
    // A pattern box under one pixel stores nothing.
    const std::uint64_t hash = zoom->imageHash;
    const float search[4] = {zoom->searchBox[0], zoom->searchBox[1], zoom->searchBox[2], zoom->searchBox[3]};
    // Moves the pattern's right edge from 10 to -9.5 while the left stays at -10, so the box is
    // half a pixel wide. The grab must fail before it stores a hash or a search box, so the
    // previous ones still match each other.
    table->setValue(0, kColPatternX + 2, -9.5f);
    graph->find("T")->knobChanged(knob("tracks"));
    EXPECT_FALSE(grab());
    EXPECT_EQ(zoom->imageHash, hash);
    EXPECT_EQ(zoom->searchBox[0], search[0]);
    EXPECT_EQ(zoom->searchBox[2], search[2]);
}

TEST_F(ZoomWindow, ASearchBoxBeyondMemoryGrabsNothingAndTheNextGrabWorks)
{
    buildTracks();
    ASSERT_TRUE(grab());
    // Copied and not pointed to, since the next grabs replace the image's memory.
    const std::vector<unsigned char> before(zoom->image.pixels, zoom->image.pixels + zoom->image.elementCount());
    // Margins of 4e8 in both directions ask for about 1.6e17 pixels, far more than can be
    // allocated.
    table->setValue(0, kColSearchX + 2, 4e8f);
    table->setValue(0, kColSearchX + 3, 4e8f);
    graph->find("T")->knobChanged(knob("tracks"));
    EXPECT_FALSE(grab());
    // The hash is dropped with the image. Had it stayed, the grab after the box is restored could
    // match it and take the lost image for an unchanged one.
    EXPECT_EQ(zoom->imageHash, 0u);
    table->setValue(0, kColSearchX + 2, 11);
    table->setValue(0, kColSearchX + 3, 6);
    graph->find("T")->knobChanged(knob("tracks"));
    ASSERT_TRUE(grab());
    EXPECT_EQ(std::vector<unsigned char>(zoom->image.pixels, zoom->image.pixels + zoom->image.elementCount()), before);
}

TEST_F(ZoomWindow, WithoutAnInputTheBoxesAreKeptButNoImage)
{
    // buildTracks() connects an input, so this test builds the graph itself.
    std::vector<Row> rows = namedRows(1);
    build(rows, false);
    zoom = dynamic_cast<ZoomWindow_Knob*>(graph->find("T")->knob("zoom_window"));
    ASSERT_TRUE(zoom);
    EXPECT_FALSE(grab());
    // The track and its boxes are settled before the image is asked for, so they are filled in
    // even though the grab reports failure and holds no pixels.
    EXPECT_EQ(zoom->trackIndex, 0);
    EXPECT_GT(zoom->searchBox[2], zoom->searchBox[0]);
    EXPECT_EQ(zoom->image.pixels, nullptr);
}

// The host's image cache, in a scratch folder, with the interface on.
class ZoomCache : public ZoomWindow {
protected:
    void SetUp() override
    {
        ZoomWindow::SetUp();
        NI::Image_Cache::mainCache().setDirectory(dir.path());
    }
    void TearDown() override
    {
        // The main cache is shared by the process and outlives the fixture, so it is pointed
        // elsewhere while the scratch folder still exists.
        NI::Image_Cache::mainCache().setDirectory("");
        ZoomWindow::TearDown();
    }
    // The entry is named by the knob's current hash, so a grab has to come first. It is closed
    // here so that the next grab finds it complete.
    void writeEntry(std::size_t bytes, unsigned char value)
    {
        auto entry = NI::Image_Cache::mainCache().create(NI::Hash(zoom->imageHash));
        ASSERT_TRUE(entry);
        std::vector<unsigned char> data(bytes, value);
        entry->write(data.data(), data.size());
        entry->close();
    }
    // Gives 0 for a missing file as well as for an empty one, so a test that wants an entry to
    // exist must compare with a size above 0.
    std::size_t entrySize()
    {
        std::ifstream in(NI::Image_Cache::mainCache().filename(NI::Hash(zoom->imageHash)), std::ios::binary);
        in.seekg(0, std::ios::end);
        return in ? static_cast<std::size_t>(in.tellg()) : 0;
    }
    std::vector<unsigned char> pixels() const
    {
        return std::vector<unsigned char>(zoom->image.pixels, zoom->image.pixels + zoom->image.elementCount());
    }
    TessimTest::ScratchDir dir{"zoom-cache"};
    // Turns the interface on for the life of the fixture. Without it a grab leaves the cache
    // folder empty, as the headless test below shows.
    NI::Application::ScopedGUIActive gui;
};

TEST_F(ZoomCache, TheImageIsKeptAndAWrongEntryIsReplaced)
{
    buildTracks();
    ASSERT_TRUE(grab());
    const std::size_t bytes = static_cast<std::size_t>(zoom->image.elementCount());
    const std::vector<unsigned char> fromView = pixels();
    EXPECT_EQ(entrySize(), bytes);

    // A whole entry is what the next grab of that hash shows.
    writeEntry(bytes, 7);
    // Forgets the current image. With the hash left in place the grab would find nothing changed
    // and would not look at the cache.
    zoom->imageHash = 0;
    ASSERT_TRUE(grab());
    EXPECT_EQ(pixels(), std::vector<unsigned char>(bytes, 7));

    struct Case {
        const char* what;
        std::size_t bytes;
    };
    // Lengths that do not fit the image: half, three bytes over and none at all. Such an entry
    // must be passed over, the view read instead, and the entry written again at full length.
    const Case cases[] = {{"short", bytes / 2}, {"long", bytes + 3}, {"empty", 0}};
    for (const Case& c : cases) {
        zoom->imageHash = 0;
        // Gives the knob its real hash back before writeEntry() uses it as the entry's name; with
        // 0 the wrong entry would land where the next grab does not look.
        ASSERT_TRUE(grab());
        writeEntry(c.bytes, 7);
        zoom->imageHash = 0;
        ASSERT_TRUE(grab()) << c.what;
        EXPECT_EQ(pixels(), fromView) << c.what;
        EXPECT_EQ(entrySize(), bytes) << c.what;
    }
}

TEST_F(ZoomWindow, HeadlessGrabsReadTheViewEachTime)
{
    buildTracks();
    TessimTest::ScratchDir dir("zoom-headless");
    NI::Image_Cache::mainCache().setDirectory(dir.path());
    ASSERT_TRUE(grab());
    // The folder is set and the grab succeeds, yet nothing is written, because this fixture does
    // not turn the interface on.
    EXPECT_TRUE(dir.list().empty());
    NI::Image_Cache::mainCache().setDirectory("");
}

TEST_F(ZoomWindow, TheLinePassDrawsTheImageBorderBoxCrossAndLabel)
{
    buildTracks();
    select({0});
    viewer->draw();
    // No test helper grabbed here: the redraw itself fetched the image for the selected track.
    ASSERT_EQ(zoom->trackIndex, 0);
    EXPECT_EQ(std::vector<int>(zoom->savedVisibleArea, zoom->savedVisibleArea + 4), (std::vector<int>{0, 0, 256, 128}));
    int rect[4];
    VC& ctx = viewer->context();
    ctx.what(5);
    zoom->windowRect(&ctx, rect);
    // A 200 x 100 window, one pixel in from the left and hung from the top: 1 + 200 = 201 and 128
    // - 100 = 28.
    EXPECT_EQ(std::vector<int>(rect, rect + 4), (std::vector<int>{1, 28, 201, 128}));
    EXPECT_EQ(calls("glTexImage2D"), 1);
    // The window draws inside the viewer's own pass, so what it pushes it must also pop, or the
    // state would leak into whatever is drawn next.
    EXPECT_EQ(calls("glPushAttrib"), calls("glPopAttrib"));
    EXPECT_EQ(calls("glPushMatrix"), calls("glPopMatrix"));
    EXPECT_EQ(registered(ZoomWindow_Knob::resizeCallback), 1);
    // The label belongs 4 pixels right of the window's left edge and 2 above its bottom, (1 + 4,
    // 28 + 2). Other text in the viewer may hold the same name, so the place is checked too.
    bool label = false;
    for (const NI::DrawCall& d : viewer->drawCalls())
        if (d.name == "gl_text" && d.text == "track 1")
            label = label || (d.values.size() >= 2 && d.values[0] == 5 && d.values[1] == 30);
    EXPECT_TRUE(label);
    // The unmagnified texture rectangle is the search box inside the grab
    // box, 42 x 22 pixels from (80, 40).
    std::vector<float> s, t;
    for (const NI::DrawCall& d : viewer->drawCalls())
        if (d.name == "glTexCoord2f") {
            s.push_back(d.values[0]);
            t.push_back(d.values[1]);
        }
    // The corners go round from lower left over upper left and upper right to lower right, so s
    // and t must be read as pairs.
    EXPECT_EQ(s, (std::vector<float>{0, 0, 41 / 42.f, 41 / 42.f}));
    EXPECT_EQ(t, (std::vector<float>{0, 21 / 22.f, 21 / 22.f, 0}));

    // A second redraw uploads nothing.
    viewer->draw();
    EXPECT_EQ(calls("glTexImage2D"), 0);
}

TEST_F(ZoomWindow, EventPassesPickTheWindowUnlessAGrabHoldsTheLock)
{
    buildTracks();
    select({0});
    viewer->draw();
    // The line pass registers just the resize corner; the areas for dragging and magnifying are
    // added when an event comes.
    EXPECT_EQ(registered(ZoomWindow_Knob::dragTrackCallback), 0); // events only
    viewer->push(250, 10, VC::LEFT_BUTTON);
    EXPECT_EQ(registered(ZoomWindow_Knob::dragTrackCallback), 1);
    // One registration came from the line pass and one from the press.
    EXPECT_EQ(registered(ZoomWindow_Knob::resizeCallback), 2);
    viewer->release(250, 10);
    zoom->lock.lock(); // the viewer skips the window rather than wait
    viewer->push(250, 10, VC::LEFT_BUTTON, kShift);
    zoom->lock.unlock();
    // The totals have not moved, so the press passed the window by while the lock was held. After
    // the unlock the same press with Shift registers the magnifier.
    EXPECT_EQ(registered(ZoomWindow_Knob::dragTrackCallback), 1);
    EXPECT_EQ(registered(ZoomWindow_Knob::magnifyCallback), 0);
    viewer->release(250, 10);
    viewer->push(250, 10, VC::LEFT_BUTTON, kShift);
    EXPECT_EQ(registered(ZoomWindow_Knob::magnifyCallback), 1);
}

TEST_F(ZoomWindow, AMagnificationOfZeroDrawsNoImageAndRestoresTheState)
{
    buildTracks();
    select({0});
    zoom->magnification = 0;
    viewer->draw();
    EXPECT_EQ(calls("glTexCoord2f"), 0);
    for (const NI::DrawCall& d : viewer->drawCalls())
        EXPECT_FALSE(d.name == "gl_text" && d.values.size() >= 2 && d.values[0] == 5 && d.values[1] == 30);
    // Makes sure that some state was pushed at all, so that the two comparisons below are not met
    // by 0 on both sides. A way out halfway through the drawing still has to pop.
    EXPECT_GT(calls("glPushAttrib"), 0);
    EXPECT_EQ(calls("glPushAttrib"), calls("glPopAttrib"));
    EXPECT_EQ(calls("glPushMatrix"), calls("glPopMatrix"));
}

TEST_F(ZoomWindow, FilteringFollowsTheFilterModeAndInteraction)
{
    buildTracks();
    select({0});
    struct Case {
        int mode;
        bool notInteracting;
        bool linear;
    };
    // Mode 0 smooths even during interaction, mode 1 just when there is none, and mode 2 does not
    // smooth. The unknown 7 acts like 2.
    const Case cases[] = {{0, false, true}, {1, true, true}, {1, false, false}, {2, true, false}, {7, true, false}};
    for (const Case& c : cases) {
        zoom->filterMode = c.mode;
        viewer->context().not_interacting(c.notInteracting);
        viewer->draw();
        bool linear = false, nearest = false;
        for (const NI::DrawCall& d : viewer->drawCalls())
            if (d.name == "glTexParameteri" && d.values.size() == 3) {
                // The third value is the filter itself. Both flags are gathered over the whole
                // draw, so a mix of smooth and nearest settings fails one of the checks.
                linear = linear || d.values[2] == GL_LINEAR;
                nearest = nearest || d.values[2] == GL_NEAREST;
            }
        EXPECT_EQ(linear, c.linear) << c.mode;
        EXPECT_EQ(nearest, !c.linear) << c.mode;
    }
}

TEST_F(ZoomWindow, AMarkerNearTheBorderIsDrawnOnlyInTheImage)
{
    buildTracks();
    select({0});
    viewer->draw();
    // Switched on after the first draw, which has already grabbed the image that the marker
    // positions below are measured against.
    zoom->snapMode = 1;
    // A busy host grabs nothing in the pre-validation, so the marker set
    // here is not searched again.
    const BusyHost busy;
    struct Case {
        float dx, dy;
        int loops;
    };
    // From the search box's corner: well inside, and a pixel from the left edge.
    const Case cases[] = {{20, 10, 2}, {0.55f, 10, 1}};
    for (const Case& c : cases) {
        // Counted in image pixels, of which each is 5 wide in the window. The first marker is in
        // the middle; the second is 0.55 x 5 = 2.75 window pixels from the left edge, too close
        // for its loop to fit, so one loop is left instead of two.
        zoom->markerX = zoom->searchBox[0] + c.dx;
        zoom->markerY = zoom->searchBox[1] + c.dy;
        viewer->draw();
        EXPECT_EQ(greenLoops(), c.loops) << c.dx; // line pass only
    }
    zoom->snapMode = 0;
    viewer->draw();
    EXPECT_EQ(greenLoops(), 0);
}

TEST_F(ZoomWindow, AReleaseAtThePressCommitsNothingOnePixelAwayCommits)
{
    buildTracks();
    select({0});
    viewer->draw();
    struct Case {
        int releaseX;
        bool commits;
    };
    // A press and release on the same spot is a mere click and must not commit a move; x from 50
    // to 51 is already enough to count as one. The drag ends in both cases.
    for (const Case& c : {Case{50, false}, Case{51, true}}) {
        op->fired.clear();
        ASSERT_TRUE(event(ZoomWindow_Knob::dragTrackCallback, VC::PUSH, 50, 40));
        EXPECT_TRUE(zoom->dragging);
        EXPECT_TRUE(event(ZoomWindow_Knob::dragTrackCallback, VC::RELEASE, c.releaseX, 40));
        EXPECT_FALSE(zoom->dragging);
        EXPECT_EQ(fired("mouseReleaseCallBack"), c.commits) << c.releaseX;
    }
    // Shift belongs to the magnifier; a release with no drag is not used.
    EXPECT_FALSE(event(ZoomWindow_Knob::dragTrackCallback, VC::PUSH, 50, 40, kShift));
    EXPECT_FALSE(event(ZoomWindow_Knob::dragTrackCallback, VC::RELEASE, 50, 40));
}

TEST_F(ZoomWindow, CallbacksRefuseWithoutAGrabbedTrack)
{
    buildTracks();
    // Nothing has been grabbed, so there is no track to act on. The magnifier gets its Shift, so
    // that the refusal is not due to a missing key.
    for (NI::HandleCallback cb :
         {ZoomWindow_Knob::dragTrackCallback, ZoomWindow_Knob::resizeCallback, ZoomWindow_Knob::magnifyCallback})
        EXPECT_FALSE(event(cb, VC::PUSH, 50, 40, cb == ZoomWindow_Knob::magnifyCallback ? kShift : 0));
    EXPECT_FALSE(zoom->dragging);
}

TEST_F(ZoomWindow, DraggingInTheWindowMovesTheTrackUnderTheCross)
{
    buildTracks();
    select({0});
    viewer->draw();
    VC& ctx = viewer->context();
    // Image and viewport pixels coincide here: the push lands in the window.
    ctx.mouse_x_ = 100;
    // The harness counts y from the bottom and the screen mouse from the top, so 80 becomes 128 -
    // 80 = 48. Both have to describe the same point, since picking and the drag read different
    // ones.
    ctx.mouse_y_ = 128 - 80;
    ASSERT_TRUE(viewer->push(100, 80, VC::LEFT_BUTTON));
    EXPECT_TRUE(zoom->dragging);
    ctx.mouse_x_ = 110;
    ctx.mouse_y_ = 128 - 85;
    ASSERT_TRUE(viewer->drag(110, 85));
    // 200 viewport pixels over a 40-pixel search box: 5 per image pixel.
    EXPECT_NEAR(table->getValue(0, kColTrackX), 100 - 10 / 5.0, 1e-4);
    EXPECT_NEAR(table->getValue(0, kColTrackY), 50 - 5 / 5.0, 1e-4);
    // Drops the knob changes made by the drag, so that the commit found below belongs to the
    // release.
    op->fired.clear();
    ASSERT_TRUE(viewer->release(110, 85));
    EXPECT_TRUE(fired("mouseReleaseCallBack"));
    EXPECT_FALSE(zoom->dragging);
}

TEST_F(ZoomWindow, AtProxyScaleTheDragStartsFromTheTrackInViewerUnits)
{
    NI::OutputContext proxy(1, 1);
    proxy.setProxyScale(0.5f, 0.5f);
    // Replaces the full-scale context from SetUp() before the graph is built, so that the operator
    // comes up at half scale.
    NI::HostServices::setUIContext(proxy);
    std::vector<Row> rows = namedRows(1);
    // On the 256 x 128 plate: a drag brings a track that lies past its edges onto it.
    rows[0].x = 200;
    rows[0].y = 100;
    // Twice the size used in buildTracks(), so that at half scale the search box is again 40 x 20
    // and the window ratio stays 5.
    const double pattern[4] = {-20, -10, 20, 10}, search[4] = {-20, -10, 22, 12};
    std::copy(pattern, pattern + 4, rows[0].pattern);
    std::copy(search, search + 4, rows[0].search);
    build(rows);
    zoom = dynamic_cast<ZoomWindow_Knob*>(graph->find("T")->knob("zoom_window"));
    ASSERT_TRUE(zoom && grab());
    ASSERT_EQ(op->outputContext().scaleX(), 0.5f);
    for (float m : {1.f, 2.f}) {
        zoom->magnification = m;
        const float z = zoom->zoomRatio() * m;
        // The ratio leaves the magnification out, so it is 5 in both rounds and z is 5, then 10.
        ASSERT_EQ(zoom->zoomRatio(), 5); // 200 over a 40-pixel proxy search box
        // Read anew in each round, because the round before has moved the track.
        const double x = table->getValue(0, kColTrackX), y = table->getValue(0, kColTrackY);
        ASSERT_TRUE(event(ZoomWindow_Knob::dragTrackCallback, VC::PUSH, 50, 40));
        ASSERT_TRUE(event(ZoomWindow_Knob::dragTrackCallback, VC::DRAG, 60, 40));
        // 10 / z viewer units, which are half pixels of the table.
        EXPECT_NEAR(table->getValue(0, kColTrackX), (x * 0.5 - 10 / z) / 0.5, 1e-3) << m;
        EXPECT_NEAR(table->getValue(0, kColTrackY), y, 1e-3) << m;
        event(ZoomWindow_Knob::dragTrackCallback, VC::RELEASE, 50, 40);
    }
}

TEST_F(ZoomWindow, TheCornerDragResizesToACustomSize)
{
    buildTracks();
    ASSERT_TRUE(grab());
    struct Case {
        const char* what;
        int dx, dy;
        float startW, startH;
        int width, height;
    };
    // The width grows by the mean of dx and dy and the height keeps the starting proportions: 200
    // + (30 + 10) / 2 = 220, and half of that is 110. A size stops at 1 x 1. With no starting
    // height the window is taken as square, so 200 + (10 + 0) / 2 = 205 on both sides.
    const Case cases[] = {
        {"down and right", 30, 10, 200, 100, 220, 110},
        {"up and left", -40, -20, 200, 100, 170, 85},
        {"far beyond the corner", -1000, -1000, 200, 100, 1, 1},
        {"no height", 10, 0, 200, 0, 205, 205},
        {"no size at all", 0, 0, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        // The drag before left the mode at 8, so knob and member go back to 2 for the press to
        // start from 200 x 100 again.
        knob("zoom_window_size")->set_value(2);
        zoom->sizeMode = 2;
        ASSERT_TRUE(event(ZoomWindow_Knob::resizeCallback, VC::PUSH, 201, 100)) << c.what;
        EXPECT_EQ(zoom->dragStartA, 200);
        EXPECT_EQ(zoom->dragStartB, 100);
        // Overwrites what the press recorded, which lets the table try starting sizes that no
        // grabbed window would have.
        zoom->dragStartA = c.startW;
        zoom->dragStartB = c.startH;
        ASSERT_TRUE(event(ZoomWindow_Knob::resizeCallback, VC::DRAG, 201 + c.dx, 100 + c.dy)) << c.what;
        EXPECT_EQ(knob("zoom_window_wh_size")->get_value(0), c.width) << c.what;
        EXPECT_EQ(knob("zoom_window_wh_size")->get_value(1), c.height) << c.what;
        EXPECT_EQ(knob("zoom_window_size")->get_value(), 8) << c.what; // "custom"
        // Asks for the size through the mode that the drag left behind, so the custom width must
        // have reached the knob's own member too.
        int w = 0, h = 0;
        ASSERT_TRUE(zoom->windowSize(zoom->sizeMode, w, h));
        EXPECT_EQ(w, c.width) << c.what;
        // The release reports itself unused although it does end the drag.
        EXPECT_FALSE(event(ZoomWindow_Knob::resizeCallback, VC::RELEASE, 0, 0));
        EXPECT_FALSE(zoom->dragging);
    }
}

TEST_F(ZoomWindow, AShiftDragScalesTheMagnificationByTheDistanceFromTheCentre)
{
    buildTracks();
    select({0});
    viewer->draw(); // the push places the window where the last line pass drew it
    // The 200 x 100 window spans x 1..201 and, from the top, mouse y 0..100:
    // its centre is at mouse (101, 50).
    struct Case {
        int endDx;
        float magnification;
    };
    // The press is 10 pixels from the centre at magnification 2, so ending at 30 gives 2 x 30 / 10
    // = 6. At 100 the result would be 20 and is held at 16; at the centre it would be 0 and is
    // held at 1.
    const Case cases[] = {{30, 6}, {100, 16}, {0, 1}, {10, 2}};
    for (const Case& c : cases) {
        zoom->magnification = 2;
        knob("zoom_magnification")->set_value(2);
        ASSERT_TRUE(event(ZoomWindow_Knob::magnifyCallback, VC::PUSH, 111, 50, kShift));
        // The press keeps its distance from the centre, 111 - 101 = 10, as the divisor for the
        // drag that follows.
        EXPECT_NEAR(zoom->dragStartB, 10, 1e-4);
        ASSERT_TRUE(event(ZoomWindow_Knob::magnifyCallback, VC::DRAG, 101 + c.endDx, 50, kShift));
        EXPECT_NEAR(knob("zoom_magnification")->get_value(), c.magnification, 1e-4) << c.endDx;
        // Position 5 is the custom item, the one that leaves the magnification alone, so choosing
        // it does not undo the dragged value.
        EXPECT_EQ(knob("zoom_magnification_size")->get_value(), 5);
        EXPECT_FALSE(event(ZoomWindow_Knob::magnifyCallback, VC::RELEASE, 0, 0, kShift));
    }
    EXPECT_FALSE(event(ZoomWindow_Knob::magnifyCallback, VC::PUSH, 111, 50)); // Shift is the magnifier's
}

TEST_F(ZoomWindow, AFailingKnobChangeEndsAResizeOrAMagnifyDragWithAnAlert)
{
    // Must exist before buildTracks(), which creates the node by this class name. Being static, it
    // is registered once even if the test is run repeatedly.
    static const NI::Description failing("T_FailingZoomTracker", buildFailingZoomTracker, "test");
    buildTracks(1, "T_FailingZoomTracker");
    select({0});
    viewer->draw();
    ASSERT_TRUE(grab());
    auto* tracker = dynamic_cast<FailingZoomTracker*>(op);
    ASSERT_TRUE(tracker);
    // Turned on after the window has been built, drawn and grabbed, so that the first failure
    // comes from the drags below.
    tracker->failing = true;
    struct Case {
        const char* what;
        NI::HandleCallback callback;
        unsigned state;
        int pressX, pressY, dragX, dragY;
    };
    const Case cases[] = {
        {"corner", ZoomWindow_Knob::resizeCallback, 0, 201, 100, 231, 110},
        {"magnifier", ZoomWindow_Knob::magnifyCallback, kShift, 111, 50, 131, 50},
    };
    for (const Case& c : cases) {
        alerts.texts.clear();
        ASSERT_TRUE(event(c.callback, VC::PUSH, c.pressX, c.pressY, c.state)) << c.what;
        // The press changes neither of the failing knobs, so the drag starts normally and the
        // error comes with the first motion.
        EXPECT_TRUE(zoom->dragging) << c.what;
        // The event still counts as used: the error is caught in the callback and shown as an
        // alert, and the drag ends there, or each further motion would fail and alert again.
        EXPECT_TRUE(event(c.callback, VC::DRAG, c.dragX, c.dragY, c.state)) << c.what;
        EXPECT_FALSE(zoom->dragging) << c.what;
        // The size mode's own handling may have alerted already.
        ASSERT_FALSE(alerts.texts.empty()) << c.what;
        for (const std::string& text : alerts.texts)
            EXPECT_EQ(text, "no room for the zoom window") << c.what;
        // The drag is over: further motion changes nothing.
        EXPECT_FALSE(event(c.callback, VC::DRAG, c.dragX + 5, c.dragY, c.state)) << c.what;
    }
}

TEST_F(ZoomWindow, TheHoverFollowsTheMouseUntilItLeaves)
{
    buildTracks();
    select({0});
    viewer->draw();
    // A motion without a press: it does not magnify, it just records where the mouse is, with y
    // turned round to count from the bottom.
    event(ZoomWindow_Knob::magnifyCallback, VC::DRAG, 30, 40, kShift);
    EXPECT_EQ(zoom->hoverX, 30);
    EXPECT_EQ(zoom->hoverY, 128 - 40);
    // With Shift held the line pass draws the dashed circle round the centre.
    viewer->context().state_ = kShift;
    viewer->draw();
    const int withCircle = calls("vertex");
    EXPECT_FALSE(event(ZoomWindow_Knob::magnifyCallback, VC::MOUSE_LEFT_VIEWER, 0, 0, kShift));
    // -1 on both axes stands for no mouse in the viewer, which keeps the circle from being drawn
    // at a stale position.
    EXPECT_EQ(zoom->hoverX, -1);
    EXPECT_EQ(zoom->hoverY, -1);
    // Shift is held as in the draw before, so the smaller vertex count can come from the lost
    // hover alone and not from the key.
    viewer->context().state_ = kShift;
    viewer->draw();
    EXPECT_LT(calls("vertex"), withCircle);
}

} // namespace
