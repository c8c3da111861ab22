// Tracks on the whole sphere: a lat-long plate of a smooth texture on the
// sphere, turned frame by frame by a known pan, tilt and roll with a wobble,
// tracked through the buttons. Every keyed position is checked against where
// the turn takes the track's point, across the wrap seam, near both poles,
// on the top and bottom rows and with views of other fields of view.
#include "TrackerGraph.h"

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Undo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace TrackerGraph;
using Quennel::Research::TrackState;

using Vec = std::array<double, 3>;
using Mat = std::array<Vec, 3>;

constexpr double kPi = 3.14159265358979323846;
constexpr int kWidth = 512, kHeight = 256;

Mat product(const Mat& a, const Mat& b)
{
    Mat m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                m[i][j] += a[i][k] * b[k][j];
    return m;
}
Vec times(const Mat& m, const Vec& v)
{
    return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
            m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}
Vec timesTransposed(const Mat& m, const Vec& v)
{
    return {m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2], m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
            m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2]};
}
Mat rotX(double a)
{
    const double c = std::cos(a), s = std::sin(a);
    return Mat{Vec{1, 0, 0}, Vec{0, c, -s}, Vec{0, s, c}};
}
Mat rotY(double a)
{
    const double c = std::cos(a), s = std::sin(a);
    return Mat{Vec{c, 0, s}, Vec{0, 1, 0}, Vec{-s, 0, c}};
}
Mat rotZ(double a)
{
    const double c = std::cos(a), s = std::sin(a);
    return Mat{Vec{c, -s, 0}, Vec{s, c, 0}, Vec{0, 0, 1}};
}

// Lat-long positions (pixel corners at integers, rows from the bottom) and
// directions: longitude x * 2 pi / W, latitude y * pi / H - pi / 2.
Vec directionOf(double x, double y)
{
    const double lon = x * 2 * kPi / kWidth, lat = y * kPi / kHeight - kPi / 2;
    return {std::sin(lon) * std::cos(lat), std::sin(lat), std::cos(lon) * std::cos(lat)};
}
// Angle between two directions, in pixels of the equator.
double arcPixels(const Vec& a, const Vec& b)
{
    const Vec c = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double sine = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    const double cosine = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    return std::atan2(sine, cosine) * kWidth / (2 * kPi);
}

// The turn of frame f: a pan that swings back and forth (so tracks cross the
// seam both ways, repeatedly), a tilt and a roll with a wobble.
Mat turnAt(double f)
{
    const double t = f - 1;
    const double pan = 16.0 * std::sin(2 * kPi * t / 11.0);
    const double tilt = 2.5 * std::sin(2 * kPi * t / 11.0);
    const double roll = 0.7 * t + 0.4 * std::sin(2 * kPi * t / 3.0);
    const double k = kPi / 180;
    return product(product(rotZ(roll * k), rotX(-tilt * k)), rotY(pan * k));
}

// The turn of frame f, or a steady pan of panPerFrame degrees a frame.
Mat motionAt(double f, double panPerFrame)
{
    return panPerFrame != 0 ? rotY(panPerFrame * (f - 1) * kPi / 180) : turnAt(f);
}

// A smooth texture on the sphere: plane waves in 3-D of varied directions
// and lengths, seen on the unit sphere.
double texture(const Vec& d)
{
    static const std::vector<std::array<double, 5>> waves = [] {
        std::vector<std::array<double, 5>> w;
        unsigned h = 12345u;
        const auto next = [&h] {
            h = h * 1103515245u + 12345u;
            return double((h >> 8) & 0xffff) / 65535.0;
        };
        for (int i = 0; i < 18; ++i) {
            const double z = 2 * next() - 1, a = 2 * kPi * next(), r = std::sqrt(1 - z * z);
            const double k = 22 + 30 * next();
            w.push_back({k * r * std::cos(a), k * r * std::sin(a), k * z, 2 * kPi * next(), 0.03 + 0.03 * next()});
        }
        return w;
    }();
    double v = 0.5;
    for (const auto& w : waves)
        v += w[4] * std::sin(w[0] * d[0] + w[1] * d[1] + w[2] * d[2] + w[3]);
    return v;
}

// The texture turned by turnAt(frame): the point of direction s at frame 1
// (turnAt(1) is the identity) shows at turnAt(f) s.
class SphereOp : public NI::Iop {
public:
    explicit SphereOp(NI::Node* node) : NI::Iop(node)
    {
        format_.format = format_.fullSizeFormat =
            const_cast<NI::Format*>(NI::Format::add(NI::Format(kWidth, kHeight, 1.0)));
    }
    const char* Class() const override { return "T_Sphere"; }
    const char* node_help() const override { return "a turning sphere"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Int_knob(f, &last_, "last", "last");
        NI::Double_knob(f, &pan_, "steady_pan", "steady_pan");
        NI::Format_knob(f, &format_, "format", "format");
    }
    void _validate(bool) override
    {
        info_ = NI::IopInfo();
        info_.format(*format_.format);
        info_.full_size_format(*format_.fullSizeFormat);
        info_.set(0, 0, kWidth, kHeight);
        info_.channels(NI::Mask_RGB);
        info_.first_frame(1);
        info_.last_frame(last_);
    }
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        const Mat m = motionAt(outputContext().frame(), pan_);
        std::vector<float> values(static_cast<std::size_t>(r - x));
        for (int i = x; i < r; ++i)
            values[i - x] = static_cast<float>(texture(timesTransposed(m, directionOf(i + 0.5, y + 0.5))));
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = values[i - x];
        }
    }

private:
    int last_ = 12;
    double pan_ = 0;
    NI::FormatPair format_;
};
NI::Op* buildSphere(NI::Node* n) { return new SphereOp(n); }
const NI::Description sphereDescription("T_Sphere", buildSphere, "test");

const int kColX = 2, kColY = 3, kColOffsetX = 4, kColOffsetY = 5, kColFov = 8, kColError = 12;

struct Case {
    const char* what;
    double x, y;
    double fov = 1;
    int half = 10;   // pattern half size
    int margin = 16; // search margins
};

// A track point and its offset to the pattern, the point the turn carries.
struct Offset {
    const char* what;
    double x, y;   // the point at frame 1
    double dx, dy; // the offset from the point to the pattern
};

// Diagnostics as the host's console would print them.
class Diagnostics : public NI::HostServices {
public:
    void diagnostic(const std::string& text) override
    {
        this->text += text;
        // A Ctrl-C that comes just as a stopped track is reported.
        if (abortOnWarning && text.find(" stopped at frame ") != std::string::npos)
            NI::Op::abortAll(true);
    }
    int message(const NI::Op&, char type, const std::string& text) override
    {
        alerts += std::string(1, type) + " " + text + "\n";
        return 1;
    }
    std::string text, alerts;
    bool abortOnWarning = false;
};

