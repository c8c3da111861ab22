// Snapping a track onto a marker in the zoom window's image: what the search
// finds for each "snap_to_markers" item, and how the release moves the
// track's centre or its offset point in the stores and the tracks table.
#include "ViewerFixture.h"

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>
#include <Tracker/ZoomWindow.h>

#include <TestSupport/PictureSource.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cfloat>
#include <vector>

namespace {

using namespace ViewerFixture;

// A 256 x 128 white picture with a black dot of radius 3 at (70, 45).
class DotPlate : public TessimTest::PictureSource {
public:
    explicit DotPlate(NI::Node* node) : PictureSource(node) {}
    const char* Class() const override { return "T_DotPlate"; }
    void _validate(bool) override { setPicture(256, 128, NI::Mask_RGB); }
    void _request(int, int, int, int, NI::ChannelSet, int) override {}
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = (i - 70) * (i - 70) + (y - 45) * (y - 45) <= 9 ? 0.f : 1.f;
        }
    }
};
NI::Op* buildDotPlate(NI::Node* n) { return new DotPlate(n); }
const NI::Description dotPlate("T_DotPlate", buildDotPlate, "test");

class SnapToMarker : public TrackerViewer {
protected:
    // One track at (100, 50), offset (3, -2), with a 20 x 20 pattern and a
    // search box 20 pixels wider on each side; its zoom image grabbed.
    void SetUp() override
    {
        TrackerViewer::SetUp();
        std::vector<Row> rows = namedRows(1);
        const double search[4] = {-20, -20, 21, 21};
        std::copy(search, search + 4, rows[0].search);
        build(rows);
        zoom = dynamic_cast<ZoomWindow_Knob*>(graph->find("T")->knob("zoom_window"));
        ASSERT_TRUE(zoom);
        op->trackRecords[0].setOffset(3, -2);
        ASSERT_TRUE(zoom->grabImage(0, op, nullptr, true));
        ASSERT_GE(zoom->image.width, 26);
        ASSERT_GE(zoom->image.height, 26);
    }
    // The image white with, when asked, a black disk of radius 3 at the
    // operator pixel (x, y).
    void paint(bool disk, float x = 0, float y = 0)
    {
        const float cx = x - zoom->grabBox[0], cy = y - zoom->grabBox[1];
        for (int j = 0; j < zoom->image.height; ++j)
            for (int i = 0; i < zoom->image.width; ++i)
                for (int c = 0; c < 3; ++c)
                    zoom->image.at(i, j, c) = disk && (i - cx) * (i - cx) + (j - cy) * (j - cy) <= 9 ? 0 : 255;
    }
    // The input pixel that the zoom image's pixel (x, y) shows, through the
    // track's view centred at (cx, cy) at fov 1; ix within half a turn of x.
    static void shown(NI::Iop* input, double cx, double cy, double x, double y, double& ix, double& iy)
    {
        const Quennel::Research::TrackViewGeometry view(input, cx, cy, 1);
        ASSERT_TRUE(view.toFrame(x, y, ix, iy));
        ix -= 0.5 - 256 * std::round((x - ix + 0.5) / 256);
        iy -= 0.5;
    }
    void snapTo(int mode) { graph->find("T")->knob("snap_to_markers")->set_value(mode); }
    std::vector<double> cells() const
    {
        std::vector<double> v;
        for (int c = 2; c < 8; ++c)
            v.push_back(table->getValue(0, c));
        return v;
    }
    std::vector<double> stores() const
    {
        return {op->positionValues()[0][0], op->positionValues()[1][0], op->offsetValues()[0][0],
                op->offsetValues()[1][0]};
    }

    ZoomWindow_Knob* zoom = nullptr;
};

