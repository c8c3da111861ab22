// The tracking engine and the tracker's actions on tiny generated clips: a
// lat-long plate of soft spots that drifts sideways by a known number of
// pixels per frame (an exact pan), tracked through the buttons as a user
// presses them.
#include "TrackerGraph.h"

#include <Tracker/KnobKeys.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace TrackerGraph;
using Quennel::Research::KeyFrameRecord;
using Quennel::Research::KeyFrameStore;
using Quennel::Research::TrackState;

// Soft spots on a grey plate, moved right by `drift` pixels per frame after
// frame 1 (wrapping round, as a pan of a lat-long image does); frames 1..last.
class DriftOp : public NI::Iop {
public:
    // The size must stay 256 x 128: value() wraps its spots round 256 pixels as 16 cells of 16, so
    // another width would leave a seam where the pan comes round. Both pointers of the pair share
    // one registered format.
    explicit DriftOp(NI::Node* node) : NI::Iop(node)
    {
        format_.format = format_.fullSizeFormat = const_cast<NI::Format*>(NI::Format::add(NI::Format(256, 128, 1.0)));
    }
    const char* Class() const override { return "T_Drift"; }
    const char* node_help() const override { return "drifting spots"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void knobs(NI::Knob_Callback f) override
    {
        NI::Float_knob(f, &drift_, "drift", "drift");
        NI::Int_knob(f, &last_, "last", "last");
        NI::Format_knob(f, &format_, "format", "format");
        NI::Int_knob(f, &channels_, "channels", "channels");
    }
    void _validate(bool) override
    {
        info_ = NI::IopInfo();
        info_.format(*format_.format);
        info_.full_size_format(*format_.fullSizeFormat);
        info_.set(0, 0, format_.format->width(), format_.format->height());
        NI::ChannelSet channels; // the first n of red, green, blue, alpha, depth, ...
        for (int c = 1; c <= channels_; ++c)
            channels += static_cast<NI::Channel>(c);
        info_.channels(channels);
        info_.first_frame(1);
        info_.last_frame(last_);
    }
    // Called with the frame of every row drawn (the test's stand-in for a
    // user pressing Esc in the viewer while a run draws a frame).
    static std::function<void(double)>& onRow()
    {
        // One hook serves all DriftOp instances, whatever graph they belong to. A test that sets
        // it from a lambda holding references to its locals must clear it before those locals go;
        // TearDown clears it again for tests that leave early.
        static std::function<void(double)> hook;
        return hook;
    }
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        // Runs before the row is filled and on whichever thread draws it, so a hook that gathers
        // data needs its own lock.
        if (onRow())
            onRow()(outputContext().frame());
        // Frame 1 is the unmoved plate. With a drift of 1.5, frame 5 is shifted by 6 pixels, and a
        // spot seen at x = 64 on frame 1 is expected at 70.
        const double shift = drift_ * (outputContext().frame() - 1);
        const int w = format_.format->width();
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i) {
                // To move the picture right, pixel i takes the value found `shift` pixels to its
                // left. std::fmod keeps the sign of its first argument, so pixel 2 with a shift of
                // 6 gives -4, which the next step wraps to 252.
                double u = std::fmod(i - shift, double(w));
                if (u < 0)
                    u += w;
                // The channel number is counted from red, so red passes 0 and depth, the fifth
                // channel, passes 4.
                out[i] = static_cast<float>(value(u, y, c - NI::Chan_Red));
            }
        }
    }
    // Spots on a 16-pixel lattice (wrapping round in x) with varied sizes
    // and strengths, so that every pattern of 21 pixels holds an unambiguous
    // corner; only the spots within two cells reach a pixel.
    static double value(double u, double v, int channel)
    {
        // Channels differ only by this constant base; the spots are the same in each. Tracking any
        // set of channels should therefore find the same motion.
        double s = 0.3 + 0.02 * channel;
        const int cu = static_cast<int>(std::floor(u / 16)), cv = static_cast<int>(std::floor(v / 16));
        // Rows of cells 0 to 7 cover the 128 lines. One more row is allowed below and above so
        // that spots centred just outside still spill in; unlike x, y does not wrap round.
        for (int gy = std::max(-1, cv - 2); gy <= std::min(8, cv + 2); ++gy)
            for (int k = cu - 2; k <= cu + 2; ++k) {
                // The remainder is taken twice because % gives a negative result for negative k:
                // -1 becomes 15, the last column, so the left edge sees the spots of the right
                // one.
                const int gx = ((k % 16) + 16) % 16;
                // The hash depends only on the cell, so each row, frame and thread draws a given
                // spot alike. Separate bit ranges of it choose the offset from the lattice (0 to 6
                // pixels), the sigma (2 to 4) and the strength (0.2 to 0.5).
                const unsigned h = unsigned(gx * 73856093) ^ unsigned(gy * 19349663);
                const double cx = gx * 16 + (h % 7), cy = gy * 16 + ((h >> 3) % 7);
                const double sigma = 2.0 + ((h >> 6) % 3);
                const double a = 0.2 + 0.1 * ((h >> 9) % 4);
                double du = std::fabs(u - cx);
                // Takes the shorter way round the plate: for u = 250 and a spot at 5 the distance
                // is 11, not 245. Without it spots would be cut off at the seam.
                du = std::min(du, 256 - du);
                const double dv = v - cy;
                s += a * std::exp(-(du * du + dv * dv) / (2 * sigma * sigma));
            }
        return s;
    }

private:
    float drift_ = 1.5f;
    int last_ = 6;
    int channels_ = 3;
    NI::FormatPair format_;
};
NI::Op* buildDrift(NI::Node* n) { return new DriftOp(n); }
// The name given here has to match Class() and the type string in the test scripts, as that is how
// a script node finds its builder.
const NI::Description driftDescription("T_Drift", buildDrift, "test");

// Column indices of the tracks table. Tests also use bare numbers: 0 switches a track on or off
// per frame, 1 is the name, 15 to 18 are the pattern box and 19 to 22 the search margins, each as
// left, bottom, right, top. Tilt and roll follow the pan column as 10 and 11.
const int kColX = 2, kColY = 3, kColOffX = 4, kColLon = 6, kColFov = 8, kColPan = 9, kColError = 12, kColErrorMin = 13,
          kColErrorMax = 14, kColKeyTrack = 23;

// Fixture holding one graph at a time. A test calls build(), then select() and atFrame(), then
// presses a button or calls a track record directly. Calling build() again in a loop gives each
// case a fresh tracker.
class TrackEngine : public testing::Test {
protected:
    void SetUp() override
    {
        // The undo list and the UI frame are shared by the whole process, so they are reset before
        // and after each test; otherwise a check of the last undo step could see one left by an
        // earlier test.
        NI::Undo::clear();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
    }
    void TearDown() override
    {
        DriftOp::onRow() = nullptr;
        NI::Undo::clear();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
    }