class TrackSphere : public testing::Test {
protected:
    void SetUp() override
    {
        NI::Undo::clear();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        NI::setHostServices(&diagnostics);
    }
    void TearDown() override
    {
        NI::Op::abortAll(false);
        graph.reset();
        NI::setHostServices(nullptr);
        NI::Undo::clear();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
    }
    // plateFormat: the plate's format, when not that of its picture (kWidth x kHeight).
    void build(const std::vector<Case>& cases, std::vector<std::pair<std::string, std::string>> knobs = {},
               double steadyPan = 0, const std::string& plateFormat = "")
    {
        registerTracker();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        Ambrel::Script script;
        script.path = "sphere.json";
        script.nodes.push_back(
            {"T_Sphere", "Plate", {}, {{"last", std::to_string(kLast)}, {"steady_pan", std::to_string(steadyPan)}}});
        if (!plateFormat.empty())
            script.nodes.back().knobs.emplace_back("format", plateFormat);
        std::vector<Row> rows;
        for (const Case& c : cases) {
            Row r;
            r.name = c.what;
            r.x = c.x;
            r.y = c.y;
            r.pattern[0] = r.pattern[1] = -c.half;
            r.pattern[2] = r.pattern[3] = c.half;
            r.search[0] = r.search[1] = -c.margin;
            r.search[2] = r.search[3] = c.margin;
            rows.push_back(r);
        }
        knobs.insert(knobs.begin(), {"tracks", tableText(rows)});
        script.nodes.push_back({"S_Tracker1_0", "T", {"Plate"}, knobs});
        graph = Ambrel::Graph::fromScript(script);
        ASSERT_TRUE(graph);
        table = tracksOf(*graph);
        op = uiTracker(*graph);
        ASSERT_TRUE(table && op);
        for (std::size_t i = 0; i < cases.size(); ++i)
            table->setValue(static_cast<int>(i), kColFov, static_cast<float>(cases[i].fov));
        diagnostics.text.clear();
        diagnostics.alerts.clear();
    }
    void select(std::size_t n)
    {
        std::vector<int> rows;
        for (std::size_t i = 0; i < n; ++i)
            rows.push_back(static_cast<int>(i));
        table->clearSelection();
        table->selectRows(rows);
        op->updateSelection(100000, false);
    }
    // The frame the panel and the node look at.
    void atFrame(double f)
    {
        NI::HostServices::setUIContext(NI::OutputContext(f, 1));
        op->setOutputContext(NI::OutputContext(f, 1));
    }
    bool press(const char* name)
    {
        NI::Knob* k = graph->find("T")->knob(name);
        return k && k->execute();
    }
    // The first track keyed at frame 1, tracked to the end and keyed there.
    void keyBothEnds()
    {
        select(1);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        atFrame(kLast);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_EQ(op->trackRecords[0].keyFrames.keyFrameCount(), 2);
    }
    // The first track, keyed at frame 1 and tracked on, keyed at the end
    // too and tracked between the keys from the first, stopping nowhere
    // unless it may.
    void keyTheEndAndKeyTrack(bool mayStop = false)
    {
        atFrame(kLast);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_EQ(op->trackRecords[0].keyFrames.keyFrameCount(), 2);
        atFrame(1);
        diagnostics.text.clear();
        const bool pressed = press("key_track_all");
        if (mayStop)
            return;
        ASSERT_TRUE(pressed) << diagnostics.alerts;
        EXPECT_EQ(diagnostics.text.find("stopped"), std::string::npos) << diagnostics.text;
    }
    // The first track at (x, y) on frame 1 and at the direction d on the
    // last frame, where the motion takes the point, whatever a frame-by-frame
    // run would find.
    void placeFirstAndLast(double x1, double y1, const Vec& d)
    {
        double x = std::atan2(d[0], d[2]) * kWidth / (2 * kPi);
        x -= std::floor(x / kWidth) * kWidth;
        const double y = (std::asin(std::max(-1.0, std::min(1.0, d[1]))) + kPi / 2) * kHeight / kPi;
        table->setValueAt(0, kColX, x1, 1);
        table->setValueAt(0, kColY, y1, 1);
        table->setValueAt(0, kColX, x, kLast);
        table->setValueAt(0, kColY, y, kLast);
    }
    bool keyedAt(int r, int f) const
    {
        const int key = table->keyIndex(r, kColX, f);
        return key >= 0 && table->keyTime(r, kColX, key) == f;
    }
    // One step of t whose fill number `polls` of buffer is cancelled: true
    // when the step threw, else found holds what it gave.
    static bool cancelledStep(TrackState& t, NI::Op& buffer, int polls, int& found)
    {
        buffer.abortAfter(polls);
        buffer.cancel();
        bool threw = false;
        try {
            found = t.trackFrame();
        } catch (...) {
            threw = true;
        }
        buffer.clearInterrupts();
        return threw;
    }
    // Where the turn takes the track's start point at frame f.
    static Vec truthAt(const Case& c, int f) { return times(turnAt(f), directionOf(c.x, c.y)); }

    // One track at o's point with o's offset; the case of its pattern.
    Case buildWithOffset(const Offset& o)
    {
        build({{o.what, o.x, o.y, 1, 10, 28}});
        table->setValue(0, kColOffsetX, o.dx);
        table->setValue(0, kColOffsetY, o.dy);
        return {o.what, o.x + o.dx, o.y + o.dy};
    }
    // Every frame from..to keys the point in [0, width), its pattern (the
    // point plus o's offset) where the turn takes it.
    void expectPatternFollowed(const Offset& o, const Case& pattern, int from, int to)
    {
        for (int f = from; f <= to; ++f) {
            const double u = table->getValueAt(0, kColX, f), v = table->getValueAt(0, kColY, f);
            EXPECT_TRUE(u >= 0 && u < kWidth) << "frame " << f << " x " << u;
            EXPECT_LT(arcPixels(directionOf(u + o.dx, v + o.dy), truthAt(pattern, f)), 0.5) << "frame " << f;
        }
    }

    // Every keyed frame within 0.5 pixels (on the sphere, in pixels of the
    // equator) of the turn, at positions in [0, width); frames keyed in a
    // row from the first; a track that stops says so once.
    void expectFollowedOrWarned(const std::vector<Case>& cases)
    {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const int r = static_cast<int>(i);
            int last = 0;
            while (last < kLast && keyedAt(r, last + 1))
                ++last;
            EXPECT_EQ(table->keyCount(r, kColX), last);
            for (int f = 1; f <= last; ++f) {
                const double x = table->getValueAt(r, kColX, f), y = table->getValueAt(r, kColY, f);
                EXPECT_GE(x, 0) << f;
                EXPECT_LT(x, kWidth) << f;
                EXPECT_LT(arcPixels(directionOf(x, y), truthAt(cases[i], f)), 0.5) << "frame " << f;
                EXPECT_LE(table->getValueAt(r, kColError, f), op->max_error) << f;
            }
            const std::string warning = "T: track \"" + std::string(cases[i].what) + "\" (row " + std::to_string(r) +
                                        ") stopped at frame " + std::to_string(last + 1) + ": ";
            EXPECT_EQ(diagnostics.text.find(warning) != std::string::npos, last < kLast) << diagnostics.text;
        }
    }

    static constexpr int kLast = 12;
    Diagnostics diagnostics;
    std::unique_ptr<Ambrel::Graph> graph;
    NI::KnobTable* table = nullptr;
    Tracker4Iop* op = nullptr;
};

// Across the seam both ways (the pan swings back and forth), within 25
// degrees of each pole, on the top and bottom rows, with fov 0.5, 1 and 2.
const std::vector<Case> kSphereCases = {
    {"seam at 0", 0, 120},
    {"seam at width - 1", kWidth - 1, 136},
    {"seam at width - 20", kWidth - 20, 128},
    {"on the seam", kWidth - 0.25, 110},
    {"south 70", 300, 28.4},
    {"south 80", 100, 14.2},
    {"north 70", 350, 227.6},
    {"north 78", 60, 238.9},
    {"bottom row", 150, 3},
    {"top row", 400, 253},
    {"fov 0.5", 250, 140, 0.5},
    {"fov 0.5 seam", 3, 100, 0.5},
    {"fov 0.5 north 75", 100, 235, 0.5, 10, 12},
    {"fov 2", 260, 120, 2, 10, 28},
    {"fov 2 seam", kWidth - 2, 20, 2, 10, 28},
    {"fov 2 south 72", 40, 25, 2, 10, 28},
};

