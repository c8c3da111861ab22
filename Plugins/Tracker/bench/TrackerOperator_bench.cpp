// The tracker operator's two pixel roads, each beside an OpenCV yardstick run
// in the same process on the same floats:
// - the stabilised render of a 2048 x 1024 x 3 lat-long (pan, tilt, roll 30,
//   10, 5, cubic) against cv::remap with INTER_CUBIC, its map of the same turn
//   made in the call;
// - a 256 x 256 SphericalToPerspective view read through the host's rows
//   against cv::remap of that view's map (made once, outside the timing).

#include <TestSupport/RatioReport.h>

#include <Tracker/ImageBuffer.h>
#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <Base/qnAngles.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Row.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

namespace NI = Norv::Image;
namespace QR = Quennel::Research;
using Quennel::Base::kPi;

// The same synthetic footage is kept as a tracker buffer and as an OpenCV matrix. In the first
// pair the operator renders a whole plane, while turnMap works out the same rotation for remap. In
// the second, ViewRig serves twice: its reads are timed, and with a coordinate ramp as input it
// yields the map that remap needs. Operators go through a fixed order: register the class, create
// by name, connect the input, set the values, validate, then read pixels.
constexpr int kWidth = 2048, kHeight = 1024, kDepth = 3;
constexpr int kView = 256;

void registerClasses()
{
    // Being static, the descriptions are built on the first call and last until the program ends;
    // further calls do nothing.
    static const NI::Description tracker(QR::Tracker4Iop::registeredClassName().c_str(), QR::buildTracker, "bench");
    static const NI::Description view(QR::SphericalToPerspectiveIop::registeredClassName(),
                                      QR::buildSphericalToPerspective, "bench");
}

float texture(int x, int y, int c)
{
    return 0.5f + 0.25f * std::sin(0.021f * x + 1.3f * c) * std::cos(0.017f * y) + 0.2f * std::sin(0.11f * (x + y));
}

struct Footage {
    NI::ImageBuffer<float> buffer{kWidth, kHeight, kDepth};
    cv::Mat mat = cv::Mat(kHeight, kWidth, CV_32FC3);
    Footage()
    {
        // The chained assignment stores one computed float in both forms, so the two sides can't
        // drift apart. The values stay within 0.05 and 0.95.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < kDepth; ++c)
                    buffer.at(x, y, c) = mat.at<cv::Vec3f>(y, x)[c] = texture(x, y, c);
    }
};

Footage& footage()
{
    static Footage f;
    return f;
}

void BM_TrackerStabilize(benchmark::State& state)
{
    registerClasses();
    std::unique_ptr<QR::Tracker4Iop> op(dynamic_cast<QR::Tracker4Iop*>(NI::Op::create("S_Tracker1_0")));
    op->set_input(0, &footage().buffer);
    op->knob("transform")->from_script("stabilize");
    // Pan, tilt and roll in degrees. turnMap repeats these numbers, so both places must change
    // together or the pair no longer does the same turn.
    op->knob("pan_tilt_roll")->from_script("{30 10 5}");
    op->validate(true);
    for (auto _ : state) {
        // Each iteration makes a fresh plane, so its setup is part of the measured time.
        NI::ImagePlane plane(op->info().box(), true, NI::Mask_RGB);
        op->renderPlane(plane); // past the host's plane cache
        benchmark::DoNotOptimize(plane.readable());
    }
}

// The same turn as the tracker's: output pixel centre to a direction, turned
// by M^-1 (M = Rz(roll) Rx(-tilt) Ry(pan)), to the source pixel.
void turnMap(cv::Mat& mapX, cv::Mat& mapY)
{
    const float k = static_cast<float>(kPi / 180.0);
    NI::Matrix4 m;
    // Rotations don't commute: these calls in this order build the product Rz Rx Ry, which applies
    // the pan to a vector first. Tilt enters with a negative sign.
    m.rotateZ(5 * k);
    m.rotateX(-10 * k);
    m.rotateY(30 * k);
    const NI::Matrix4 inv = m.inverse();
    mapX.create(kHeight, kWidth, CV_32F);
    mapY.create(kHeight, kWidth, CV_32F);
    for (int y = 0; y < kHeight; ++y) {
        // Half a pixel is added to reach the centre: row 0 lies at about -89.91 degrees and row
        // 511 at about -0.09, just below the equator.
        const double lat = (y + 0.5) / kHeight * kPi - kPi / 2;
        for (int x = 0; x < kWidth; ++x) {
            const double lon = (x + 0.5) / kWidth * 2 * kPi - kPi;
            // Longitude 0, the middle of the picture, looks along -z. That is why the way back
            // below uses atan2(s.x, -s.z).
            const NI::Vector3 d(static_cast<float>(std::cos(lat) * std::sin(lon)), static_cast<float>(std::sin(lat)),
                                static_cast<float>(-std::cos(lat) * std::cos(lon)));
            const NI::Vector3 s = inv.vtransform(d);
            // Rounding can push s.y slightly past 1 in size, where asin would return NaN; the
            // clamp prevents that.
            const double sl = std::atan2(s.x, -s.z), sa = std::asin(std::max(-1.f, std::min(1.f, s.y)));
            // Undoes the pixel-to-angle step, including the half pixel: longitude 0 gives 2048 / 2
            // - 0.5 = 1023.5, midway between columns 1023 and 1024. Without a turn, each pixel
            // would map to itself.
            mapX.at<float>(y, x) = static_cast<float>((sl + kPi) / (2 * kPi) * kWidth - 0.5);
            mapY.at<float>(y, x) = static_cast<float>((sa + kPi / 2) / kPi * kHeight - 0.5);
        }
    }
}