    // A drifting plate into "T" with the given rows; knobs as script text.
    void build(const std::vector<Row>& rows, std::vector<std::pair<std::string, std::string>> knobs = {},
               float drift = 1.5f, int last = 6, int channels = 3)
    {
        // Repeated here because build() runs several times within one test. The frame also goes
        // back to 1, as the previous case of a loop may have left the UI elsewhere.
        registerTracker();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        Ambrel::Script script;
        script.path = "drift.json";
        script.nodes.push_back({"T_Drift",
                                "Plate",
                                {},
                                {{"drift", std::to_string(drift)},
                                 {"last", std::to_string(last)},
                                 {"channels", std::to_string(channels)}}});
        // The table goes ahead of the caller's knobs in the script. With no rows the knob is left
        // out altogether.
        if (!rows.empty())
            knobs.insert(knobs.begin(), {"tracks", tableText(rows)});
        script.nodes.push_back({"S_Tracker1_0", "T", {"Plate"}, knobs});
        // Assigning the new graph destroys the previous one, so table, op and any reference to a
        // track record from an earlier build() are dead from here on. The two pointers are fetched
        // again just below.
        graph = Ambrel::Graph::fromScript(script);
        ASSERT_TRUE(graph);
        table = tracksOf(*graph);
        op = uiTracker(*graph);
        ASSERT_TRUE(table && op);
    }
    // Rows at textured spots on the equator band, patterns of 21 x 21.
    static std::vector<Row> spotRows(int n)
    {
        std::vector<Row> rows(n);
        for (int i = 0; i < n; ++i) {
            rows[i].name = "track " + std::to_string(i + 1);
            // Tracks stand 48 pixels apart: 64, 112, 160, 208. A fifth would fall on 256, just
            // outside the plate, so a caller asking for five has to place that one itself.
            rows[i].x = 64 + 48 * i;
            rows[i].y = 64;
            // Box edges are offsets from the track position with the upper one exclusive, so -10
            // to 11 covers 21 pixels. The search values are signed margins added outside the
            // pattern: 8 pixels each way, well above the 1.5 pixels of drift per frame.
            rows[i].pattern[0] = rows[i].pattern[1] = -10;
            rows[i].pattern[2] = rows[i].pattern[3] = 11;
            rows[i].search[0] = rows[i].search[1] = -8;
            rows[i].search[2] = rows[i].search[3] = 8;
        }
        return rows;
    }
    void select(const std::vector<int>& rows)
    {
        // Replaces the selection rather than adding to it. The operator is updated last, once the
        // table holds the new rows.
        table->clearSelection();
        table->selectRows(rows);
        op->updateSelection(100000, false);
    }
    void atFrame(double f)
    {
        // The UI frame and the frame of the operator's own context are set together. Code reached
        // from a button and code called directly on a track record may look at either, and the two
        // must agree.
        NI::HostServices::setUIContext(NI::OutputContext(f, 1));
        op->setOutputContext(NI::OutputContext(f, 1));
    }
    bool press(const char* name)
    {
        // A missing knob is reported by name and counts as a failed press, so callers see false
        // instead of a null access. For a button that exists but fails, lastError() holds the text
        // to show.
        NI::Knob* k = graph->find("T")->knob(name);
        EXPECT_TRUE(k) << name;
        return k && k->execute();
    }
    std::string lastError(const char* name) { return graph->find("T")->knob(name)->lastError(); }
    void setKnob(const char* name, const std::string& text)
    {
        ASSERT_TRUE(graph->find("T")->knob(name)->from_script(text.c_str())) << name;
    }
    // A knob change as the host reports it, with the fields stored first.
    void report(const char* name) { graph->find("T")->knobChanged(graph->find("T")->knob(name)); }
    double knobValue(const char* name, int c = 0) { return graph->find("T")->knob(name)->get_value(c); }

    // The graph owns the nodes; table and op point into it and stay valid until the next build().
    std::unique_ptr<Ambrel::Graph> graph;
    NI::KnobTable* table = nullptr;
    Tracker4Iop* op = nullptr;
};

TEST_F(TrackEngine, TrackingToTheEndFollowsTheDriftAndKeysEveryFrame)
{
    // Each warp model runs the same pure translation, so the richer models must give the same path
    // as the simplest one.
    for (const char* warp : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(std::string("warp ") + warp);
        build(spotRows(2), {{"warp", warp}});
        select({0, 1});
        ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
        for (int r = 0; r < 2; ++r) {
            // Six keys, not five: the start frame is keyed as well as the five steps. Row 1, for
            // instance, should stand at 64 + 48 + 4.5 = 116.5 on frame 4, within a tenth of a
            // pixel.
            EXPECT_EQ(table->keyCount(r, kColX), 6);
            EXPECT_EQ(table->keyCount(r, kColLon), 6);
            for (int f = 1; f <= 6; ++f) {
                EXPECT_NEAR(table->getValueAt(r, kColX, f), 64 + 48 * r + 1.5 * (f - 1), 0.1)
                    << "row " << r << " f " << f;
                EXPECT_NEAR(table->getValueAt(r, kColY, f), 64, 0.1) << "row " << r << " f " << f;
            }
            // The error range narrowed to what was written, below max_error.
            EXPECT_LE(table->getValue(r, kColErrorMax), knobValue("max_error"));
            EXPECT_LE(table->getValue(r, kColErrorMin), table->getValue(r, kColErrorMax));
            EXPECT_FALSE(op->trackRecords[r].busy);
        }
        const std::vector<std::string> steps = NI::Undo::steps();
        ASSERT_FALSE(steps.empty());
        EXPECT_EQ(steps.back(), "track fwd");
    }
}

// Tracking reads the set of its channels knob, also of plates wider than
// the four components a render image holds.
TEST_F(TrackEngine, TrackingFollowsTheDriftOnPlatesOfFiveAndSevenChannels)
{
    struct Case {
        int channels;
        const char* knob;
    };
    // With five channels the plate goes up to depth. The cases cover the first four, a pair that
    // is not adjacent, and more channels than one render image can carry. As the channels share
    // their spots, one expected path fits all.
    for (const Case& c : {Case{5, "red green blue alpha"}, Case{5, "all"}, Case{7, "red depth"}, Case{7, "all"}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " " + c.knob);
        build(spotRows(1), {{"channels", c.knob}}, 1.5f, 6, c.channels);
        select({0});
        ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
        EXPECT_EQ(table->keyCount(0, kColX), 6);
        for (int f = 1; f <= 6; ++f) {
            EXPECT_NEAR(table->getValueAt(0, kColX, f), 64 + 1.5 * (f - 1), 0.1) << f;
            EXPECT_NEAR(table->getValueAt(0, kColY, f), 64, 0.1) << f;
        }
    }
}

TEST_F(TrackEngine, TrackingBackwardMeetsTheDriftFromTheOtherSide)
{
    std::vector<Row> rows = spotRows(1);
    // Starts at 71.5, where the spot of frame 1 has drifted by frame 6. Tracking back must then
    // arrive at 64.
    rows[0].x = 64 + 1.5 * 5;
    build(rows);
    select({0});
    atFrame(6);
    ASSERT_TRUE(press("track_to_start")) << lastError("track_to_start");
    for (int f = 1; f <= 6; ++f)
        EXPECT_NEAR(table->getValueAt(0, kColX, f), 64 + 1.5 * (f - 1), 0.1) << f;
    EXPECT_EQ(NI::Undo::steps().back(), "track bkwd");
}

// A run reads its clip a few frames ahead, never past either end of its
// range, forward and backward; a one-frame step reads no other frame.
TEST_F(TrackEngine, ARunReadsNoFrameOutsideItsRange)
{
    // lo and hi bound the frames that may be drawn, and they are also the frames that get keys.
    // From frame 3 to the end of a 12-frame clip that makes 12 - 3 + 1 = 10 keys; a single step
    // makes 2, its start and its target.
    struct Case {
        const char* button;
        double from;
        double lo, hi;
    };
    for (const Case& c : {Case{"track_to_end", 3, 3, 12}, Case{"track_to_start", 9, 1, 9}, Case{"track_next", 5, 5, 6},
                          Case{"track_prev", 5, 4, 5}}) {
        SCOPED_TRACE(c.button);
        std::vector<Row> rows = spotRows(2);
        build(rows, {}, 1.5f, 12);
        select({0, 1});
        atFrame(c.from);
        // Rows are drawn from more than one thread, so the set is guarded. Being sorted, its first
        // and last elements give the lowest and highest frame read.
        std::mutex m;
        std::set<double> drawn;
        DriftOp::onRow() = [&](double frame) {
            std::lock_guard<std::mutex> g(m);
            drawn.insert(frame);
        };
        ASSERT_TRUE(press(c.button)) << lastError(c.button);
        // Cleared as soon as the run ends, since the lambda refers to the set and the mutex of
        // this loop pass.
        DriftOp::onRow() = nullptr;
        ASSERT_FALSE(drawn.empty());
        EXPECT_GE(*drawn.begin(), c.lo);
        EXPECT_LE(*drawn.rbegin(), c.hi);
        EXPECT_EQ(table->keyCount(0, kColX), int(c.hi - c.lo) + 1);
    }
}