TEST_F(TrackSphere, TracksFollowTheTurnOnTheWholeSphereInEveryWarp)
{
    // The warps that turn with the pattern ("t" and "st" cannot follow the
    // roll of this turn anywhere on the sphere), with the reference grabbed on the
    // first frame only, every frame, or as a script leaves it (renewed when
    // the error rises above grab_error_above). A view of fov 0.5 holds half
    // the footage's pixels: renewed every frame its reference drifts by
    // about 0.05 pixels a frame, so it is held to 0.5 pixels with the first
    // frame's reference only.
    struct Setting {
        const char* warp;
        const char* grab; // grab_behaviour; empty: not set
    };
    for (const Setting& s : {Setting{"1", "0"}, Setting{"3", "0"}, Setting{"4", "0"}, Setting{"1", "1"},
                             Setting{"1", ""}, Setting{"3", ""}}) {
        SCOPED_TRACE(std::string("warp ") + s.warp + " grab_behaviour " + s.grab);
        std::vector<std::pair<std::string, std::string>> knobs = {{"warp", s.warp}};
        if (*s.grab)
            knobs.emplace_back("grab_behaviour", s.grab);
        std::vector<Case> cases;
        for (const Case& c : kSphereCases)
            if (c.fov >= 1 || std::string(s.grab) == "0")
                cases.push_back(c);
        build(cases, knobs);
        if (*s.grab)
            op->knob_changed(graph->find("T")->knob("grab_behaviour"));
        select(cases.size());
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        expectFollowedOrWarned(cases);
    }
}

// A spot that moves beyond its search box in one frame (the box is in the
// view's pixels: at fov 2 it reaches half as far in the footage) stops with a
// reason that says what to change.
TEST_F(TrackSphere, ASpotBeyondItsSearchBoxStopsSayingSo)
{
    const std::vector<Case> cases = {{"small box", 260, 120, 1, 10, 1}, {"small box fov 2", 300, 130, 2, 10, 1}};
    build(cases);
    select(cases.size());
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::string line =
            "T: track \"" + std::string(cases[i].what) + "\" (row " + std::to_string(i) + ") stopped at frame 2: ";
        const std::size_t at = diagnostics.text.find(line);
        ASSERT_NE(at, std::string::npos) << diagnostics.text;
        EXPECT_EQ(
            diagnostics.text.substr(at + line.size(), diagnostics.text.find('\n', at) - at - line.size()),
            "its match failed: nothing within its search box matched (wider search margins reach a spot that moves "
            "further in a frame)")
            << diagnostics.text;
    }
}

// A reference renewed every frame carries each frame's small misfit into
// the next: a pattern matched away from its view's centre, where the view
// stretches it, must not make a track drift. Tracked for the whole turn
// with fovs 0.5, 1 and 2, every keyed position stays within 0.15 pixels of
// the turn (matched only in the view centred on the previous position, the
// fov 0.5 track ends 0.6 pixels off).
TEST_F(TrackSphere, ARenewedReferenceDoesNotDrift)
{
    const std::vector<Case> cases = {{"fov 0.5", 250, 140, 0.5},
                                     {"fov 0.5 south", 120, 90, 0.5},
                                     {"fov 1", 300, 128, 1},
                                     {"fov 1 north", 420, 170, 1},
                                     {"fov 2", 60, 120, 2, 10, 28},
                                     {"fov 2 south", 180, 80, 2, 10, 28},
                                     // a pattern of three levels, its search margins narrower than it
                                     {"big pattern", 200, 128, 1, 32, 22}};
    build(cases, {{"warp", "1"}, {"grab_behaviour", "1"}});
    op->knob_changed(graph->find("T")->knob("grab_behaviour"));
    ASSERT_EQ(op->grab_interval, 1);
    select(cases.size());
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const int r = static_cast<int>(i);
        ASSERT_EQ(table->keyCount(r, kColX), kLast) << diagnostics.text;
        double worst = 0;
        for (int f = 1; f <= kLast; ++f)
            worst =
                std::max(worst, arcPixels(directionOf(table->getValueAt(r, kColX, f), table->getValueAt(r, kColY, f)),
                                          truthAt(cases[i], f)));
        EXPECT_LT(worst, 0.15);
    }
}

// A step cancelled while it reads the frame a second time (the narrow area
// of a match made again where the track was found) leaves the track where
// it was with a warp in the view centred there, also when the track was
// found across the seam: the frame run again keys where the turn takes it.
TEST_F(TrackSphere, AStepCancelledInItsSecondReadAtTheSeamLeavesATrackThatGoesOn)
{
    for (const auto& grab : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"grab_behaviour", "0"}, {"grab_error_above", "1e9"}}}) {
        for (const Case& c : {Case{"seam at 0", 0, 120}, Case{"on the seam", kWidth - 0.25, 110}}) {
            SCOPED_TRACE(std::string(c.what) + (grab.empty() ? ", renewed" : ", kept"));
            build({c}, grab);
            select(1);
            TrackState& t = op->trackRecords[0];
            ASSERT_TRUE(t.setupWarpModel());
            int cancelled = 0, crossed = 0;
            double before = c.x;
            for (int f = 2; f <= kLast; ++f) {
                atFrame(f);
                const double x = t.trackRef.at(0), y = t.trackRef.at(1);
                // The search image's first fill passes, its second throws.
                int found = 0;
                if (cancelledStep(t, t.searchImage, 2, found)) {
                    ++cancelled;
                    // (as the table's cells hold it)
                    EXPECT_NEAR(t.trackRef.at(0), x, 1e-4) << f;
                    EXPECT_NEAR(t.trackRef.at(1), y, 1e-4) << f;
                    found = t.trackFrame();
                }
                ASSERT_EQ(found, 1) << "frame " << f << ": " << t.lostReason;
                const double u = t.trackRef.at(0), v = t.trackRef.at(1);
                EXPECT_LT(arcPixels(directionOf(u, v), truthAt(c, f)), 0.5) << "frame " << f;
                crossed += std::fabs(u - before) > kWidth / 2;
                before = u;
                t.writeToTable(f);
            }
            EXPECT_GE(cancelled, 1);
            EXPECT_GE(crossed, 1);
        }
    }
}

