// Eight tracks over the twelve frames of the demo's road: the courtyard turned
// by pan 1.5 (k - 1), tilt 0.75 (k - 1) and roll 0.5 (k - 1) degrees at frame k
// (turned here by the tracker's own render, QuaternionRotate). Timed per
// track and frame: TrackState::trackFrame (view fill, pre-track filter,
// translate/rotate match) beside OpenCV's calcOpticalFlowPyrLK (window the
// pattern size, 3 levels) and matchTemplate (TM_SQDIFF, parabolic sub-pixel
// peak), both run on the perspective patches the engine filled, and beside
// the fair yardstick that fills its own patches: per track and frame a remap
// of the search window out of the lat-long frame (its map made in the call,
// cubic, clamped to 0..1 as the engine's footage) and matchTemplate of the
// engine's reference in it. Each prints its mean position error against the
// known turn.

#include <TestSupport/ImageFiles.h>
#include <TestSupport/RatioReport.h>

#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <ambrel/BlasThreads.h>
#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Row.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;

constexpr int kFrames = 12, kTracks = 8;
constexpr double kPi = 3.14159265358979323846;

// Mean position errors of the three, for the closing ratios.
double gEngineError = 0, gLKError = 0, gTemplateError = 0, gRemapError = 0;

void turnOf(int k, double ptr[3])
{
    ptr[0] = 1.5 * (k - 1);
    ptr[1] = 0.75 * (k - 1);
    ptr[2] = 0.5 * (k - 1);
}

// The clip: one float buffer per frame, served by frame.
class FramesOp : public NI::Iop {
public:
    explicit FramesOp(NI::Node* node) : NI::Iop(node) {}
    static std::vector<NI::ImageBuffer<float>>& frames()
    {
        static std::vector<NI::ImageBuffer<float>> f;
        return f;
    }
    const char* Class() const override { return "B_Frames"; }
    const char* node_help() const override { return "frames"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        const NI::ImageBuffer<float>& f = frames().front();
        static const NI::Format* format = NI::Format::add(NI::Format(f.width, f.height, 1.0));
        info_ = NI::IopInfo();
        info_.format(*format);
        info_.full_size_format(*format);
        info_.set(0, 0, f.width, f.height);
        info_.channels(NI::Mask_RGB);
        info_.first_frame(1);
        info_.last_frame(kFrames);
    }
    void engine(int y, int x, int r, NI::ChannelSet channels, NI::Row& row) override
    {
        const int k = std::min(std::max(static_cast<int>(outputContext().frame()), 1), kFrames);
        const NI::ImageBuffer<float>& f = frames()[k - 1];
        for (NI::Channel c : channels) {
            float* out = row.writable(c);
            const int ch = c - NI::Chan_Red;
            for (int i = x; i < r; ++i)
                out[i] = ch >= 0 && ch < 3 ? f.at(i, y, ch) : 0.0f;
        }
    }
};
NI::Op* buildFrames(NI::Node* n) { return new FramesOp(n); }

// The photograph with its rows from the bottom, as the tracker's buffers hold them.
bool loadCourtyard(NI::ImageBuffer<float>& out)
{
    const TessimTest::Pixels p =
        TessimTest::readFixture(std::string(TESSIM_SOURCE_DIR) + "/.cache/footage/courtyard.exr");
    const int n = static_cast<int>(p.channels.size());
    if (p.width <= 0 || p.height <= 0 || n < 3)
        return false;
    out.allocate(p.width, p.height, 3);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.at(x, y, c) = p.values[(static_cast<std::size_t>(p.height - 1 - y) * p.width + x) * n + c];
    return true;
}

// Direction of a table position (rows from the bottom, pixel corners at
// integers: the render shows pixel i's centre, position i + 0.5, at
// longitude (i + 0.5) / W 2 pi - pi) and back.
NI::Vector3 direction(double x, double y, int W, int H)
{
    const double lon = x / W * 2 * kPi - kPi, lat = y / H * kPi - kPi / 2;
    return NI::Vector3(static_cast<float>(std::cos(lat) * std::sin(lon)), static_cast<float>(std::sin(lat)),
                       static_cast<float>(-std::cos(lat) * std::cos(lon)));
}
void position(const NI::Vector3& d, int W, int H, double& x, double& y)
{
    const double n = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
    x = (std::atan2(d.x, -d.z) + kPi) / (2 * kPi) * W;
    y = (std::asin(std::max(-1.0, std::min(1.0, d.y / n))) + kPi / 2) / kPi * H;
}
NI::Matrix4 turnMatrix(int k)
{
    double ptr[3];
    turnOf(k, ptr);
    const float r = static_cast<float>(kPi / 180);
    NI::Matrix4 m;
    m.rotateZ(static_cast<float>(ptr[2]) * r);
    m.rotateX(static_cast<float>(-ptr[1]) * r);
    m.rotateY(static_cast<float>(ptr[0]) * r);
    return m;
}