TEST_F(TrackEngine, RangesRunOnlyWithAMatchingStepSign)
{
    struct Case {
        int first, last, step;
        int keys; // track_x keys afterwards
    };
    // f to f with step 1 writes the state at f without a step.
    for (const Case& c : {Case{1, 1, 1, 1}, Case{1, 4, 1, 4}, Case{4, 1, 1, 0}, Case{1, 4, -1, 0}, Case{1, 4, 0, 0},
                          Case{5, 2, -1, 4}}) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last) + " by " + std::to_string(c.step));
        std::vector<Row> rows = spotRows(1);
        // Puts the track on its spot as seen at the first frame of the range: 64 for frame 1, 70
        // for frame 5.
        rows[0].x = 64 + 1.5 * (c.first - 1);
        build(rows);
        select({0});
        atFrame(c.first);
        op->trackRange(c.first, c.last, c.step);
        EXPECT_EQ(table->keyCount(0, kColX), c.keys);
    }
}

TEST_F(TrackEngine, ATrackDisabledAtSomeFramesIsSkippedThereOnly)
{
    build(spotRows(1));
    // The arguments are row, column, value, frame. Together with the keys added below, the track
    // is on at frames 1, 2 and 5 and off at 3 and 4.
    ASSERT_TRUE(table->setValueAt(0, 0, 1, 1));
    ASSERT_TRUE(table->setValueAt(0, 0, 0, 3));
    ASSERT_TRUE(table->setValueAt(0, 0, 0, 4));
    ASSERT_TRUE(table->setValueAt(0, 0, 1, 5));
    // Stepped keys: hold each value up to the next key.
    for (double f : {2.0, 3.5, 4.5})
        table->setValueAt(0, 0, f < 3 ? 1 : 0, f);
    select({0});
    ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
    // Frame 5 is matched against frame 2's pattern, three frames of drift on.
    for (int f : {1, 2, 5, 6})
        EXPECT_NEAR(table->getValueAt(0, kColX, f), 64 + 1.5 * (f - 1), 0.2) << f;
    // Keys at 1, 2, 5 and 6 only. The jump from 2 to 5 is 4.5 pixels, still inside the 8-pixel
    // search margin, which is why the track can be picked up again.
    EXPECT_EQ(table->keyCount(0, kColX), 4);
}

TEST_F(TrackEngine, AMatchItsDriverFlagsFailedLosesTheTrackEvenAtMaxErrorOne)
{
    // A reference of another depth than the search makes the driver give up
    // with Levenberg-Marquardt's failure value 1.0, which max_error 1 would
    // let through.
    build(spotRows(1), {{"max_error", "1"}});
    select({0});
    TrackState& t = op->trackRecords[0];
    // The pattern levels have to be set up before they can be spoiled. Each is then given a single
    // channel at its old size, while the search image is still read with the three channels of the
    // plate.
    ASSERT_TRUE(t.setupWarpModel());
    for (Norv::Image::ImageBuffer<float>& level : t.match.patternLevels)
        level.allocate(level.width, level.height, 1);
    const double x = t.trackRef.at(0);
    atFrame(2);
    // A return of 0 means the track was lost. The reference position must stay as it was, or a
    // failed match would move the track.
    EXPECT_EQ(t.trackFrame(), 0);
    EXPECT_EQ(t.trackRef.at(0), x);
}

TEST_F(TrackEngine, ALostTrackStopsAloneWhileTheOthersGoOn)
{
    // max_error 0 loses every match but an exact one: the still track keeps
    // matching its own pattern exactly, the drifting one is lost at once.
    build(spotRows(2), {{"max_error", "0"}}, 0.0f);
    select({0, 1});
    ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
    EXPECT_EQ(table->keyCount(0, kColX), 6);
    build(spotRows(2), {{"max_error", "1e-9"}}, 1.5f);
    select({0, 1});
    ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
    // One key remains, the one at the start frame: it is written before any matching, and the
    // first step to frame 2 is already lost.
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(table->keyCount(r, kColX), 1) << r;
}

// Tracks of one run step together on the host's threads: each keys exactly
// what it keys tracked alone, with every warp, a track disabled for two
// frames and one lost on the way against a tight max_error.
TEST_F(TrackEngine, TracksSteppedTogetherKeyWhatEachKeysAlone)
{
    const int n = 5;
    std::vector<Row> rows = spotRows(n);
    // Replaces the fifth default position, which would lie outside the plate. At y = 120 the
    // pattern reaches from 110 up to 131, past the 128 lines of the image, which makes its match
    // the weak one.
    rows[4].x = 8; // by the top, lost on the way by some warps
    rows[4].y = 120;
    // Rebuilds the whole graph for each run so that keys, references and errors of one run cannot
    // leak into the next. Row 1 is switched off at frames 3 and 4 in each of them, whether or not
    // it is selected.
    const auto run = [&](const char* warp, const std::vector<int>& selected) {
        // The error is the residual over the pattern's variance: the spots keep
        // below 0.01, the track by the top goes above it with some warps.
        build(rows, {{"warp", warp}, {"max_error", "0.01"}});
        ASSERT_TRUE(table->setValueAt(1, 0, 1, 1));
        ASSERT_TRUE(table->setValueAt(1, 0, 0, 3));
        ASSERT_TRUE(table->setValueAt(1, 0, 0, 4));
        ASSERT_TRUE(table->setValueAt(1, 0, 1, 5));
        for (double f : {2.0, 3.5, 4.5})
            table->setValueAt(1, 0, f < 3 ? 1 : 0, f);
        select(selected);
        ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
    };
    int lost = 0;
    for (const char* warp : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(std::string("warp ") + warp);
        std::vector<int> all(n);
        for (int r = 0; r < n; ++r)
            all[r] = r;
        run(warp, all);
        // Indexed by row, then frame, each entry holding x, y, longitude and error in that order.
        // The run for a single row below collects them in the same order, so the vectors can be
        // compared whole.
        std::map<int, std::map<int, std::vector<double>>> together;
        for (int r = 0; r < n; ++r)
            for (int f = 1; f <= 6; ++f)
                for (int c : {kColX, kColY, kColLon, kColError})
                    together[r][f].push_back(table->getValueAt(r, c, f));
        std::vector<int> keys(n);
        for (int r = 0; r < n; ++r)
            keys[r] = table->keyCount(r, kColX);
        EXPECT_EQ(keys[0], 6);
        EXPECT_EQ(keys[1], 4);
        // Counts the warps with which the track by the top is lost before the end. The check after
        // the loop needs at least one, as otherwise no run would have covered a loss among its
        // companions.
        lost += keys[4] < 6;
        for (int r = 0; r < n; ++r) {
            run(warp, {r});
            EXPECT_EQ(table->keyCount(r, kColX), keys[r]) << "row " << r;
            for (int f = 1; f <= 6; ++f) {
                std::vector<double> alone;
                for (int c : {kColX, kColY, kColLon, kColError})
                    alone.push_back(table->getValueAt(r, c, f));
                // Compared for exact equality, without a tolerance: stepping together may change
                // the timing but not a single bit of a result. Frames without a key are compared
                // too, through the value the table gives there.
                EXPECT_EQ(alone, together[r][f]) << "row " << r << " frame " << f;
            }
        }
    }
    EXPECT_GT(lost, 0);
}