// A step cancelled in a read after its first match (the narrow read of a
// match made again, the preview, the next reference) leaves the track as it
// was before the step: position, error, warp, the matcher's start and its
// scale; where the step had committed the pattern grabbed after the previous
// frame, the warp is that reference's start there. Run again, the frame
// follows the turn.
TEST_F(TrackSphere, AStepCancelledAfterItsFirstMatchLeavesTheTrackAsBeforeTheStep)
{
    enum Buffer { kSearch, kPreview, kReference };
    struct Cut {
        const char* what;
        Buffer buffer;
        int polls; // the buffer's fill that throws
    };
    struct Setting {
        const char* what;
        std::vector<std::pair<std::string, std::string>> knobs;
    };
    const auto same = [](const NI::MatchVector& a, const NI::MatchVector& b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return false;
        return true;
    };
    for (const Setting& s :
         {Setting{"kept", {{"grab_behaviour", "0"}, {"grab_error_above", "1e9"}}}, Setting{"renewed", {}}}) {
        for (const Cut& cut : {Cut{"second search read", kSearch, 2}, Cut{"preview", kPreview, 1},
                               Cut{"next reference", kReference, 1}}) {
            for (const Case& c : {Case{"seam at 0", 0, 120}, Case{"fov 2 south 72", 40, 25, 2, 10, 28}}) {
                SCOPED_TRACE(std::string(s.what) + ", " + cut.what + ", " + c.what);
                build({c}, s.knobs);
                select(1);
                TrackState& t = op->trackRecords[0];
                ASSERT_TRUE(t.setupWarpModel());
                NI::Op& buffer = cut.buffer == kSearch    ? static_cast<NI::Op&>(t.searchImage)
                                 : cut.buffer == kPreview ? static_cast<NI::Op&>(t.searchPreview)
                                                          : static_cast<NI::Op&>(t.patternImage);
                int cancelled = 0;
                for (int f = 2; f <= kLast; ++f) {
                    atFrame(f);
                    const double x = t.trackRef.at(0), y = t.trackRef.at(1), error = t.errorRef.at(0);
                    const NI::MatchVector params = t.match.params, initial = t.match.initialParams;
                    const float scale = t.matchScale;
                    // The start a commit gives: the pending pattern where it was grabbed.
                    NI::MatchVector committed(params.size(), 0.0);
                    committed[0] = t.pendingTx;
                    committed[1] = t.pendingTy;
                    const bool pending = t.pendingValid;
                    int found = 0;
                    if (cancelledStep(t, buffer, cut.polls, found)) {
                        ++cancelled;
                        EXPECT_NEAR(t.trackRef.at(0), x, 1e-4) << f;
                        EXPECT_NEAR(t.trackRef.at(1), y, 1e-4) << f;
                        EXPECT_EQ(t.errorRef.at(0), error) << f;
                        const bool before = same(t.match.params, params) && same(t.match.initialParams, initial) &&
                                            t.matchScale == scale;
                        const bool atCommit = pending && same(t.match.params, committed) &&
                                              same(t.match.initialParams, NI::MatchVector(params.size(), 0.0)) &&
                                              t.matchScale == 1.f;
                        EXPECT_TRUE(before || atCommit) << "frame " << f;
                        found = t.trackFrame();
                    }
                    ASSERT_EQ(found, 1) << "frame " << f << ": " << t.lostReason;
                    EXPECT_LT(arcPixels(directionOf(t.trackRef.at(0), t.trackRef.at(1)), truthAt(c, f)), 0.5)
                        << "frame " << f;
                    t.writeToTable(f);
                }
                EXPECT_GE(cancelled, 1);
            }
        }
    }
}

// A run of two seam tracks interrupted after some poll: at a frame's start,
// between the two tracks' finished steps or after both. Every track whose
// step finished the frame is keyed there, and the run started again where
// the host went back to follows the turn across the seam (a track left
// unkeyed held its warp at the new frame while its cells held the frame
// before).
TEST_F(TrackSphere, ARunInterruptedBetweenFinishedStepsKeysEveryTrackThatFinished)
{
    const std::vector<Case> cases = {{"seam at 0", 0, 120}, {"seam at width - 1", kWidth - 1, 136}};
    // The run polls once at each frame's start and after each track it keys.
    for (int polls : {1, 2, 3, 5, 6, 8}) {
        SCOPED_TRACE("interrupted at poll " + std::to_string(polls));
        build(cases);
        select(cases.size());
        op->abortAfter(polls);
        press("track_to_end");
        op->clearInterrupts();
        const int keyed = table->keyCount(0, kColX);
        ASSERT_GE(keyed, 1);
        ASSERT_LT(keyed, kLast);
        EXPECT_EQ(table->keyCount(1, kColX), keyed);
        EXPECT_TRUE(keyedAt(0, keyed) && keyedAt(1, keyed));
        const double back = op->uiContext().frame();
        EXPECT_EQ(back, keyed);
        atFrame(back);
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        expectFollowedOrWarned(cases);
        EXPECT_EQ(table->keyCount(0, kColX), kLast);
    }
}

// A cancel that cuts one track's step short while another track finished
// the frame across the seam: the finished one is keyed there, the other is
// left at the frame before, where the host goes back. Run again from there,
// the finished track's step starts from its key of the frame after, across
// the seam from the warp it holds: it is followed as before, not searched
// for a frame's width away.
TEST_F(TrackSphere, ARunCutShortInOneTrackGoesOnFromTheFrameBeforeAcrossTheSeam)
{
    const std::vector<Case> cases = {{"seam at width - 1", kWidth - 1, 136}, {"seam at 0", 0, 120}};
    build(cases);
    select(cases.size());
    // The second track's first read throws; the run counts it as cancelled
    // at its third poll (the frame's start, the first track keyed, the throw).
    NI::Op& read = op->trackRecords[1].searchImage;
    read.abortAfter(1);
    read.cancel();
    op->abortAfter(3);
    press("track_to_end");
    op->clearInterrupts();
    read.clearInterrupts();
    ASSERT_EQ(table->keyCount(0, kColX), 2);
    ASSERT_EQ(table->keyCount(1, kColX), 1);
    // Keyed across the seam at frame 2.
    ASSERT_LT(table->getValueAt(0, kColX, 2), kWidth / 2);
    const double back = op->uiContext().frame();
    ASSERT_EQ(back, 1);
    atFrame(back);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    expectFollowedOrWarned(cases);
    EXPECT_EQ(table->keyCount(0, kColX), kLast) << diagnostics.text;
    EXPECT_EQ(table->keyCount(1, kColX), kLast) << diagnostics.text;
}

TEST_F(TrackSphere, SeamTracksCrossBothWaysAndAgain)
{
    build(kSphereCases);
    select(4);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(kSphereCases[r].what);
        ASSERT_EQ(table->keyCount(r, kColX), kLast);
        // Crossings: steps of more than half the width between frames.
        int right = 0, left = 0;
        for (int f = 2; f <= kLast; ++f) {
            const double step = table->getValueAt(r, kColX, f) - table->getValueAt(r, kColX, f - 1);
            right += step < -kWidth / 2;
            left += step > kWidth / 2;
        }
        EXPECT_GE(right, 1);
        EXPECT_GE(left, 1);
    }
    expectFollowedOrWarned({kSphereCases.begin(), kSphereCases.begin() + 4});
}

// A plate whose format is narrower or wider than its picture: a turn is the picture's width,
// as the tracks' views take it, for tracking across the seam, the placement checks before a
// run and a drag past the edge alike.
TEST_F(TrackSphere, SeamTracksOnAPictureNarrowerOrWiderThanItsFormatFollowTheTurn)
{
    const std::vector<Case> cases(kSphereCases.begin(), kSphereCases.begin() + 4);
    for (const int formatWidth : {480, 600}) {
        SCOPED_TRACE(formatWidth);
        build(cases, {}, 0, std::to_string(formatWidth) + " " + std::to_string(kHeight) + " 1");
        ASSERT_EQ(op->input_format().width(), formatWidth);
        select(cases.size());
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(table->keyCount(r, kColX), kLast) << cases[r].what;
        expectFollowedOrWarned(cases);
        atFrame(1);
        op->trackRecords[0].dragPosition(kWidth + 8, 100);
        EXPECT_FLOAT_EQ(table->getValue(0, kColX), 8);
        op->trackRecords[0].dragPosition(-8, 100);
        EXPECT_FLOAT_EQ(table->getValue(0, kColX), kWidth - 8);
        // The setter itself stores what it is given.
        op->trackRecords[0].setPosition(kWidth + 8, 100);
        EXPECT_FLOAT_EQ(table->getValue(0, kColX), kWidth + 8);
    }
}