// What one engine run leaves for the yardsticks: per track its reference
// pattern (grey) and, per frame, the search patch it filled with its origin
// and the view centre it was read around.
struct Patch {
    cv::Mat grey;
    int originX = 0, originY = 0;
    float centreX = 0, centreY = 0, fov = 1;
};
struct TrackRun {
    cv::Mat pattern;                 // the committed reference, grey
    double pointX = 0, pointY = 0;   // the track point in the reference, pattern pixels
    cv::Mat before;                  // the search patch around the reference at frame 1
    double beforeX = 0, beforeY = 0; // the track point in it
    Patch frames[kFrames + 1];
    double startX = 0, startY = 0;
};

cv::Mat greyOf(const NI::ImageBuffer<float>& b)
{
    cv::Mat m(b.height, b.width, CV_32F);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            float s = 0;
            for (int c = 0; c < b.depth; ++c)
                s += b.at(x, y, c);
            m.at<float>(y, x) = s / std::max(1, b.depth);
        }
    return m;
}

struct Road {
    std::unique_ptr<Ambrel::Graph> graph;
    QR::Tracker4Iop* op = nullptr;
    NI::KnobTable* table = nullptr;
    std::string tracksText;
    int W = 0, H = 0;
    std::vector<TrackRun> runs;
    bool ready = false;