TEST_F(SnapToMarker, TheItemChoosesTheFinderAndOffClearsTheMarker)
{
    struct Case {
        int mode;
        bool disk, found;
    };
    for (const Case& c : {Case{1, true, true}, Case{0, true, false}, Case{1, true, true}, Case{2, false, false},
                          Case{1, false, false}}) {
        SCOPED_TRACE(testing::Message() << "snap_to_markers " << c.mode << ", disk " << c.disk);
        paint(c.disk, 104, 47);
        snapTo(c.mode);
        EXPECT_EQ(zoom->snapMode, c.mode);
        EXPECT_EQ(zoom->findMarker(), c.found);
        EXPECT_EQ(zoom->hasMarker(), c.found);
        float x = 0, y = 0;
        zoom->markerPosition(x, y);
        if (c.found) {
            EXPECT_NEAR(x, 104, 1e-3);
            EXPECT_NEAR(y, 47, 1e-3);
        } else {
            EXPECT_EQ(x, -FLT_MAX);
            EXPECT_EQ(y, -FLT_MAX);
        }
    }
}

TEST_F(SnapToMarker, ReleaseMovesWhatWasDraggedOntoTheMarker)
{
    struct Case {
        int mode;
        bool disk;
        int dragTarget;
        bool moved;                        // the position, so its longitude and latitude
        std::vector<double> cells, stores; // columns 2 to 5; position and offset stores
        float scale = 1, tx = 0, ty = 0;   // the UI context's proxy mapping at the release
    };
    const Case cases[] = {
        // The centre: the position goes to the marker less the offset.
        {1, true, 0, true, {101, 49, 3, -2}, {101, 49, 3, -2}},
        // The offset point: only the offset changes.
        {1, true, 1, false, {100, 50, 4, -3}, {100, 50, 4, -3}},
        // Snapping off, or nothing to snap to: nothing changes.
        {0, true, 0, false, {100, 50, 3, -2}, {100, 50, 3, -2}},
        {1, false, 0, false, {100, 50, 3, -2}, {100, 50, 3, -2}},
        // At a UI proxy of 0.5 from (3, 4) the table takes the marker at
        // full resolution, (202, 86), less the offset or the position it
        // holds. The stores are not checked: the change report refreshes
        // them from the cells in the operator's own full-size context.
        {1, true, 0, true, {199, 88, 3, -2}, {}, 0.5f, 3, 4},
        {1, true, 1, false, {100, 50, 102, 36}, {}, 0.5f, 3, 4},
    };
    // The marker painted at (104, 47) of the view centred at (103, 48) shows
    // an input pixel a little beside it at this latitude: the snapped
    // columns and stores move by that much.
    double sx = 0, sy = 0;
    shown(dynamic_cast<NI::Iop*>(op->input(0)), 103, 48, 104, 47, sx, sy);
    for (Case c : cases) {
        if (c.mode == 1 && c.disk) {
            const int i = c.dragTarget == 0 ? 0 : 2;
            c.cells[i] += (sx - 104) / c.scale;
            c.cells[i + 1] += (sy - 47) / c.scale;
            if (!c.stores.empty()) {
                c.stores[i] += sx - 104;
                c.stores[i + 1] += sy - 47;
            }
        }
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", disk " << c.disk << ", target " << c.dragTarget
                                        << ", proxy " << c.scale);
        op->trackRecords[0].setPosition(100, 50);
        op->trackRecords[0].setOffset(3, -2);
        double lon = table->getValue(0, 6), lat = table->getValue(0, 7);
        snapTo(c.mode);
        paint(c.disk, 104, 47);
        op->trackRecords[0].offsetDragMode = c.dragTarget;
        NI::OutputContext proxy(1, 1);
        proxy.setProxyScale(c.scale, c.scale);
        proxy.setProxyTranslate(c.tx, c.ty);
        NI::HostServices::setUIContext(proxy);
        op->trackRecords[0].snapToMarker();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        const std::vector<double> got = cells(), store = stores();
        // The marker's input pixel is not a whole one: the longitude and
        // latitude are those of the point the cells hold (checked below).
        if (c.moved)
            pixelToLatLong(op, got[0], got[1], lon, lat);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(got[i], c.cells[i], 1e-3) << "column " << i + 2;
            if (!c.stores.empty()) {
                EXPECT_NEAR(store[i], c.stores[i], 1e-3) << "store " << i;
            }
        }
        EXPECT_NEAR(got[4], lon, 1e-9);
        EXPECT_NEAR(got[5], lat, 1e-9);
    }
}