// A match fed a reference from another place of the sphere fits nowhere:
// its error is far above max_error and nothing is keyed, whatever the warp.
TEST_F(TrackSphere, AWrongMatchShowsItsErrorAboveMaxErrorAndStops)
{
    for (const char* warp : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(std::string("warp ") + warp);
        build({{"spot", 200, 128}, {"elsewhere", 330, 90}}, {{"warp", warp}});
        select(1);
        TrackState& t = op->trackRecords[0];
        TrackState& other = op->trackRecords[1];
        ASSERT_TRUE(other.setupWarpModel());
        ASSERT_TRUE(t.setupWarpModel());
        t.match.patternLevels = other.match.patternLevels;
        NI::HostServices::setUIContext(NI::OutputContext(2, 1));
        op->setOutputContext(NI::OutputContext(2, 1));
        EXPECT_EQ(t.trackFrame(), 0);
        EXPECT_GT(t.errorRef.at(0), op->max_error);
        EXPECT_NE(t.lostReason.find("is above max_error 0.2"), std::string::npos) << t.lostReason;
    }
}

TEST_F(TrackSphere, AStoppedTrackSaysOnceWhereAndWhy)
{
    // max_error 0 stops every track whose match is not exact.
    build({{"spot", 200, 128}, {"other spot", 300, 100}}, {{"max_error", "0"}});
    select(2);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    const std::string& text = diagnostics.text;
    for (const char* line : {"T: track \"spot\" (row 0) stopped at frame 2: its error ",
                             "T: track \"other spot\" (row 1) stopped at frame 2: its error "}) {
        const size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
        EXPECT_NE(text.find(" is above max_error 0\n", at), std::string::npos) << text;
    }
    EXPECT_EQ(table->keyCount(0, kColX), 1);
}

// A search box the user draws wider than about a tenth of the width asks
// for a fov below the least a track may have; it gets the least, so the
// track it was drawn for is tracked, not refused.
TEST_F(TrackSphere, AWideSearchBoxGivesAFovATrackMayHave)
{
    build({{"spot", 200, 128}, {"wide box", 300, 120}});
    op->validate(true); // the box is measured on the operator's image
    struct Drawn {
        float margin;
        double fov; // 0: the box's own, 0.5 to 1
    };
    for (const Drawn& d : {Drawn{20, 0}, Drawn{56, 0.5}, Drawn{80, 0.5}, Drawn{127, 0.5}, Drawn{200, 0.5}}) {
        SCOPED_TRACE(d.margin);
        op->trackRecords[1].setSearchBox(-d.margin, -d.margin, d.margin, d.margin);
        const double fov = table->getValue(1, kColFov);
        if (d.fov > 0)
            EXPECT_EQ(fov, d.fov);
        else
            EXPECT_TRUE(fov > 0.5 && fov < 1) << fov;
    }
    op->trackRecords[1].setSearchBox(-60, -60, 60, 60);
    ASSERT_EQ(table->getValue(1, kColFov), 0.5);
    select(2);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    EXPECT_EQ(diagnostics.alerts.find("column fov"), std::string::npos) << diagnostics.alerts;
    EXPECT_GT(table->keyCount(1, kColX), 1);
    expectFollowedOrWarned({{"spot", 200, 128}, {"wide box", 300, 120, 0.5, 10, 60}});
}

TEST_F(TrackSphere, AFovNoViewCanHaveIsRefusedNamingTheTrack)
{
    struct Refused {
        double fov;
        const char* text;
    };
    for (const Refused& c : {Refused{0, "0"}, Refused{-1, "-1"}, Refused{0.25, "0.25"}, Refused{20, "20"},
                             Refused{NAN, "nan"}, Refused{INFINITY, "inf"}}) {
        SCOPED_TRACE(c.text);
        build({{"spot", 200, 128}, {"wide", 300, 100, c.fov}});
        select(2);
        for (const char* button : {"track_to_end", "track_next"}) {
            EXPECT_FALSE(press(button));
            EXPECT_NE(diagnostics.alerts.find(std::string("T: track \"wide\" (row 1): column fov is ") + c.text +
                                              "; it takes a number from 0.5 to 8"),
                      std::string::npos)
                << diagnostics.alerts;
            // Refused before anything was tracked or keyed.
            EXPECT_EQ(table->keyCount(0, kColX), 0);
            EXPECT_EQ(table->keyCount(1, kColX), 0);
        }
    }
}

// A fov keyed into range at the first frame and out of it later passes the
// check at the press; the track stops where it leaves the range, saying so.
TEST_F(TrackSphere, AnAnimatedFovLeavingTheRangeStopsTheTrackWithAWarning)
{
    build({{"spot", 200, 128}, {"wide", 300, 100}});
    table->setValueAt(1, kColFov, 1, 1);
    table->setValueAt(1, kColFov, 1, 4);
    table->setValueAt(1, kColFov, 20, 5);
    select(2);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    const std::string& text = diagnostics.text;
    const std::string line = "T: track \"wide\" (row 1) stopped at frame ";
    const std::size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find("column fov is", at), std::string::npos) << text;
    EXPECT_NE(text.find("; it takes a number from 0.5 to 8", at), std::string::npos) << text;
    for (int f = 1; f <= kLast; ++f)
        if (table->getValueAt(1, kColFov, f) > 8) {
            EXPECT_FALSE(keyedAt(1, f)) << f;
        }
    EXPECT_LT(table->keyCount(1, kColX), kLast);
    EXPECT_EQ(table->keyCount(0, kColX), kLast);
}

// Keys set while the offset point lay across the seam (a track at x 2 with
// an offset of -3), restored after the offset changed: the key's pattern
// stands where it was grabbed and the track point is keyed there less the
// new offset, a whole turn on, in [0, width) (it was keyed at x -1, which
// every later press refused as off the image).
TEST_F(TrackSphere, AKeyRestoredAfterItsOffsetChangedKeysThePointInsideTheFrame)
{
    for (double offset : {0.0, 6.0}) {
        SCOPED_TRACE(testing::Message() << "offset changed to " << offset);
        build({{"near the left edge", 2, 128}});
        table->setValue(0, kColOffsetX, -3);
        select(1);
        atFrame(1);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        atFrame(kLast);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        table->setValue(0, kColOffsetX, offset);
        atFrame(1);
        // Key-frame tracking places the track at the first key.
        ASSERT_TRUE(press("key_track_all")) << diagnostics.alerts;
        const double expected = kWidth - 1 - offset;
        EXPECT_NEAR(table->getValueAt(0, kColX, 1), expected, 1e-3);
        for (int f = 2; f <= kLast; ++f)
            if (keyedAt(0, f)) {
                const double x = table->getValueAt(0, kColX, f);
                EXPECT_TRUE(x >= 0 && x < kWidth) << "frame " << f << " x " << x;
            }
        ASSERT_TRUE(op->trackRecords[0].restoreKeyFrame(kLast));
        EXPECT_NEAR(table->getValueAt(0, kColX, kLast), expected, 1e-3);
        // The pattern box stands about the point plus its offset, as grabbed.
        EXPECT_NEAR(op->trackRecords[0].patternRef.at(0), -10, 1e-3);
        EXPECT_NEAR(op->trackRecords[0].patternRef.at(2), 10, 1e-3);
        // And the next press takes the track as keyed.
        atFrame(1);
        EXPECT_TRUE(press("track_next")) << diagnostics.alerts;
    }
}