TEST_F(TrackEngine, ErrorRangeAfterClearAllNarrowsToWrittenErrors)
{
    build(spotRows(1));
    TrackState& t = op->trackRecords[0];
    select({0});
    graph->find("T")->knobChanged(op->knobHandles[Tracker4Iop::kClearAll]);
    // An empty range is stored inverted, minimum 1 and maximum 0, so that the first error written
    // becomes both ends.
    EXPECT_EQ(table->getValue(0, kColErrorMin), 1);
    EXPECT_EQ(table->getValue(0, kColErrorMax), 0);
    struct Case {
        double error, min, max;
    };
    // The cases build on each other, as the range is kept between them. 0.2 sets both ends; 1.0 is
    // stored as the key but does not widen the range; -1 lowers the minimum and leaves the maximum
    // at 0.2.
    for (const Case& c : {Case{0.2, 0.2, 0.2}, Case{1.0, 0.2, 0.2}, Case{-1, -1, 0.2}}) {
        t.errorRef.at(0) = c.error;
        t.writeToTable(2);
        // The range is compared as float because 0.2 has no exact binary form and the column is
        // read in single precision, while the error key itself is checked as a double.
        EXPECT_FLOAT_EQ(table->getFloat(0, kColErrorMin), float(c.min)) << c.error;
        EXPECT_FLOAT_EQ(table->getFloat(0, kColErrorMax), float(c.max)) << c.error;
        EXPECT_DOUBLE_EQ(table->getValueAt(0, kColError, 2), c.error);
    }
}

TEST_F(TrackEngine, GrabIntervalRenewsTheReferenceEveryNFrames)
{
    build(spotRows(1), {{"grab_behaviour", "2"}, {"grab_interval", "3"}}, 1.5f, 10);
    select({0});
    TrackState& t = op->trackRecords[0];
    t.copyTrackingState(op->trackRecords[0]);
    ASSERT_TRUE(t.setupWarpModel());
    std::vector<int> renewed;
    for (int f = 2; f <= 10; ++f) {
        atFrame(f);
        const int before = t.framesSinceGrab;
        ASSERT_EQ(t.trackFrame(), 1) << f;
        // A step without a grab raises the counter by exactly one, so any smaller value means the
        // reference was renewed during it. The step to frame 4 therefore records 3, the frame the
        // new reference was taken from.
        if (t.framesSinceGrab < before + 1)
            renewed.push_back(f - 1);
        // trackFrame() is called directly here, outside a run, so the test stores each result
        // itself before moving to the next frame.
        t.writeToTable(f);
    }
    // Frames counted from 1: the reference changes after frames 3, 6 and 9
    // (the steps that reach the third frame since the last grab).
    EXPECT_EQ(renewed, (std::vector<int>{3, 6, 9}));
}

TEST_F(TrackEngine, AnErrorAboveTheGrabLimitMatchesOnceMoreWithTheFreshPattern)
{
    // The plate fades a little each frame, so every error is above a tiny
    // limit: each frame commits the pattern grabbed after the previous one
    // and matches again; the second error is accepted.
    build(spotRows(1), {{"grab_behaviour", "3"}, {"grab_error_above", "0"}, {"max_error", "0.5"}});
    select({0});
    TrackState& t = op->trackRecords[0];
    ASSERT_TRUE(t.setupWarpModel());
    for (int f = 2; f <= 4; ++f) {
        atFrame(f);
        ASSERT_EQ(t.trackFrame(), 1) << f;
        // The commit consumed the pending pattern; tracking grabbed the next.
        EXPECT_TRUE(t.pendingValid);
        EXPECT_NEAR(t.trackRef.at(0), 64 + 1.5 * (f - 1), 0.1);
        t.writeToTable(f);
    }
}

TEST_F(TrackEngine, TheStatusTextShowsTheErrorWithoutALeadingZero)
{
    build(spotRows(1));
    select({0});
    TrackState& t = op->trackRecords[0];
    ASSERT_TRUE(t.setupWarpModel());
    atFrame(2);
    ASSERT_EQ(t.trackFrame(), 1);
    // Has to hold before the third character is read. For an error such as 0.004 that character
    // must not be the zero before the decimal point.
    ASSERT_GE(t.matchMessage.size(), 3u);
    EXPECT_EQ(t.matchMessage.substr(0, 2), "e=");
    EXPECT_NE(t.matchMessage[2], '0');
}

TEST_F(TrackEngine, KeyFramesRestoreTheirBoxesAndOnlyAtKeyTimes)
{
    std::vector<Row> rows = spotRows(1);
    // The pattern is 40 wide and 30 high, with search margins unlike both, so a restore that mixed
    // up axes or boxes would show in the column checks.
    rows[0].pattern[0] = -20;
    rows[0].pattern[1] = -15;
    rows[0].pattern[2] = 20;
    rows[0].pattern[3] = 15;
    for (int i = 0; i < 2; ++i) {
        rows[0].search[i] = -10;
        rows[0].search[i + 2] = 10;
    }
    build(rows, {}, 0.0f);
    select({0});
    TrackState& t = op->trackRecords[0];
    for (int f : {1, 3}) {
        atFrame(f);
        // The key is made at the frame set just before. After the loop the frame is still 3, which
        // is why the extra call further down replaces the key there instead of adding one.
        ASSERT_TRUE(t.setKeyFrame());
    }
    KeyFrameStore& store = t.keyFrames;
    ASSERT_EQ(store.keyFrameCount(), 2);
    // Setting a key where one is replaces it.
    ASSERT_TRUE(t.setKeyFrame());
    EXPECT_EQ(store.keyFrameCount(), 2);
    EXPECT_EQ(table->getValueAt(0, kColError, 3), 0);

    // Move the track and its boxes away; the key at 3 puts them back, a
    // frame without a key changes nothing.
    table->setValue(0, 15, -4);
    table->setValue(0, 19, -2);
    table->setValueAt(0, kColX, 90, 3);
    atFrame(5);
    EXPECT_FALSE(t.restoreKeyFrame(5));
    EXPECT_EQ(table->getValue(0, 15), -4);
    EXPECT_EQ(table->getValueAt(0, kColX, 3), 90);
    EXPECT_TRUE(t.restoreKeyFrame(3));
    // Restoring also takes the UI to the key's frame; the test stood at 5 before the call.
    EXPECT_EQ(op->uiContext().frame(), 3);
    EXPECT_EQ(table->getValueAt(0, kColX, 3), 64);
    EXPECT_EQ(table->getValueAt(0, kColY, 3), 64);
    // In column order from 15: the pattern's left, bottom, right, top, then the same for the
    // search margins.
    const double expected[8] = {-20, -15, 20, 15, -10, -10, 10, 10};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(table->getValue(0, 15 + c), expected[c]) << "column " << 15 + c;
    EXPECT_EQ(table->getValueAt(0, kColKeyTrack, 3), 1);
}