// A marker the offset puts across the seam: the centre snapped onto it stays
// in [0, width) (256 here), either way across, as tracking keys it.
TEST_F(SnapToMarker, ACentreSnappedAcrossTheSeamStaysInsideTheFrame)
{
    struct Case {
        float x, ox, marker; // the position, the offset and the marker in x
        double snapped;
    };
    for (const Case& c : {Case{1, -3, -4, 255}, Case{255, 3, 261, 2}, Case{2, -3, -1, 2}, Case{1, -300, -297, 3}}) {
        SCOPED_TRACE(testing::Message() << "at " << c.x << ", offset " << c.ox << ", marker " << c.marker);
        op->trackRecords[0].setPosition(c.x, 50);
        op->trackRecords[0].setOffset(c.ox, -2);
        ASSERT_TRUE(zoom->grabImage(0, op, nullptr, true));
        snapTo(1);
        paint(true, c.marker, 47);
        op->trackRecords[0].offsetDragMode = 0;
        op->trackRecords[0].snapToMarker();
        ASSERT_TRUE(zoom->hasMarker());
        // The input pixel the marker shows is a little beside it here.
        double sx = 0, sy = 0;
        shown(dynamic_cast<NI::Iop*>(op->input(0)), c.x + c.ox, 48, c.marker, 47, sx, sy);
        const double snapped = c.snapped + (sx - c.marker), snappedY = 49 + (sy - 47);
        const std::vector<double> got = cells(), store = stores();
        EXPECT_NEAR(got[0], snapped, 1e-3);
        EXPECT_NEAR(got[1], snappedY, 1e-3);
        EXPECT_NEAR(got[2], c.ox, 1e-3);
        EXPECT_NEAR(store[0], snapped, 1e-3);
        double lon = 0, lat = 0;
        pixelToLatLong(op, got[0], got[1], lon, lat);
        EXPECT_NEAR(got[4], lon, 1e-9);
    }
}

// A marker beside an offset point of most of a turn is circled in the image
// where the offset point is drawn, beside the track, not a turn beyond the
// image's edge; an offset within half a turn is circled as found.
TEST_F(SnapToMarker, AMarkerAcrossTheSeamIsCircledBesideTheTrack)
{
    graph->find("T")->knob("zoom_window_behaviour")->set_value(0);
    table->selectRows({0});
    op->updateSelection(100000, false);
    NI::Op::setAmbrelBusy(true);
    const std::shared_ptr<void> idle(nullptr, [](void*) { NI::Op::setAmbrelBusy(false); });
    struct Case {
        float offset, marker, circled;
    };
    for (const Case& c : {Case{250, 351, 95}, Case{-250, -149, 107}, Case{3, 104, 104}}) {
        SCOPED_TRACE(c.offset);
        op->trackRecords[0].setOffset(c.offset, -2);
        ASSERT_TRUE(zoom->grabImage(0, op, nullptr, true));
        snapTo(1);
        paint(true, c.marker, 47);
        ASSERT_TRUE(zoom->findMarker());
        viewer->draw();
        // The green loops of 21 vertices (20 segments, the first repeated
        // last): the window's, then the image's. The image's is centred
        // on the marker as the offset point is shown.
        std::vector<double> centres;
        bool green = false, open = false;
        double sum = 0;
        int n = 0;
        for (const NI::DrawCall& d : viewer->drawCalls()) {
            if (d.name.rfind("glColor", 0) == 0) {
                green = d.values == std::vector<float>{0, 1, 0, 1};
            } else if (d.name == "glBegin") {
                open = green;
                sum = 0;
                n = 0;
            } else if (d.name == "glEnd") {
                if (open && n == 21)
                    centres.push_back((sum - 5) / 21); // the cosines add to 1
                open = false;
            } else if (d.name == "vertex" && open) {
                sum += d.values[0];
                ++n;
            }
        }
        ASSERT_EQ(centres.size(), 2u);
        // On the input pixel the marker shows, a little beside it here.
        double sx = 0, sy = 0;
        shown(dynamic_cast<NI::Iop*>(op->input(0)), 100 + c.offset, 48, c.marker, 47, sx, sy);
        EXPECT_NEAR(centres[1], c.circled + (sx - c.marker), 1e-3);
    }
}