// A Ctrl-C that comes while the tracks that finished a frame are keyed
// stops the run after that frame: a finished track whose key frame lies
// there keeps that key as grabbed before (its grab is cut short), and the
// run keeps every frame it finished; the cut grab failed the whole press.
TEST_F(TrackSphere, AStopWhileAFinishedTrackRegrabsItsKeyFrameKeepsTheRun)
{
    constexpr int kCut = 3;
    // Tracking regrabs a key frame it reaches rather than deleting it.
    build({{"stops", 200, 128}, {"keyed", 300, 128}},
          {{"autotracks_delete_keyframes", "0"}, {"autotracks_delete_keyframes_link", "0"}});
    ASSERT_FALSE(op->autotracks_delete_keyframes_link);
    table->setValueAt(0, kColFov, 1, 1);
    table->setValueAt(0, kColFov, 1, kCut - 1);
    table->setValueAt(0, kColFov, 20, kCut);
    atFrame(kCut);
    table->clearSelection();
    table->selectRows({1});
    op->updateSelection(100000, false);
    ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
    ASSERT_EQ(op->trackRecords[1].keyFrames.keyFrameCount(), 1);
    atFrame(1);
    select(2);
    diagnostics.abortOnWarning = true;
    const bool pressed = press("track_to_end");
    NI::Op::abortAll(false);
    EXPECT_TRUE(pressed) << diagnostics.alerts;
    EXPECT_EQ(diagnostics.alerts.find("aborted"), std::string::npos) << diagnostics.alerts;
    EXPECT_NE(diagnostics.text.find("T: track \"stops\" (row 0) stopped at frame 3"), std::string::npos)
        << diagnostics.text;
    for (int f = 1; f <= kCut; ++f)
        EXPECT_TRUE(keyedAt(1, f)) << f;
    EXPECT_FALSE(keyedAt(1, kCut + 1));
    EXPECT_EQ(table->keyCount(0, kColX), kCut - 1);
    EXPECT_EQ(op->trackRecords[1].keyFrames.keyFrameCount(), 1);
    // The run goes on from where it stopped.
    atFrame(op->uiContext().frame());
    diagnostics.abortOnWarning = false;
    table->clearSelection();
    table->selectRows({1});
    op->updateSelection(100000, false);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    EXPECT_EQ(table->keyCount(1, kColX), kLast);
}

} // namespace

// Key-frame tracking between two keys stops the same way where an animated
// fov leaves the range, naming the column; the frames before it are tracked.
TEST_F(TrackSphere, AnAnimatedFovLeavingTheRangeStopsKeyFrameTrackingWithAWarning)
{
    build({{"spot", 200, 128}});
    ASSERT_NO_FATAL_FAILURE(keyBothEnds());
    table->setValueAt(0, kColFov, 1, 1);
    table->setValueAt(0, kColFov, 1, 4);
    table->setValueAt(0, kColFov, 20, 8);
    table->setValueAt(0, kColFov, 1, kLast);
    int first = 0;
    for (int f = 2; f < kLast && !first; ++f)
        if (table->getValueAt(0, kColFov, f) > 8)
            first = f;
    ASSERT_GT(first, 4);
    atFrame(1);
    diagnostics.text.clear();
    ASSERT_TRUE(press("key_track_all")) << diagnostics.alerts;
    const std::string line = "T: track \"spot\" (row 0) stopped at frame " + std::to_string(first) + ": column fov is ";
    EXPECT_NE(diagnostics.text.find(line), std::string::npos) << diagnostics.text;
    EXPECT_NE(diagnostics.text.find("; it takes a number from 0.5 to 8"), std::string::npos) << diagnostics.text;
    // A key-tracked frame has a key in column key_track.
    const int kColKeyTrack = 23;
    const auto keyTracked = [&](int f) {
        const int key = table->keyIndex(0, kColKeyTrack, f);
        return key >= 0 && table->keyTime(0, kColKeyTrack, key) == f;
    };
    for (int f = 2; f < kLast; ++f)
        EXPECT_EQ(keyTracked(f), f < first) << f;
}

// A fov animated inside the range changes the view's scale from frame to
// frame: the track still follows the turn within half a pixel, or stops
// saying so (a search view at this frame's fov against a pattern grabbed at
// another drifted 1.6 and 2.1 pixels over twelve frames, unstopped).
TEST_F(TrackSphere, AFovAnimatedInsideTheRangeStillFollowsTheTurn)
{
    const std::vector<Case> cases = {{"rising", 250, 140, 1, 10, 28}, {"falling", 100, 120, 2, 10, 28}};
    build(cases);
    table->setValueAt(0, kColFov, 1, 1);
    table->setValueAt(0, kColFov, 2, kLast);
    table->setValueAt(1, kColFov, 2, 1);
    table->setValueAt(1, kColFov, 0.6, kLast);
    select(2);
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    expectFollowedOrWarned(cases);
}

// The same with each warp that follows the turn and each way of renewing
// the reference: a reference grabbed at one frame's fov and committed at a
// later frame is matched in a view of its own fov, from where it was
// grabbed, whether the commit comes after the match (every frame) or
// between the two matches of a frame (error above grab_error_above).
TEST_F(TrackSphere, AnAnimatedFovFollowsTheTurnWhateverRenewsTheReference)
{
    struct Setting {
        const char* warp;
        const char* grab;  // grab_behaviour
        const char* above; // grab_error_above; empty: not set
    };
    const std::vector<Case> cases = {{"rising", 250, 140, 1, 10, 28},
                                     {"falling", 100, 120, 2, 10, 28},
                                     {"rising seam", kWidth - 3, 130, 0.7, 10, 28},
                                     {"falling south", 300, 40, 1.5, 10, 28}};
    // Above 0 renews the reference before every second match.
    for (const Setting& s : {Setting{"1", "0", ""}, Setting{"3", "0", ""}, Setting{"4", "0", ""}, Setting{"1", "1", ""},
                             Setting{"3", "1", ""}, Setting{"1", "3", "0"}, Setting{"3", "3", "0"}}) {
        SCOPED_TRACE(std::string("warp ") + s.warp + " grab_behaviour " + s.grab + " above " + s.above);
        std::vector<std::pair<std::string, std::string>> knobs = {{"warp", s.warp}, {"grab_behaviour", s.grab}};
        build(cases, knobs);
        op->knob_changed(graph->find("T")->knob("grab_behaviour"));
        if (*s.above) {
            NI::Knob* above = graph->find("T")->knob("grab_error_above");
            above->set_value(std::stod(s.above));
            op->knob_changed(above);
        }
        const double to[] = {2, 0.6, 1.4, 0.8};
        for (int r = 0; r < 4; ++r) {
            table->setValueAt(r, kColFov, cases[r].fov, 1);
            table->setValueAt(r, kColFov, to[r], kLast);
        }
        select(cases.size());
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        expectFollowedOrWarned(cases);
    }
}