TEST_F(TrackEngine, KeyTrackingBetweenTwoKeysFollowsTheDrift)
{
    std::vector<Row> rows = spotRows(1);
    build(rows, {}, 1.5f, 10);
    select({0});
    atFrame(1);
    ASSERT_TRUE(press("set_key_frame")) << lastError("set_key_frame");
    atFrame(10);
    // Nothing has been tracked yet, so the second position is placed by hand at 77.5, where the
    // spot has drifted by frame 10. Key tracking has to fill the frames between the two keys.
    table->setValueAt(0, kColX, 64 + 1.5 * 9, 10);
    table->setValueAt(0, kColY, 64, 10);
    ASSERT_TRUE(press("set_key_frame")) << lastError("set_key_frame");
    ASSERT_EQ(op->trackRecords[0].keyFrames.keyFrameCount(), 2);
    ASSERT_TRUE(press("key_track_all")) << lastError("key_track_all");
    for (int f = 1; f <= 10; ++f) {
        EXPECT_NEAR(table->getValueAt(0, kColX, f), 64 + 1.5 * (f - 1), 0.2) << f;
        EXPECT_EQ(table->getValueAt(0, kColKeyTrack, f), 1) << f;
    }
    EXPECT_EQ(NI::Undo::steps().back(), "key track");
}

TEST_F(TrackEngine, KeysOfDifferentLevelCountsAreNotKeyTracked)
{
    std::vector<Row> rows = spotRows(1);
    rows[0].pattern[0] = rows[0].pattern[1] = -20;
    rows[0].pattern[2] = rows[0].pattern[3] = 20;
    build(rows, {}, 1.5f, 10);
    select({0});
    atFrame(1);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    // Narrows the pattern from 40 to 12 pixels while its height stays. The smaller picture yields
    // fewer levels than the one of the first key, so the two keys cannot be matched level by
    // level.
    table->setValue(0, 15, -6);
    table->setValue(0, 17, 6);
    atFrame(8);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    const int keysBefore = table->keyCount(0, kColX);
    atFrame(1);
    // Back on the first key's frame, the key images are read before tracking, so the refusal below
    // comes from their levels and not from missing images.
    op->readKeyFramePreviews(true);
    TrackState& t = op->trackRecords[0];
    t.copyTrackingState(op->trackRecords[0]);
    EXPECT_FALSE(t.keyTrackRange(1));
    // The column is read only when it has keys at all. No frame between the two key frames may be
    // marked as key tracked, and no x key may have been added.
    for (int f = 2; f < 8; ++f)
        EXPECT_EQ(table->keyCount(0, kColKeyTrack) > 0 ? table->getValueAt(0, kColKeyTrack, f) : 0, 0) << f;
    EXPECT_EQ(table->keyCount(0, kColX), keysBefore);
}

TEST_F(TrackEngine, ClearsKeepTheirSideOfTheFrameAndTheKeyFrameValues)
{
    struct Case {
        Tracker4Iop::KnobHandle button;
        bool removeKeys;
        std::vector<int> keysLeft;
        int keyFramesLeft;
    };
    // Before the button the x keys are 4, 8, 9, 10, 11 and 12, with key frames at 4 and 12, and
    // the UI is on frame 10. Clearing forward removes 11 and 12, after which 12 returns from its
    // key frame unless key frames go too. The key at frame 10 itself survives both one-sided
    // clears but not clearing all.
    const std::vector<Case> cases = {
        {Tracker4Iop::kClearBkwd, false, {4, 10, 11, 12}, 2}, // key frame 4's values come back as keys
        {Tracker4Iop::kClearFwd, false, {4, 8, 9, 10, 12}, 2},
        {Tracker4Iop::kClearBkwd, true, {10, 11, 12}, 1},
        {Tracker4Iop::kClearFwd, true, {4, 8, 9, 10}, 1},
        {Tracker4Iop::kClearAll, false, {4, 12}, 2},
        {Tracker4Iop::kClearAll, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.button)) + (c.removeKeys ? " removing key frames" : ""));
        build(spotRows(1), {{"clear_actions_remove_keyframes", c.removeKeys ? "true" : "false"}}, 1.5f, 12);
        select({0});
        for (int f : {4, 12}) {
            atFrame(f);
            ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
        }
        for (int f = 8; f <= 11; ++f)
            table->setValueAt(0, kColX, 70 + f, f);
        atFrame(10);
        graph->find("T")->knobChanged(op->knobHandles[c.button]);
        std::vector<int> keys;
        for (int i = 0; i < table->keyCount(0, kColX); ++i)
            keys.push_back(int(table->keyTime(0, kColX, i)));
        EXPECT_EQ(keys, c.keysLeft);
        EXPECT_EQ(op->trackRecords[0].keyFrames.keyFrameCount(), c.keyFramesLeft);
    }
}

TEST_F(TrackEngine, AChangedKeyCountSkipsTheRestore)
{
    build(spotRows(1), {}, 1.5f, 12);
    select({0});
    atFrame(4);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    std::vector<float> values;
    const std::vector<unsigned> columns = {2, 3};
    op->trackRecords[0].saveKeyFrameValues(values, columns);
    // One value per key frame and column: one key frame times two columns. The layout holds no
    // frame numbers, so the values fit only a store with the same number of key frames.
    ASSERT_EQ(values.size(), 2u);
    table->clearAnimation(0, kColX);
    atFrame(6);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    // The store now has two key frames while the values belong to one. Putting them back would
    // assign them to the wrong keys, so the call must leave the table alone.
    op->trackRecords[0].restoreKeyFrameValues(values, columns);
    // The second key frame wrote its own key; the saved one was not put back.
    EXPECT_EQ(table->keyCount(0, kColX), 1);
    EXPECT_EQ(table->keyTime(0, kColX, 0), 6);
}

TEST_F(TrackEngine, DeletingThreeTracksIsOneStepAndLeavesNoSelection)
{
    build(spotRows(4));
    // The rows are not adjacent, and removing one shifts those after it. Only the old row 1 may be
    // left, which the name check below confirms.
    select({0, 2, 3});
    ASSERT_TRUE(press("del_tracks"));
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->getText(0, 1), "track 2");
    EXPECT_TRUE(op->selectedTracks().empty());
    EXPECT_EQ(NI::Undo::steps().back(), "delete tracks");
}

TEST_F(TrackEngine, AveragingTakesTheUnionOfKeysAndTheNextFreeName)
{
    std::vector<Row> rows = spotRows(3);
    // A name with a number already in use: the new average has to continue after it with 3 instead
    // of starting at 1.
    rows[2].name = "avg track 2";
    build(rows, {}, 1.5f, 20);
    for (int f = 1; f <= 10; ++f)
        table->setValueAt(0, kColX, 10 + f, f);
    for (int f = 5; f <= 20; ++f)
        table->setValueAt(1, kColX, 100 + 2 * f, f);
    select({0, 1});
    ASSERT_TRUE(press("average_tracks"));
    ASSERT_EQ(table->rowCount(), 4);
    EXPECT_EQ(table->getText(3, 1), "avg track 3");
    // Keys 1 to 10 on one track and 5 to 20 on the other make 20 frames, with the shared ones
    // counted once. At frame 5, for example, the average of 15 and 110 is 62.5.
    EXPECT_EQ(table->keyCount(3, kColX), 20);
    for (int f : {1, 5, 10, 20}) {
        const double a = table->getValueAt(0, kColX, f), b = table->getValueAt(1, kColX, f);
        EXPECT_NEAR(table->getValueAt(3, kColX, f), (a + b) / 2, 1e-4) << f;
    }
    const std::vector<int> selected = op->selectedTracks();
    EXPECT_NE(std::find(selected.begin(), selected.end(), 3), selected.end());
    // The average has position keys but no key frames of its own, since no pattern was ever
    // grabbed for it.
    EXPECT_EQ(op->trackRecords[3].keyFrames.keyFrameCount(), 0);
}