    static Road& get()
    {
        static Road r;
        return r;
    }
    Road()
    {
        static const NI::Description tracker(QR::Tracker4Iop::registeredClassName().c_str(), QR::buildTracker, "bench");
        static const NI::Description view(QR::SphericalToPerspectiveIop::registeredClassName(),
                                          QR::buildSphericalToPerspective, "bench");
        static const NI::Description frames("B_Frames", buildFrames, "bench");
        Ambrel::registerBuiltinNodes();
        NI::ImageBuffer<float> photo;
        if (!loadCourtyard(photo)) {
            std::fprintf(stderr, "no courtyard.exr in .cache/footage; run scripts/fetch-footage.sh\n");
            return;
        }
        W = photo.width;
        H = photo.height;
        // The clip through the tracker's own turn: "stabilize" shows an input
        // direction e at M e.
        std::unique_ptr<QR::Tracker4Iop> turn(dynamic_cast<QR::Tracker4Iop*>(NI::Op::create("S_Tracker1_0")));
        turn->set_input(0, &photo);
        turn->knob("transform")->from_script("stabilize");
        for (int k = 1; k <= kFrames; ++k) {
            double ptr[3];
            turnOf(k, ptr);
            std::ostringstream text;
            text.precision(17);
            text << "{" << ptr[0] << " " << ptr[1] << " " << ptr[2] << "}";
            turn->knob("pan_tilt_roll")->from_script(text.str().c_str());
            turn->validate(true);
            NI::ImagePlane plane(turn->info().box(), true, NI::Mask_RGB);
            turn->renderPlane(plane);
            NI::ImageBuffer<float> f(W, H, 3);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < 3; ++c)
                        f.at(x, y, c) = plane.at(x, y, c);
            FramesOp::frames().push_back(std::move(f));
        }
        // Eight textured spots of frame 1 (clamped as the tracker sees it),
        // away from the poles.
        cv::Mat grey = greyOf(FramesOp::frames()[0]);
        cv::min(grey, 1.0, grey);
        cv::Mat mask = cv::Mat::zeros(H, W, CV_8U);
        mask(cv::Rect(W / 8, H / 4, W * 3 / 4, H / 2)).setTo(255);
        std::vector<cv::Point2f> spots;
        cv::goodFeaturesToTrack(grey, spots, kTracks, 0.01, W / 16.0, mask, 9);
        if (static_cast<int>(spots.size()) < kTracks)
            return;
        std::ostringstream rows;
        rows << "{";
        const int p = std::max(W, 640) / 64, s = std::max(W, 640) * 7 / 640;
        for (int i = 0; i < kTracks; ++i) {
            rows << "{true \"track " << i + 1 << "\" " << spots[i].x << " " << spots[i].y << " 0 0 0 0 1 false "
                 << "false false 0 1 0 " << -p << " " << -p << " " << p << " " << p << " " << -s << " " << -s << " "
                 << s << " " << s;
            for (int c = 23; c < 34; ++c)
                rows << " 0";
            rows << "}";
        }
        rows << "}";
        tracksText = rows.str();
        NI::HostServices::setUIContext(NI::OutputContext(1, 1));
        Ambrel::Script script;
        script.path = "road.json";
        script.nodes.push_back({"B_Frames", "Clip", {}, {}});
        script.nodes.push_back(
            {"S_Tracker1_0", "T", {"Clip"}, {{"tracks", tracksText}, {"grab_behaviour", "{on first frame}"}}});
        graph = Ambrel::Graph::fromScript(script);
        op = dynamic_cast<QR::Tracker4Iop*>(graph->find("T")->firstOp());
        table = graph->find("T")->knob("tracks")->table();
        ready = op && table;
        runs.resize(kTracks);
    }

    void atFrame(int k)
    {
        NI::HostServices::setUIContext(NI::OutputContext(k, 1));
        op->setOutputContext(NI::OutputContext(k, 1));
    }

    // One run of every track over the clip; keep the patches when asked.
    void track(bool keep)
    {
        graph->find("T")->knob("tracks")->from_script(tracksText.c_str());
        atFrame(1);
        for (int r = 0; r < kTracks; ++r) {
            QR::TrackState& t = op->trackRecords[r];
            t.regrabRequested = true;
            t.setupWarpModel();
            if (keep) {
                TrackRun& run = runs[r];
                run.startX = table->getValue(r, 2);
                run.startY = table->getValue(r, 3);
                run.pattern = greyOf(t.match.patternLevels[0]);
                run.pointX = t.patternCentre[0];
                run.pointY = t.patternCentre[1];
                t.prepareSearchImage();
                run.before = greyOf(t.searchImage);
                run.beforeX = t.patternX0 + t.patternCentre[0] - t.match.searchOriginX;
                run.beforeY = t.patternY0 + t.patternCentre[1] - t.match.searchOriginY;
            }
        }
        for (int k = 2; k <= kFrames; ++k) {
            atFrame(k);
            for (int r = 0; r < kTracks; ++r) {
                QR::TrackState& t = op->trackRecords[r];
                // The search area the step reads first, around where the
                // track was (a step that finds the pattern off its view's
                // centre reads a narrow one again around it).
                if (keep) {
                    Patch& patch = runs[r].frames[k];
                    t.prepareSearchImage();
                    patch.grey = greyOf(t.searchImage);
                    patch.originX = t.match.searchOriginX;
                    patch.originY = t.match.searchOriginY;
                    patch.centreX = static_cast<float>(t.trackRef.at(0) + t.offsetRef.at(0));
                    patch.centreY = static_cast<float>(t.trackRef.at(1) + t.offsetRef.at(1));
                    patch.fov = table->getFloat(r, 8);
                }
                if (t.trackFrame())
                    t.writeToTable(k);
            }
        }
    }

    // Mean distance of positions from where the known turn takes each start.
    template <class F> double meanError(F&& positionAt) const
    {
        double sum = 0;
        int n = 0;
        for (int r = 0; r < kTracks; ++r)
            for (int k = 2; k <= kFrames; ++k) {
                double ex = 0, ey = 0, x = 0, y = 0;
                position(turnMatrix(k).inverse().vtransform(direction(runs[r].startX, runs[r].startY, W, H)), W, H, ex,
                         ey);
                positionAt(r, k, x, y);
                double dx = x - ex;
                dx -= W * std::round(dx / W);
                sum += std::hypot(dx, y - ey);
                ++n;
            }
        return n ? sum / n : 0;
    }
    // A point found in a frame's patch (patch pixels) back on the lat-long
    // image, as the engine maps its own.
    void toLatLong(const Patch& p, double px, double py, double& x, double& y) const
    {
        const QR::TrackViewGeometry view(dynamic_cast<NI::Iop*>(op->input(0)), p.centreX, p.centreY, p.fov);
        view.toFrame(px + p.originX, py + p.originY, x, y);
    }
};