// Key-frame tracking reads each frame in a view of the fov its two keys were
// set at, and maps the match from that view's pixels back to the frame's:
// with a fov away from 1, or one animated between the keys, every frame
// between them follows the turn.
TEST_F(TrackSphere, KeyFrameTrackingFollowsTheTurnAtTheFovOfItsKeys)
{
    struct Setting {
        const char* what;
        double fov;    // at the keys
        double middle; // at frame 6; 0: the keys' fov throughout
    };
    for (const Setting& s :
         {Setting{"fov 1", 1, 0}, Setting{"fov 2", 2, 0}, Setting{"fov 0.6", 0.6, 0},
          Setting{"fov 1 animated to 1.8 between", 1, 1.8}, Setting{"fov 2 animated to 0.7 between", 2, 0.7}}) {
        SCOPED_TRACE(s.what);
        const std::vector<Case> cases = {{"spot", 200, 128, s.fov, 10, 28}};
        build(cases);
        ASSERT_NO_FATAL_FAILURE(keyBothEnds());
        if (s.middle > 0) {
            table->setValueAt(0, kColFov, s.fov, 1);
            table->setValueAt(0, kColFov, s.middle, 6);
            table->setValueAt(0, kColFov, s.fov, kLast);
        }
        atFrame(1);
        diagnostics.text.clear();
        ASSERT_TRUE(press("key_track_all")) << diagnostics.alerts;
        EXPECT_EQ(diagnostics.text.find("stopped"), std::string::npos) << diagnostics.text;
        const int kColKeyTrack = 23;
        for (int f = 2; f < kLast; ++f) {
            const int key = table->keyIndex(0, kColKeyTrack, f);
            EXPECT_TRUE(key >= 0 && table->keyTime(0, kColKeyTrack, key) == f) << f;
            const double x = table->getValueAt(0, kColX, f), y = table->getValueAt(0, kColY, f);
            EXPECT_LT(arcPixels(directionOf(x, y), truthAt(cases[0], f)), 0.5) << "frame " << f;
        }
    }
}

// Keys set at two fovs cannot both be compared with one view of a frame:
// key-frame tracking between them is refused with the stop warning naming
// the column, before it deletes any key of the frames between.
TEST_F(TrackSphere, KeysOfTwoFovsAreRefusedKeepingTheTrack)
{
    build({{"spot", 200, 128}});
    select(1);
    table->setValueAt(0, kColFov, 1, 1);
    table->setValueAt(0, kColFov, 1.6, kLast);
    ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
    ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
    ASSERT_EQ(table->keyCount(0, kColX), kLast) << diagnostics.text;
    std::vector<double> before;
    for (int f = 1; f <= kLast; ++f)
        before.push_back(table->getValueAt(0, kColX, f));
    atFrame(kLast);
    ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
    atFrame(1);
    for (const char* button : {"key_track_all", "key_track_current"}) {
        SCOPED_TRACE(button);
        diagnostics.text.clear();
        if (!graph->find("T")->knob(button))
            continue;
        press(button);
        EXPECT_NE(diagnostics.text.find("T: track \"spot\" (row 0) stopped at frame 1: column fov is 1 at key frame 1 "
                                        "and 1.6 at key frame 12; both keys need one fov"),
                  std::string::npos)
            << diagnostics.text;
        EXPECT_EQ(table->keyCount(0, kColX), kLast);
        for (int f = 1; f <= kLast; ++f)
            EXPECT_EQ(table->getValueAt(0, kColX, f), before[f - 1]) << f;
    }
}

// Keys that share a fov outside the range, or one key's fov outside it, are
// refused with the range's text naming that key, not as keys of two fovs,
// and the track between them is kept (the table takes no NaN).
TEST_F(TrackSphere, KeysAtAFovOutsideTheRangeAreRefusedKeepingTheTrack)
{
    struct Setting {
        double first, last; // the fov cell at the two key frames
        const char* named;  // the column's text the warning holds
    };
    for (const Setting& s : {Setting{12, 12, "column fov is 12; it takes a number from 0.5 to 8"},
                             Setting{0.25, 0.25, "column fov is 0.25; it takes a number from 0.5 to 8"},
                             Setting{1, 12, "column fov is 12 at key frame 12; it takes a number from 0.5 to 8"},
                             Setting{2, 0.25, "column fov is 0.25 at key frame 12; it takes a number from 0.5 to 8"},
                             Setting{12, 1, "column fov is 12; it takes a number from 0.5 to 8"}}) {
        SCOPED_TRACE(std::to_string(s.first) + " " + std::to_string(s.last));
        build({{"spot", 200, 128}});
        select(1);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        ASSERT_EQ(table->keyCount(0, kColX), kLast) << diagnostics.text;
        atFrame(kLast);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        table->setValueAt(0, kColFov, s.first, 1);
        table->setValueAt(0, kColFov, s.last, kLast);
        std::vector<double> before;
        for (int f = 1; f <= kLast; ++f)
            before.push_back(table->getValueAt(0, kColX, f));
        atFrame(1);
        for (const char* button : {"key_track_all", "key_track_current"}) {
            SCOPED_TRACE(button);
            diagnostics.text.clear();
            diagnostics.alerts.clear();
            if (!graph->find("T")->knob(button))
                continue;
            press(button);
            const std::string said = diagnostics.text + diagnostics.alerts;
            EXPECT_NE(said.find(s.named), std::string::npos) << said;
            EXPECT_EQ(said.find("both keys need one fov"), std::string::npos) << said;
            EXPECT_EQ(table->keyCount(0, kColX), kLast);
            for (int f = 1; f <= kLast; ++f)
                EXPECT_EQ(table->getValueAt(0, kColX, f), before[f - 1]) << f;
        }
    }
}

// Key-frame tracking across the wrap seam, both ways: every frame between
// the keys follows the turn and is keyed within [0, width) (a start on the
// curve's line across the whole frame keyed them 35 to 230 pixels off, a
// search read a whole turn away from the view about ten).
TEST_F(TrackSphere, KeyFrameTrackingFollowsTheTurnAcrossTheSeam)
{
    for (const Case& c :
         {Case{"on the seam", 0, 128, 1, 10, 28}, Case{"left of the seam", kWidth - 2, 128, 1, 10, 28},
          Case{"right of the seam", 1.5, 120, 2, 10, 28}, Case{"seam at fov 0.6", kWidth - 1, 136, 0.6, 10, 28}}) {
        SCOPED_TRACE(c.what);
        build({c});
        select(1);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        for (int f = 2; f <= kLast; ++f) {
            const double x = table->getValueAt(0, kColX, f), y = table->getValueAt(0, kColY, f);
            ASSERT_LT(arcPixels(directionOf(x, y), truthAt(c, f)), 0.5) << "frame-by-frame, frame " << f;
        }
        ASSERT_NO_FATAL_FAILURE(keyTheEndAndKeyTrack());
        for (int f = 2; f < kLast; ++f) {
            const double x = table->getValueAt(0, kColX, f), y = table->getValueAt(0, kColY, f);
            EXPECT_TRUE(x >= 0 && x < kWidth) << "frame " << f << " x " << x;
            EXPECT_LT(arcPixels(directionOf(x, y), truthAt(c, f)), 0.5) << "frame " << f;
        }
    }
}