TEST_F(TrackEngine, GrabBehavioursSetTheirNeutralValues)
{
    struct Case {
        int behaviour;
        double interval, above, below;
        bool enabled[3];
    };
    // Neutral means interval 0, upper limit 1 and lower limit 0, none of which causes a grab. A
    // setting that a behaviour uses keeps the typed 7, 0.3 or 0.05 and stays enabled, the others
    // fall back to neutral. Behaviour 1 differs by fixing the interval at 1 with all three
    // disabled.
    const std::vector<Case> cases = {
        {0, 0, 1.0, 0, {false, false, false}},   {1, 1, 1.0, 0, {false, false, false}},
        {2, 7, 1.0, 0, {true, false, false}},    {3, 0, 0.3, 0, {false, true, false}},
        {4, 0, 1.0, 0.05, {false, false, true}}, {5, 7, 0.3, 0.05, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        build(spotRows(1));
        setKnob("grab_interval", "7");
        setKnob("grab_error_above", "0.3");
        setKnob("grab_error_below", "0.05");
        // set_value stores the choice and report() then delivers the change by hand; the dependent
        // knobs are adjusted in that second step.
        graph->find("T")->knob("grab_behaviour")->set_value(c.behaviour);
        report("grab_behaviour");
        EXPECT_DOUBLE_EQ(knobValue("grab_interval"), c.interval);
        EXPECT_DOUBLE_EQ(knobValue("grab_error_above"), c.above);
        EXPECT_DOUBLE_EQ(knobValue("grab_error_below"), c.below);
        const char* names[3] = {"grab_interval", "grab_error_above", "grab_error_below"};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(!(graph->find("T")->knob(names[i])->flags() & NI::Knob::DISABLED), c.enabled[i]) << names[i];
    }
}

TEST_F(TrackEngine, TwinKnobsMirrorEachOther)
{
    const char* pairs[][2] = {{"show_error_on_track", "show_error_on_track_link"},
                              {"retrack_on_move", "retrack_on_move_link"},
                              {"create_key_on_move", "create_key_on_move_link"},
                              {"autotracks_delete_keyframes", "autotracks_delete_keyframes_link"},
                              {"grab_interval", "grablink_grab_interval"},
                              {"grab_error_above", "grablink_error_above"},
                              {"grab_error_below", "grablink_error_below"}};
    build(spotRows(1));
    for (const auto& p : pairs)
        for (int side = 0; side < 2; ++side) {
            NI::Knob* a = graph->find("T")->knob(p[side]);
            NI::Knob* b = graph->find("T")->knob(p[1 - side]);
            ASSERT_TRUE(a && b) << p[0];
            // Picks a value different from the present one, so that a link which does nothing
            // cannot pass by chance. Both directions are tried for each pair.
            const double v = a->get_value() == 0 ? 1 : 0;
            // Names containing "error" get 0.25 in place of 1 to show that fractions are carried
            // over. The two knobs are compared with each other, not with 0.25, so it does not
            // matter how a knob stores the value.
            a->set_value(v == 1 && std::string(p[0]).find("error") != std::string::npos ? 0.25 : v);
            EXPECT_DOUBLE_EQ(b->get_value(), a->get_value()) << p[side] << " -> " << p[1 - side];
        }
}

TEST_F(TrackEngine, AThumbnailCodeNamesARowAndOneOfItsKeys)
{
    build(spotRows(3), {}, 1.5f, 12);
    for (int f : {2, 5, 9}) {
        atFrame(f);
        ASSERT_TRUE(op->trackRecords[1].setKeyFrame());
    }
    atFrame(1);
    struct Case {
        int code;
        double frame; // the UI frame afterwards
        int selected; // -1: nothing
    };
    // 7 with 3 tracks: row 1, key 2; codes pointing nowhere change nothing.
    for (const Case& c : {Case{-1, 1, -1}, Case{7, 9, 1}, Case{10, 9, 1}, Case{13, 9, 1}}) {
        SCOPED_TRACE(c.code);
        setKnob("userClickedKeyFrame", std::to_string(c.code));
        report("userClickedKeyFrame");
        EXPECT_DOUBLE_EQ(op->uiContext().frame(), c.frame);
        if (c.selected >= 0)
            EXPECT_EQ(op->selectedTracks(), (std::vector<int>{c.selected}));
        else
            EXPECT_TRUE(op->selectedTracks().empty());
    }
}

TEST_F(TrackEngine, AnUnlistedKeyIsNotRead)
{
    build(spotRows(2), {}, 1.5f, 12);
    atFrame(2);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    // Neither selected nor tracking: not in the list.
    std::map<float, std::vector<std::pair<int, int>>> list;
    KeyFrameStore& store = op->trackRecords[0].keyFrames;
    try {
        // The error is thrown as a plain std::string and not as a std::exception, so the handler
        // has to name that type. The failure line after the call is reached only if nothing was
        // thrown.
        store.readKeyFrameImages(0, op, list, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::string& text) {
        EXPECT_EQ(text, "Desired track and key index not found in trackAndKeyFrameList.");
    }
    // A key index beyond the store returns quietly.
    EXPECT_NO_THROW(store.readKeyFrameImages(5, op, list, true));
}

TEST_F(TrackEngine, KeyImagesAreReadAgainOnlyWhenTheirInputsChange)
{
    build(spotRows(1), {}, 1.5f, 12);
    select({0});
    atFrame(2);
    ASSERT_TRUE(op->trackRecords[0].setKeyFrame());
    KeyFrameStore& store = op->trackRecords[0].keyFrames;
    store.syncWithTable(); // a rebuilt store: images empty, hashes all bits set
    op->readKeyFramePreviews(true);
    // Held by value, so later reads of the store cannot alter the sizes and hashes taken here for
    // comparison.
    KeyFrameRecord first = store.keyFrameRecord(0);
    EXPECT_GT(first.patternWidth, 0);
    EXPECT_GT(first.previewDepth, 0);
    const auto patternHash = first.patternHash, previewHash = first.previewHash;
    op->readKeyFramePreviews(true);
    EXPECT_EQ(store.keyFrameRecord(0).patternHash, patternHash);
    EXPECT_EQ(store.keyFrameRecord(0).previewHash, previewHash);
    // The viewer's gain touches the preview only, the pre-track filter the
    // pattern only.
    NI::ViewerContext viewer;
    viewer.gain(2.0f);
    // The active context is a pointer to the local viewer above, so it is taken back right after
    // the read and before that object goes out of scope.
    NI::setActiveViewerContext(&viewer);
    op->readKeyFramePreviews(true);
    NI::setActiveViewerContext(nullptr);
    EXPECT_EQ(store.keyFrameRecord(0).patternHash, patternHash);
    EXPECT_NE(store.keyFrameRecord(0).previewHash, previewHash);
    const auto gainHash = store.keyFrameRecord(0).previewHash;
    const unsigned char gainPixel = store.keyFrameRecord(0).preview.at(3, 3, 0);
    setKnob("pretrack_filter", "2");
    op->readKeyFramePreviews(true);
    EXPECT_NE(store.keyFrameRecord(0).patternHash, patternHash);
    EXPECT_NE(store.keyFrameRecord(0).previewHash, gainHash); // back to gain 1
    // Equal to the very first hash, not merely changed: the hash follows from the inputs alone,
    // and with the gain gone the preview's inputs are what they were at the start.
    EXPECT_EQ(store.keyFrameRecord(0).previewHash, previewHash);
    // Equality is allowed because a bright pixel may already be at the top of its 8-bit range,
    // where a gain of 2 cannot raise it.
    EXPECT_GE(gainPixel, store.keyFrameRecord(0).preview.at(3, 3, 0));
}

TEST_F(TrackEngine, OnePanTrackTurnsPanTiltRollByItsLongitude)
{
    // 10 degrees of longitude on 256 pixels.
    const double px = 256.0 * 10 / 360;
    struct Case {
        const char* transform;
        double sign;
    };
    // The two modes must give the same angle with opposite signs: pan is -10 at frame 5 with
    // transform 1 and +10 with transform 2. Frame 1 is the reference, so its pan is 0.
    for (const Case& c : {Case{"1", -1}, Case{"2", 1}}) {
        SCOPED_TRACE(c.transform);
        build(spotRows(1), {{"transform", c.transform}, {"reference_frame", "1"}}, 1.5f, 12);
        table->setBool(0, kColPan, true);
        table->setValueAt(0, kColX, 100, 1);
        table->setValueAt(0, kColX, 100 + px, 5);
        op->updateRotationFromTracks();
        atFrame(5);
        NI::Knob* ptr = graph->find("T")->knob("pan_tilt_roll");
        EXPECT_NEAR(std::fabs(ptr->get_value_at(5, 0)), 10, 1e-3);
        EXPECT_NEAR(ptr->get_value_at(5, 0) * c.sign, 10, 1e-3);
        EXPECT_NEAR(ptr->get_value_at(5, 1), 0, 1e-3);
        EXPECT_NEAR(ptr->get_value_at(5, 2), 0, 1e-3);
        EXPECT_NEAR(ptr->get_value_at(1, 0), 0, 1e-6);
        // One key per track_x key.
        EXPECT_EQ(ptr->getKeyCount(0), 2);
    }
}

TEST_F(TrackEngine, NoRoleTracksLeaveTheRotationKnobsStill)
{
    build(spotRows(1), {{"transform", "1"}}, 1.5f, 12);
    // Pan has keys at frames 1 and 4, tilt one key at frame 1, and roll is a plain 7. With no
    // track given a role, the animated components lose their curves and go to 0, while the plain
    // value is kept.
    setKnob("pan_tilt_roll", "{{curve 1 3 4 5} {curve 1 2} 7}");
    table->setValueAt(0, kColX, 100, 1);
    table->setValueAt(0, kColX, 120, 5);
    op->computeRotationAt(5);
    NI::Knob* ptr = graph->find("T")->knob("pan_tilt_roll");
    for (int c = 0; c < 3; ++c)
        EXPECT_FALSE(ptr->is_animated(c)) << c;
    EXPECT_EQ(ptr->get_value(0), 0);
    EXPECT_EQ(ptr->get_value(1), 0);
    EXPECT_EQ(ptr->get_value(2), 7);
}

TEST_F(TrackEngine, EscStopsTheRunAfterTheFrameItIsOn)
{
    build(spotRows(2), {}, 1.5f, 12);
    select({0, 1});
    // Esc while the run is on frame 4 (the frames it reads ahead are drawn
    // earlier, on a thread of their own).
    DriftOp::onRow() = [this](double frame) {
        if (frame == 4 && op->outputContext().frame() == 4)
            op->stopRequested = true;
    };
    // A run that was stopped still counts as a successful press. Its keys are those of frames 1 to
    // 4.
    ASSERT_TRUE(press("track_to_end")) << lastError("track_to_end");
    // Frame 4 finished for both tracks; nothing after it.
    for (int r = 0; r < 2; ++r)
        EXPECT_EQ(table->keyCount(r, kColX), 4) << r;
    EXPECT_FALSE(op->trackRecords[0].busy);
}

TEST_F(TrackEngine, PreparingAWarpSizesItsParametersAndKeepsTheTranslation)
{
    build(spotRows(1), {{"warp", "3"}});
    TrackState& t = op->trackRecords[0];
    // Stands for a track set up earlier with a pure translation, two parameters. The chosen warp
    // needs four, so the vector has to grow with its first two entries intact.
    t.match.params = Norv::Image::MatchVector(2);
    t.match.params[0] = 12;
    t.match.params[1] = 34;
    // Both ways of asking for a new grab are switched off, so that the setup converts the existing
    // parameters and does not start afresh from the track position.
    t.regrabRequested = false;
    setKnob("auto_regrab_pattern", "false");
    t.setupWarpModel();
    ASSERT_EQ(t.match.params.size(), 4u);
    EXPECT_EQ(t.match.params[0], 12);
    EXPECT_EQ(t.match.params[1], 34);
}

TEST_F(TrackEngine, TheSearchAreaIsThePatternWarpedAndItsMargins)
{
    struct Case {
        double margin;
        int x0, y0, width, height;
    };
    // Zero margins still search one pixel around the pattern.
    for (const Case& c : {Case{22, 78, 178, 108, 108}, Case{0, 99, 199, 66, 66}}) {
        std::vector<Row> rows = spotRows(1);
        for (int i = 0; i < 2; ++i) {
            rows[0].pattern[i] = -32;
            rows[0].pattern[i + 2] = 32;
            rows[0].search[i] = -c.margin;
            rows[0].search[i + 2] = c.margin;
        }
        build(rows, {{"warp", "0"}});
        Norv::Image::MatchVector params(2);
        params[0] = 100;
        params[1] = 200;
        int x0 = 0, y0 = 0, w = 0, h = 0;
        op->trackRecords[0].computeSearchArea(x0, y0, w, h, params);
        EXPECT_EQ(x0, c.x0) << c.margin;
        EXPECT_EQ(y0, c.y0) << c.margin;
        EXPECT_EQ(w, c.width) << c.margin;
        EXPECT_EQ(h, c.height) << c.margin;
    }
}

TEST_F(TrackEngine, MovingATrackRegrabsOrCreatesItsKeyAsTheSettingsSay)
{
    struct Case {
        bool createKey, retrack, atKey, keyTracked;
        bool result;
        int keyFrames; // afterwards
    };
    // The result tells the caller whether a re-track has to follow, which takes both the re-track
    // setting and a frame that was key tracked. The number of key frames rises only when creation
    // is on and the frame has none.
    const std::vector<Case> cases = {
        {false, false, true, false, false, 1},  // the key at the frame is grabbed again
        {false, false, false, false, false, 0}, // nothing to do
        {true, false, false, false, false, 1},  // a key is made
        {true, true, false, true, true, 1},     // made, and a re-track must follow
        {true, true, true, true, true, 1},      // re-grabbed, re-track
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.createKey) + std::to_string(c.retrack) + std::to_string(c.atKey) +
                     std::to_string(c.keyTracked));
        build(spotRows(1),
              {{"create_key_on_move_link", c.createKey ? "true" : "false"},
               {"retrack_on_move", c.retrack ? "true" : "false"}},
              0.0f, 12);
        atFrame(3);
        TrackState& t = op->trackRecords[0];
        if (c.atKey) {
            ASSERT_TRUE(t.setKeyFrame());
        }
        if (c.keyTracked)
            table->setValueAt(0, kColKeyTrack, 1, 3);
        // The user moved the track by two pixels.
        table->setValueAt(0, kColX, 66, 3);
        EXPECT_EQ(t.updateKeyFrameAfterMove(), c.result);
        EXPECT_EQ(t.keyFrames.keyFrameCount(), c.keyFrames);
        if (c.keyFrames) {
            // The pattern box is kept in image positions, so after the move its left edge is at 66
            // - 10 = 56. Half a pixel of slack allows for snapping to whole pixels.
            EXPECT_NEAR(t.keyFrames.keyFrameRecord(0).patternBox[0], 66 - 10, 0.51);
        }
    }
}