TEST_F(SnapToMarker, TheFoundMarkerIsCircledInTheViewerUntilSnappingIsOff)
{
    graph->find("T")->knob("zoom_window_behaviour")->set_value(0);
    table->selectRows({0});
    op->updateSelection(100000, false);
    snapTo(1);
    paint(true, 104, 47);
    ASSERT_TRUE(zoom->findMarker());
    // While the host is busy the drawing grabs (and searches) nothing anew.
    NI::Op::setAmbrelBusy(true);
    const std::shared_ptr<void> idle(nullptr, [](void*) { NI::Op::setAmbrelBusy(false); });
    const auto greenLoops = [&] {
        viewer->draw();
        const auto& calls = viewer->drawCalls();
        return std::count_if(calls.begin(), calls.end(), [](const NI::DrawCall& d) {
            return d.name == "glColor4f" && d.values == std::vector<float>{0, 1, 0, 1};
        });
    };
    // In the image and in the window.
    EXPECT_EQ(greenLoops(), 2);
    snapTo(0);
    EXPECT_FALSE(zoom->findMarker());
    EXPECT_EQ(greenLoops(), 0);
}

class SnapOnPlacement : public TrackerViewer {
protected:
    SnapOnPlacement() { showZoomWindow = true; }
};

TEST_F(SnapOnPlacement, ACtrlAltPlacementSnapsOntoTheDotWhenSnappingIsOn)
{
    struct Case {
        int mode;
        float x, y, tolerance; // where the new track ends
    };
    // The dot seen through the track's view lands within a pixel.
    for (const Case& c : {Case{0, 68, 43, 1e-3f}, Case{1, 70, 45, 1.f}}) {
        SCOPED_TRACE(testing::Message() << "snap_to_markers " << c.mode);
        build(namedRows(1), true, "T_SpyTracker", "T_DotPlate");
        graph->find("T")->knob("snap_to_markers")->set_value(c.mode);
        viewer->push(60, 40, VC::LEFT_BUTTON, kCtrlAlt);
        viewer->drag(64, 42, kCtrlAlt);
        // A redraw during the drag grabs the zoom image of the new track.
        viewer->draw();
        viewer->drag(68, 43, kCtrlAlt);
        viewer->release(68, 43, kCtrlAlt);
        ASSERT_EQ(table->rowCount(), 2);
        EXPECT_NEAR(table->getValue(1, kColTrackX), c.x, c.tolerance);
        EXPECT_NEAR(table->getValue(1, kColTrackY), c.y, c.tolerance);
        EXPECT_TRUE(alerts.texts.empty());
    }
}

// A 512 x 256 white lat-long picture with a black dot of 2.5 pixels' angle
// on the sphere (round in any view of it), centred on the input pixel
// (sphereDot[0], sphereDot[1]); edge pixels are covered in part.
double sphereDot[2] = {0, 0};
constexpr int kSphereWidth = 512, kSphereHeight = 256;

// The direction of input position (i, j) of that picture, in its pixel
// indices: longitude i s and latitude (j + 0.5) pi / height - pi / 2 with
// s = 2 pi / width.
void sphereDirection(double i, double j, double d[3])
{
    const double lon = i * 2 * M_PI / kSphereWidth, lat = (j + 0.5) * M_PI / kSphereHeight - M_PI / 2;
    d[0] = std::sin(lon) * std::cos(lat);
    d[1] = std::sin(lat);
    d[2] = std::cos(lon) * std::cos(lat);
}

// The angle between two input positions, in input pixels of the equator.
double sphereDistance(double x0, double y0, double x1, double y1)
{
    double a[3], b[3];
    sphereDirection(x0, y0, a);
    sphereDirection(x1, y1, b);
    const double c = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return std::acos(std::max(-1.0, std::min(1.0, c))) * kSphereWidth / (2 * M_PI);
}