void BM_OpenCVRemapTurn(benchmark::State& state)
{
    cv::Mat out, mapX, mapY;
    for (auto _ : state) {
        turnMap(mapX, mapY);
        // Wrapping joins the left and right edges: a cubic sample just past column 2047 also reads
        // columns 0 and 1.
        cv::remap(footage().mat, out, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_WRAP);
        benchmark::DoNotOptimize(out.data);
    }
}

struct ViewRig {
    std::unique_ptr<QR::SphericalToPerspectiveIop> op;
    // The view is centred in the footage: x0 = 1024 - 128 = 896 and y0 = 512 - 128 = 384. These
    // initialisers run before the constructor body, which uses both.
    int x0 = kWidth / 2 - kView / 2, y0 = kHeight / 2 - kView / 2;
    ViewRig()
    {
        registerClasses();
        op.reset(dynamic_cast<QR::SphericalToPerspectiveIop*>(NI::Op::create("SphericalToPerspective")));
        op->set_input(0, &footage().buffer);
        op->set_field("viewingDirection", kWidth / 2, kHeight / 2);
        // The last two values are inclusive corners, 1151 and 639. The row calls in read use an
        // exclusive right end instead, 1152.
        op->set_field("viewingExtent", x0, y0, x0 + kView - 1, y0 + kView - 1);
        op->validate(true);
    }
    // Rows hold each channel separately and are indexed by absolute x, hence x0 + i; the output is
    // interleaved from 0. Channel c is at c + 1 in the row. View pixel (2, 1) starts at (256 + 2)
    // * 3 = 774. The vector is allocated on the first call and reused after that.
    void read(std::vector<float>& out)
    {
        out.resize(static_cast<std::size_t>(kView) * kView * kDepth);
        NI::Row row(x0, x0 + kView);
        for (int j = 0; j < kView; ++j) {
            op->get(y0 + j, x0, x0 + kView, NI::Mask_RGB, row);
            for (int c = 0; c < kDepth; ++c)
                for (int i = 0; i < kView; ++i)
                    out[(static_cast<std::size_t>(j) * kView + i) * kDepth + c] =
                        row[static_cast<NI::Channel>(c + 1)][x0 + i];
        }
    }
};

void BM_TrackerPerspectiveView(benchmark::State& state)
{
    ViewRig rig;
    std::vector<float> out;
    for (auto _ : state) {
        rig.read(out);
        benchmark::DoNotOptimize(out.data());
    }
}

// The view's own map, read back from a view of a coordinate ramp.
void viewMap(cv::Mat& mapX, cv::Mat& mapY)
{
    NI::ImageBuffer<float> ramp(kWidth, kHeight, 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Each ramp pixel holds its own coordinates, so a view pixel that looks at source
            // position (1000, 500) reads back those two numbers, which is just what remap wants.
            ramp.at(x, y, 0) = static_cast<float>(x);
            ramp.at(x, y, 1) = static_cast<float>(y);
            ramp.at(x, y, 2) = 0;
        }
    ViewRig rig;
    // This rig is local, so changing its input doesn't affect the timed one. The ramp is declared
    // first and so outlives the operator that reads it.
    rig.op->set_input(0, &ramp);
    rig.op->set_field("resampleType", 2);
    std::vector<float> values;
    rig.read(values);
    mapX.create(kView, kView, CV_32F);
    mapY.create(kView, kView, CV_32F);
    for (int j = 0; j < kView; ++j)
        for (int i = 0; i < kView; ++i) {
            // The stride of 3 is the channel count: channel 0 carries x, channel 1 carries y, and
            // the third is ignored.
            mapX.at<float>(j, i) = values[(static_cast<std::size_t>(j) * kView + i) * 3];
            mapY.at<float>(j, i) = values[(static_cast<std::size_t>(j) * kView + i) * 3 + 1];
        }
}

void BM_OpenCVRemapView(benchmark::State& state)
{
    cv::Mat mapX, mapY, out;
    viewMap(mapX, mapY);
    for (auto _ : state) {
        cv::remap(footage().mat, out, mapX, mapY, cv::INTER_CUBIC, cv::BORDER_WRAP);
        benchmark::DoNotOptimize(out.data);
    }
}

BENCHMARK(BM_TrackerStabilize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVRemapTurn)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackerPerspectiveView)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVRemapView)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_TrackerStabilize/real_time", "BM_OpenCVRemapTurn/real_time"},
                                      {"BM_TrackerPerspectiveView/real_time", "BM_OpenCVRemapView/real_time"}});
}