TEST_F(TrackEngine, KnobKeyDeletionKeepsTheKeyAtItsFrame)
{
    build(spotRows(1));
    NI::Knob* k = graph->find("T")->knob("pan_tilt_roll");
    struct Case {
        bool after;
        double t;
        std::vector<double> left;
    };
    // The keys lie at 2, 5 and 8. A key exactly at the given time is kept in both directions; a
    // time before the first key removes all when deleting after it and none when deleting before
    // it.
    for (const Case& c :
         {Case{true, 5, {2, 5}}, Case{false, 5, {5, 8}}, Case{true, 1, {}}, Case{false, 1, {2, 5, 8}}}) {
        SCOPED_TRACE(std::string(c.after ? "after " : "before ") + std::to_string(c.t));
        ASSERT_TRUE(k->from_script("{{curve 2 1 5 2 8 3} 0 0}"));
        if (c.after)
            Quennel::Research::deleteKnobKeysAfter(k, c.t);
        else
            Quennel::Research::deleteKnobKeysBefore(k, c.t);
        std::vector<double> left;
        for (int i = 0; i < k->getKeyCount(0); ++i)
            left.push_back(k->getKeyTime(i, 0));
        EXPECT_EQ(left, c.left);
    }
}

TEST_F(TrackEngine, TheRotationKnobsKeepOneKeyPerRoleTrackKeyAndNoOthers)
{
    build(spotRows(2), {{"transform", "1"}, {"reference_frame", "1"}}, 1.5f, 12);
    // Leftover keys at 3 and 9 match no key of either track. They must be gone afterwards, or old
    // values would bend the curve between the new ones.
    setKnob("pan_tilt_roll", "{{curve 3 7 9 8} 0 0}");
    setKnob("rotate_angle_input", "{{curve 9 1} 0 0}");
    table->setBool(0, kColPan, true);
    // Column 11 gives the second track the roll role. Its keys at 4 and 10 join 2, 4 and 6 of the
    // pan track, and the shared frame 4 is keyed once.
    table->setBool(1, 11, true);
    for (int f : {2, 4, 6})
        table->setValueAt(0, kColX, 100 + f, f);
    for (int f : {4, 10})
        table->setValueAt(1, kColX, 150 + f, f);
    table->setValueAt(1, kColY, 70, 10);
    op->updateRotationFromTracks();
    const std::vector<double> frames = {2, 4, 6, 10};
    for (const char* name : {"pan_tilt_roll", "rotate_angle_input", "rotate_angle_output", "transform_roll"}) {
        NI::Knob* k = graph->find("T")->knob(name);
        std::vector<double> keys;
        for (int i = 0; i < k->getKeyCount(0); ++i)
            keys.push_back(k->getKeyTime(i, 0));
        EXPECT_EQ(keys, frames) << name;
    }
    // With a pan track its centre is keyed too; the tilt centre has no track.
    NI::Knob* centre = graph->find("T")->knob("transform_pan_tilt");
    EXPECT_EQ(centre->getKeyCount(0), 4);
    EXPECT_FALSE(centre->is_animated(1));
}