class SphereDotPlate : public TessimTest::PictureSource {
public:
    explicit SphereDotPlate(NI::Node* node) : PictureSource(node) {}
    const char* Class() const override { return "T_SphereDotPlate"; }
    void _validate(bool) override { setPicture(kSphereWidth, kSphereHeight, NI::Mask_RGB); }
    void _request(int, int, int, int, NI::ChannelSet, int) override {}
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        std::vector<float> value(r - x);
        for (int i = x; i < r; ++i) {
            int covered = 0;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b)
                    covered += sphereDistance(i + (a - 1.5) / 4, y + (b - 1.5) / 4, sphereDot[0], sphereDot[1]) <= 2.5;
            value[i - x] = 1.f - covered / 16.f;
        }
        for (NI::Channel c : channels)
            std::copy(value.begin(), value.end(), row.writable(c) + x);
    }
};
NI::Op* buildSphereDotPlate(NI::Node* n) { return new SphereDotPlate(n); }
const NI::Description sphereDotPlate("T_SphereDotPlate", buildSphereDotPlate, "test");

class SnapOnTheSphere : public TrackerViewer {};

// The zoom image is read through the track's view, so the marker the finder
// places in it must be taken back through that view: away from the equator
// or at another fov its pixels are not the input's. The centre snapped onto
// the dot lies on the dot's input pixel, across the seam too.
TEST_F(SnapOnTheSphere, TheCentreSnapsOntoTheDotAtAnyLatitudeAndFov)
{
    struct Case {
        double x, y, fov;  // the track (latitude (y + 0.5) 180 / 256 - 90)
        double dotX, dotY; // the dot's input pixel
    };
    const Case cases[] = {
        {256, 128, 1, 260, 125},   // the equator
        {200, 128, 0.5, 210, 133}, // a wider view
        {200, 128, 2, 203, 129.5}, // a narrower one
        {100, 223, 1, 110, 226},   // 67.1 degrees north
        {300, 43, 1, 292, 41},     // 59.4 degrees south
        {400, 228, 1, 388, 226},   // 70.7 degrees north
        {60, 31, 2, 63, 30},       // 67.9 degrees south, narrower
        {80, 220, 0.5, 97, 224},   // 65.0 degrees north, wider
        {510, 128, 1, 2, 126},     // across the seam
        {1, 220, 1, 508, 222},     // across it near the pole
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "track " << c.x << ", " << c.y << " at fov " << c.fov << ", dot " << c.dotX
                                        << ", " << c.dotY);
        sphereDot[0] = c.dotX;
        sphereDot[1] = c.dotY;
        std::vector<Row> rows = namedRows(1);
        rows[0].x = c.x;
        rows[0].y = c.y;
        const double search[4] = {-20, -20, 21, 21};
        std::copy(search, search + 4, rows[0].search);
        build(rows, true, "T_SpyTracker", "T_SphereDotPlate");
        ASSERT_TRUE(table->setValueNow(0, kColFov, c.fov));
        auto* zoom = dynamic_cast<ZoomWindow_Knob*>(graph->find("T")->knob("zoom_window"));
        ASSERT_TRUE(zoom);
        graph->find("T")->knob("snap_to_markers")->set_value(1);
        ASSERT_TRUE(zoom->grabImage(0, op, nullptr, true));
        op->trackRecords[0].offsetDragMode = 0;
        op->trackRecords[0].snapToMarker();
        ASSERT_TRUE(zoom->hasMarker());
        const double x = table->getValue(0, kColTrackX), y = table->getValue(0, kColTrackY);
        EXPECT_GE(x, 0);
        EXPECT_LT(x, kSphereWidth);
        // Seen through the track's view the snapped point is the marker the
        // finder placed there...
        const Quennel::Research::TrackViewGeometry view(dynamic_cast<NI::Iop*>(op->input(0)), c.x, c.y, c.fov);
        double vx = 0, vy = 0;
        ASSERT_TRUE(view.toView(x + 0.5, y + 0.5, vx, vy));
        float mx = 0, my = 0;
        zoom->markerPosition(mx, my);
        EXPECT_NEAR(vx, mx, 0.01);
        EXPECT_NEAR(vy, my, 0.01);
        // ... and on the sphere it lies on the dot (the finder's own error
        // is up to a half pixel of the view here).
        EXPECT_LE(sphereDistance(x, y, c.dotX, c.dotY), 0.5);
    }
}

} // namespace