void BM_TrackFrame(benchmark::State& state)
{
    Road& road = Road::get();
    if (!road.ready) {
        state.SkipWithError("no footage");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        road.graph->find("T")->knob("tracks")->from_script(road.tracksText.c_str());
        road.atFrame(1);
        for (int r = 0; r < kTracks; ++r) {
            road.op->trackRecords[r].regrabRequested = true;
            road.op->trackRecords[r].setupWarpModel();
        }
        state.ResumeTiming();
        for (int k = 2; k <= kFrames; ++k) {
            road.atFrame(k);
            for (int r = 0; r < kTracks; ++r)
                if (road.op->trackRecords[r].trackFrame())
                    road.op->trackRecords[r].writeToTable(k);
        }
    }
    state.SetItemsProcessed(state.iterations() * kTracks * (kFrames - 1));
    road.track(true);
    const double error = road.meanError([&](int r, int k, double& x, double& y) {
        x = road.table->getValueAt(r, 2, k);
        y = road.table->getValueAt(r, 3, k);
    });
    state.counters["mean_error_px"] = gEngineError = error;
}

void BM_OpenCVPyrLK(benchmark::State& state)
{
    Road& road = Road::get();
    if (!road.ready || road.runs[0].before.empty()) {
        state.SkipWithError("no engine run");
        return;
    }
    std::vector<std::vector<cv::Point2f>> found(kTracks, std::vector<cv::Point2f>(kFrames + 1));
    for (auto _ : state)
        for (int r = 0; r < kTracks; ++r) {
            const TrackRun& run = road.runs[r];
            const cv::Size window(run.pattern.cols | 1, run.pattern.rows | 1);
            for (int k = 2; k <= kFrames; ++k) {
                const cv::Mat& next = run.frames[k].grey;
                // The frame-1 patch cut or padded to the frame's size.
                // Lucas-Kanade takes 8-bit images: the clamped grey as bytes.
                cv::Mat before = cv::Mat::zeros(next.size(), CV_8U), after;
                const cv::Rect common(0, 0, std::min(next.cols, run.before.cols), std::min(next.rows, run.before.rows));
                run.before(common).convertTo(before(common), CV_8U, 255.0);
                next.convertTo(after, CV_8U, 255.0);
                std::vector<cv::Point2f> from = {cv::Point2f(float(run.beforeX), float(run.beforeY))}, to = from;
                std::vector<unsigned char> status;
                std::vector<float> err;
                cv::calcOpticalFlowPyrLK(before, after, from, to, status, err, window, 2);
                found[r][k] = to[0];
            }
        }
    state.SetItemsProcessed(state.iterations() * kTracks * (kFrames - 1));
    state.counters["mean_error_px"] = gLKError = road.meanError([&](int r, int k, double& x, double& y) {
        road.toLatLong(road.runs[r].frames[k], found[r][k].x, found[r][k].y, x, y);
    });
}

// The least TM_SQDIFF score, refined by a parabola through its neighbours.
cv::Point2d bestMatch(const cv::Mat& score)
{
    const auto peak = [](float l, float m, float r) {
        const float d = l - 2 * m + r;
        return d != 0 ? 0.5 * (l - r) / d : 0.0;
    };
    cv::Point at;
    cv::minMaxLoc(score, nullptr, nullptr, &at, nullptr);
    double sx = at.x, sy = at.y;
    if (at.x > 0 && at.x + 1 < score.cols)
        sx += peak(score.at<float>(at.y, at.x - 1), score.at<float>(at.y, at.x), score.at<float>(at.y, at.x + 1));
    if (at.y > 0 && at.y + 1 < score.rows)
        sy += peak(score.at<float>(at.y - 1, at.x), score.at<float>(at.y, at.x), score.at<float>(at.y + 1, at.x));
    return {sx, sy};
}

void BM_OpenCVMatchTemplate(benchmark::State& state)
{
    Road& road = Road::get();
    if (!road.ready || road.runs[0].before.empty()) {
        state.SkipWithError("no engine run");
        return;
    }
    std::vector<std::vector<cv::Point2d>> found(kTracks, std::vector<cv::Point2d>(kFrames + 1));
    for (auto _ : state)
        for (int r = 0; r < kTracks; ++r) {
            const TrackRun& run = road.runs[r];
            for (int k = 2; k <= kFrames; ++k) {
                const cv::Mat& next = run.frames[k].grey;
                if (next.cols < run.pattern.cols || next.rows < run.pattern.rows)
                    continue;
                cv::Mat score;
                cv::matchTemplate(next, run.pattern, score, cv::TM_SQDIFF);
                found[r][k] = bestMatch(score) + cv::Point2d(run.pointX, run.pointY);
            }
        }
    state.SetItemsProcessed(state.iterations() * kTracks * (kFrames - 1));
    state.counters["mean_error_px"] = gTemplateError = road.meanError([&](int r, int k, double& x, double& y) {
        road.toLatLong(road.runs[r].frames[k], found[r][k].x, found[r][k].y, x, y);
    });
}