// The frame shows the reference turned by M = Rz(roll) Rx(-tilt) Ry(pan): a
// reference position (rows from the bottom) and where M takes it.
void turnedPosition(const double turn[3], double x, double y, double& tx, double& ty)
{
    const double pi = 3.14159265358979323846, k = pi / 180;
    NI::Matrix4 m;
    // Each call multiplies on the right, so a direction is turned by pan first, then tilt, then
    // roll. Changing the order of the calls would give another turn for the same three angles.
    m.rotateZ(float(turn[2] * k));
    m.rotateX(float(-turn[1] * k));
    m.rotateY(float(turn[0] * k));
    const double W = 256, H = 128;
    // Half a pixel is added to measure from pixel centres, so (127.5, 63.5) is longitude 0 and
    // latitude 0, the direction along -z. The last two lines of the function reverse this mapping,
    // including the half pixel.
    const double lon = (x + 0.5) / W * 2 * pi - pi, lat = (y + 0.5) / H * pi - pi / 2;
    const NI::Vector3 d(float(std::cos(lat) * std::sin(lon)), float(std::sin(lat)),
                        float(-std::cos(lat) * std::cos(lon)));
    const NI::Vector3 e = m.vtransform(d);
    // The matrix works in single precision, so the length may drift slightly from 1. Dividing by
    // it keeps the argument of asin in step with the true latitude.
    const double n = std::sqrt(double(e.x) * e.x + double(e.y) * e.y + double(e.z) * e.z);
    tx = (std::atan2(e.x, -e.z) + pi) / (2 * pi) * W - 0.5;
    ty = (std::asin(e.y / n) + pi / 2) / pi * H - 0.5;
}

TEST_F(TrackEngine, TracksKeyedFromAKnownTurnStabiliseAsTheTurnItself)
{
    const double turn[3] = {12, 6, 4};
    std::vector<Row> rows = spotRows(2);
    rows[0].x = 127.5; // pan and tilt at the centre
    rows[0].y = 63.5;
    // A quarter of the width to the left of the centre is longitude -90 degrees. A roll about the
    // viewing axis moves a point there the most, while a point at the centre would not show it at
    // all.
    rows[1].x = 63.5; // roll a quarter turn away
    rows[1].y = 63.5;
    build(rows, {{"transform", "1"}, {"reference_frame", "1"}}, 0.0f, 2);
    table->setBool(0, kColPan, true);
    table->setBool(0, kColPan + 1, true);
    table->setBool(1, kColPan + 2, true);
    for (int r = 0; r < 2; ++r) {
        double x = 0, y = 0;
        turnedPosition(turn, rows[r].x, rows[r].y, x, y);
        // Frame 1 is the reference and holds the unturned positions; frame 2 holds where the known
        // turn takes them. The solver has to recover 12, 6 and 4 degrees from these two points.
        table->setValueAt(r, kColX, rows[r].x, 1);
        table->setValueAt(r, kColY, rows[r].y, 1);
        table->setValueAt(r, kColX, x, 2);
        table->setValueAt(r, kColY, y, 2);
    }
    op->updateRotationFromTracks();
    NI::Knob* ptr = graph->find("T")->knob("pan_tilt_roll");
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(ptr->get_value_at(2, c), turn[c], 0.01) << c;

    // Its render at frame 2 beside one with the turn typed in.
    registerTracker();
    Ambrel::Script script;
    script.path = "exact.json";
    script.nodes.push_back({"T_Drift", "Plate", {}, {{"drift", "0"}, {"last", "2"}}});
    script.nodes.push_back({"S_Tracker1_0", "Exact", {"Plate"}, {{"transform", "1"}, {"pan_tilt_roll", "{12 6 4}"}}});
    auto exact = Ambrel::Graph::fromScript(script);
    ASSERT_TRUE(exact);
    const auto render = [](NI::Op* o) {
        auto* iop = dynamic_cast<NI::Iop*>(o);
        // Validation comes first because it fills in the info whose box sizes the plane, and
        // fetching relies on it as well.
        iop->validate(true);
        NI::ImagePlane plane(iop->info().box(), true, NI::Mask_RGB);
        iop->fetchPlane(plane);
        return plane;
    };
    const NI::OutputContext at2(2, 1);
    const NI::ImagePlane ours = render(graph->find("T")->op(at2)), typed = render(exact->find("Exact")->op(at2));
    double sum = 0;
    long n = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = ours.at(x, y, c) - typed.at(x, y, c);
                sum += d * d;
                ++n;
            }
    // Signal-to-noise ratio in decibels for a peak of 1: above 40 means a mean squared difference
    // below 0.0001. Identical renders would divide by zero, so they are given 200 instead.
    const double psnr = sum > 0 ? 10 * std::log10(1.0 / (sum / n)) : 200;
    EXPECT_GT(psnr, 40) << psnr;
    // And the turn is there: the plate itself is far from both.
    double plate = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 256; ++x)
            for (int c = 0; c < 3; ++c) {
                // The clip has no drift, so value() at whole pixels is the plate on any frame. A
                // ratio under 30 shows that the picture really was turned; without it, two renders
                // that both ignored the rotation would agree and pass.
                const double d = ours.at(x, y, c) - DriftOp::value(x, y, c);
                plate += d * d;
            }
    EXPECT_LT(10 * std::log10(1.0 / (plate / n)), 30);
}

} // namespace