// With an offset the track point lies off its pattern: where the pattern
// crosses the seam the point stays on its side of it. Frame by frame and
// between keys, every keyed point lies in [0, width) and its pattern (the
// point plus the offset) follows the turn (key-frame tracking keyed the
// point an offset beyond the frame's edge).
TEST_F(TrackSphere, KeyFrameTrackingWithAnOffsetKeysPositionsInsideTheFrame)
{
    for (const Offset& o : {Offset{"pattern left of the point", 12, 128, -8, 0},
                            Offset{"pattern right of the point", kWidth - 12, 124, 8, 2},
                            Offset{"pattern near the seam above the point", 9, 126, -7, 3}}) {
        SCOPED_TRACE(o.what);
        const Case pattern = buildWithOffset(o);
        ASSERT_NO_FATAL_FAILURE(keyBothEnds());
        atFrame(1);
        diagnostics.text.clear();
        for (const char* run : {"frame-by-frame", "key_track_all"}) {
            SCOPED_TRACE(run);
            if (std::string(run) == "key_track_all") {
                ASSERT_TRUE(press(run)) << diagnostics.alerts;
                EXPECT_EQ(diagnostics.text.find("stopped"), std::string::npos) << diagnostics.text;
            }
            expectPatternFollowed(o, pattern, 1, kLast);
            int crossed = 0;
            for (int f = 1; f <= kLast; ++f) {
                const Vec d = truthAt(pattern, f);
                const double lon = std::atan2(d[0], d[2]) * kWidth / (2 * kPi);
                crossed += (lon < 0) != (pattern.x > kWidth / 2.0);
            }
            EXPECT_GE(crossed, 1);
        }
    }
}

// An offset pointing across the seam from the track point puts the pattern
// beyond the frame's edge: a direction like any other. Keyed at the first
// frame, tracked to the end, keyed there, tracked between the keys and back
// from the end, every keyed point lies in [0, width) and its pattern (the
// point plus the offset) follows the turn; each button refused such a track
// as off the image.
TEST_F(TrackSphere, AnOffsetAcrossTheSeamIsTrackedByEveryButton)
{
    for (const Offset& o : {Offset{"pattern left across the seam", 2, 128, -8, 0},
                            Offset{"pattern right across the seam", kWidth - 3, 124, 9, 2},
                            Offset{"point on the seam, pattern left", 0, 120, -5, -3},
                            Offset{"point on the far edge, pattern right", kWidth - 0.5, 132, 6, 0},
                            Offset{"offset of almost a turn back", 5, 126, -(kWidth - 10), 0},
                            Offset{"offset of almost a turn on", kWidth - 6, 130, kWidth - 12, 1}}) {
        SCOPED_TRACE(o.what);
        const Case pattern = buildWithOffset(o);
        select(1);
        ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
        ASSERT_TRUE(press("track_to_end")) << diagnostics.alerts;
        ASSERT_EQ(table->keyCount(0, kColX), kLast) << diagnostics.text;
        {
            SCOPED_TRACE("track_to_end");
            expectPatternFollowed(o, pattern, 1, kLast);
        }
        ASSERT_NO_FATAL_FAILURE(keyTheEndAndKeyTrack());
        {
            SCOPED_TRACE("key_track_all");
            expectPatternFollowed(o, pattern, 1, kLast);
        }
        // Back from the end a frame a press: each starts from the frame's
        // cells, its pattern across the seam wherever the track went.
        for (int f = kLast; f > 1; --f) {
            atFrame(f);
            ASSERT_TRUE(press("track_prev")) << "frame " << f << ": " << diagnostics.alerts;
            ASSERT_TRUE(keyedAt(0, f - 1));
        }
        EXPECT_EQ(diagnostics.text.find("stopped"), std::string::npos) << diagnostics.text;
        {
            SCOPED_TRACE("track_prev");
            expectPatternFollowed(o, pattern, 1, kLast);
        }
    }
}

// Key-frame tracking within ten degrees of each pole and on the top and
// bottom rows, the keys set where the motion takes the point: a frame keyed
// more than 2 pixels off shows an error above max_error and the track stops
// there with the warning. Near a pole the turn's tilt and roll turn the
// pattern in the view, which a translation cannot follow: frames were keyed
// up to 43 pixels off with errors far under max_error. The equator is the
// control; a steady pan leaves the pattern upright.
TEST_F(TrackSphere, KeyFrameTrackingNearThePolesIsRightOrStopsSayingSo)
{
    const std::vector<Case> cases = {
        {"equator", 200, 128, 1, 10, 28},    {"south 80", 100, 14.2, 1, 10, 28},   {"south 85", 330, 7.1, 1, 10, 28},
        {"bottom row 3", 150, 3, 1, 10, 28}, {"bottom row 1", 420, 1, 1, 10, 28},  {"north 80", 60, 241.8, 1, 10, 28},
        {"north 85", 280, 248.9, 1, 10, 28}, {"top row 253", 400, 253, 1, 10, 28}, {"top row 255", 20, 255, 1, 10, 28},
    };
    for (const double pan : {0.0, 3.0})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pan != 0 ? ", steady pan" : ", turn"));
            const auto truth = [&](int f) { return times(motionAt(f, pan), directionOf(c.x, c.y)); };
            build({c}, {}, pan);
            select(1);
            ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
            placeFirstAndLast(c.x, c.y, truth(kLast));
            ASSERT_NO_FATAL_FAILURE(keyTheEndAndKeyTrack(true));
            const std::string stopped = "T: track \"" + std::string(c.what) + "\" (row 0) stopped at frame ";
            bool stop = false;
            for (int f = 2; f < kLast && !stop; ++f) {
                if (!keyedAt(0, f)) {
                    EXPECT_NE(diagnostics.text.find(stopped + std::to_string(f) + ": "), std::string::npos)
                        << "frame " << f << ": " << diagnostics.text;
                    stop = true;
                    continue;
                }
                const double u = table->getValueAt(0, kColX, f), v = table->getValueAt(0, kColY, f);
                const double off = arcPixels(directionOf(u, v), truth(f));
                if (off > 2) {
                    EXPECT_GT(table->getValueAt(0, kColError, f), op->max_error) << "frame " << f << " off " << off;
                    EXPECT_NE(diagnostics.text.find(stopped + std::to_string(f) + ": "), std::string::npos)
                        << "frame " << f << " off " << off << ": " << diagnostics.text;
                    stop = true;
                }
            }
            if (!stop)
                EXPECT_EQ(diagnostics.text.find("stopped"), std::string::npos) << diagnostics.text;
        }
}

// Key-frame tracking of a spot that leaves its search box between frames:
// the matcher fails (its failure value is 1, which max_error 1 accepts), and
// the track stops there with the warning rather than being keyed where the
// previous frame was.
TEST_F(TrackSphere, AFailedKeyFrameMatchStopsAtMaxErrorOne)
{
    const Case c = {"small box", 260, 120, 1, 10, 1};
    const auto truth = [&](int f) { return times(turnAt(f), directionOf(c.x, c.y)); };
    build({c}, {{"max_error", "1"}});
    select(1);
    ASSERT_TRUE(press("set_key_frame")) << diagnostics.alerts;
    placeFirstAndLast(c.x, c.y, truth(kLast));
    ASSERT_NO_FATAL_FAILURE(keyTheEndAndKeyTrack(true));
    const std::string stopped = "T: track \"small box\" (row 0) stopped at frame ";
    bool stop = false;
    for (int f = 2; f < kLast && !stop; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        if (!keyedAt(0, f)) {
            const std::size_t at = diagnostics.text.find(stopped + std::to_string(f) + ": ");
            ASSERT_NE(at, std::string::npos) << diagnostics.text;
            EXPECT_EQ(
                diagnostics.text.compare(at + stopped.size() + std::to_string(f).size() + 2, 17, "its match failed:"),
                0)
                << diagnostics.text;
            stop = true;
            continue;
        }
        const double u = table->getValueAt(0, kColX, f), v = table->getValueAt(0, kColY, f);
        EXPECT_LE(arcPixels(directionOf(u, v), truth(f)), 2) << "error " << table->getValueAt(0, kColError, f);
    }
    EXPECT_TRUE(stop) << diagnostics.text;
}