// The track's search window out of the lat-long frame as the view maps it:
// a window pixel (i, j) looks along R (i - cx, j - cy, fov) in radians of
// longitude, R = Ry(yaw) Rx(-pitch) towards the view centre.
void remapWindow(const cv::Mat& frame, const Patch& p, int w, int h, cv::Mat& window)
{
    const int W = frame.cols, H = frame.rows;
    const double s = 2 * kPi / W, yaw = p.centreX * s, pitch = -(p.centreY - H / 2.0) * kPi / H;
    const double cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    cv::Mat mapX(h, w, CV_32F), mapY(h, w, CV_32F);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const double n = (p.originX + i - p.centreX) * s, m = (p.originY + j - p.centreY) * s, d = p.fov;
            const double vx = cy * n + sy * sp * m + sy * cp * d, vy = cp * m - sp * d;
            const double vz = -sy * n + cy * sp * m + cy * cp * d;
            const double lon = std::fmod(std::atan2(vx, vz) + 2 * kPi, 2 * kPi);
            const double lat = std::asin(vy / std::sqrt(vx * vx + vy * vy + vz * vz));
            mapX.at<float>(j, i) = static_cast<float>(lon / (2 * kPi) * W);
            mapY.at<float>(j, i) = static_cast<float>((lat + kPi / 2) / kPi * H);
        }
    cv::remap(frame, window, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_WRAP);
}

void BM_OpenCVRemapMatchTemplate(benchmark::State& state)
{
    Road& road = Road::get();
    if (!road.ready || road.runs[0].before.empty()) {
        state.SkipWithError("no engine run");
        return;
    }
    std::vector<cv::Mat> frames;
    for (NI::ImageBuffer<float>& f : FramesOp::frames())
        frames.emplace_back(f.height, f.width, CV_32FC3, f.pixels, sizeof(float) * f.rowStride);
    std::vector<std::vector<cv::Point2d>> found(kTracks, std::vector<cv::Point2d>(kFrames + 1));
    for (auto _ : state)
        for (int r = 0; r < kTracks; ++r) {
            const TrackRun& run = road.runs[r];
            for (int k = 2; k <= kFrames; ++k) {
                const Patch& p = run.frames[k];
                if (p.grey.cols < run.pattern.cols || p.grey.rows < run.pattern.rows)
                    continue;
                cv::Mat window, grey, score;
                remapWindow(frames[k - 1], p, p.grey.cols, p.grey.rows, window);
                cv::min(window, 1.0, window);
                cv::max(window, 0.0, window);
                cv::transform(window, grey, cv::Matx13f(1 / 3.f, 1 / 3.f, 1 / 3.f));
                cv::matchTemplate(grey, run.pattern, score, cv::TM_SQDIFF);
                found[r][k] = bestMatch(score) + cv::Point2d(run.pointX, run.pointY);
            }
        }
    state.SetItemsProcessed(state.iterations() * kTracks * (kFrames - 1));
    state.counters["mean_error_px"] = gRemapError = road.meanError([&](int r, int k, double& x, double& y) {
        road.toLatLong(road.runs[r].frames[k], found[r][k].x, found[r][k].y, x, y);
    });
}

// Ten runs of the road: a burst of load on a shared machine weighs less in the mean.
BENCHMARK(BM_TrackFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_OpenCVPyrLK)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVMatchTemplate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVRemapMatchTemplate)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // As ambrel runs the tracker: the matchers' small solves on the calling thread.
    Ambrel::useSingleThreadedBlas();
    const int status =
        benchratio::runWithRatios(argc, argv,
                                  {{"BM_TrackFrame/iterations:10/real_time", "BM_OpenCVPyrLK/real_time"},
                                   {"BM_TrackFrame/iterations:10/real_time", "BM_OpenCVMatchTemplate/real_time"},
                                   {"BM_TrackFrame/iterations:10/real_time", "BM_OpenCVRemapMatchTemplate/real_time"}});
    if (gRemapError > 0)
        std::printf("goal: trackFrame at most 3x remap + matchTemplate per track and frame, with a position error "
                    "no larger (%.3f px against %.3f px)\n",
                    gEngineError, gRemapError);
    if (gLKError > 0 && gTemplateError > 0)
        std::printf("mean position error: trackFrame %.3f px, / calcOpticalFlowPyrLK %.3f px = %.2f, "
                    "/ matchTemplate %.3f px = %.2f\n",
                    gEngineError, gLKError, gEngineError / gLKError, gTemplateError, gEngineError / gTemplateError);
    return status;
}
