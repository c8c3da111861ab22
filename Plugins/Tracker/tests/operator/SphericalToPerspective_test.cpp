// The perspective view cut out of a lat-long image, and the lat-long
// conversions the tracks use.
#include "TrackerGraph.h"

#include <Tracker/ImageBuffer.h>
#include <Tracker/SphericalToPerspectiveIop.h>

#include <Base/qnAngles.h>

#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using namespace TrackerGraph;
using Quennel::Research::SphericalToPerspectiveIop;
namespace QR = Quennel::Research;

constexpr int W = 128, H = 64;

// A lat-long ramp: channel 0 holds the pixel centre's x, channel 1 its y.
std::unique_ptr<NI::ImageBuffer<float>> ramp()
{
    auto image = std::make_unique<NI::ImageBuffer<float>>(W, H, 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            image->at(x, y, 0) = x + 0.5f;
            image->at(x, y, 1) = y + 0.5f;
            image->at(x, y, 2) = 1;
        }
    return image;
}

struct View {
    std::unique_ptr<NI::ImageBuffer<float>> input = ramp();
    std::unique_ptr<SphericalToPerspectiveIop> op;
    View()
    {
        registerTracker();
        op.reset(dynamic_cast<SphericalToPerspectiveIop*>(NI::Op::create("SphericalToPerspective")));
        op->set_input(0, input.get());
    }
    float at(int x, int y, NI::Channel c)
    {
        op->validate(true);
        NI::Row row(x, x + 1);
        op->get(y, x, x + 1, NI::ChannelSet(c), row);
        return row[c][x];
    }
};

// Four-pixel sampling is on again however a test ends.
struct WideSamplingBack {
    ~WideSamplingBack() { QR::setWideViewSampling(true); }
};

TEST(SphericalToPerspective, NameHelpAndKnobs)
{
    View v;
    EXPECT_STREQ(v.op->Class(), "SphericalToPerspective");
    EXPECT_STREQ(v.op->node_help(), "Performs a simple, non-GPU transform from equirectangular to rectilinear for the "
                                    "supplied input at the given boundaries.");
    for (const char* name :
         {"viewingDirection", "viewingExtent", "viewingPadding", "fieldOfView", "blackOutside", "resampleType"})
        EXPECT_TRUE(v.op->knob(name)) << name;
    EXPECT_EQ(v.op->knob("viewingExtent")->num_components(), 4);
    EXPECT_EQ(v.op->knob("resampleType")->get_text(), "Cubic");
}

TEST(SphericalToPerspective, EachViewHasItsOwnFilter)
{
    View a, b;
    ASSERT_TRUE(a.op->set_field("resampleType", 0));
    a.op->validate(true);
    b.op->validate(true);
    EXPECT_EQ(a.op->filter.type(), NI::Filter::Impulse);
    EXPECT_EQ(b.op->filter.type(), NI::Filter::Cubic);
}

// A black-outside view reads only the input pixels its box needs: its
// pixels must be those of the view that samples the whole input (black
// outside off), bit for bit, for small boxes anywhere on the sphere, every
// filter, a changed input and an input one pixel wide; with the samplers
// of four pixels at a time and with the one-pixel sampler alone.
TEST(SphericalToPerspective, BoxViewReadsTheSamePixelsAsTheWholeInput)
{
    WideSamplingBack back;
    for (bool wide : {true, false}) {
        QR::setWideViewSampling(wide);
        struct Case {
            float cx, cy, x0, y0, x1, y1, fov, pad;
            int filter, width;
        };
        const Case cases[] = {
            {64, 32, 56, 26, 72, 38, 1, 8, 1, W},    // the middle, cubic
            {0.5f, 30, -6, 24, 7, 36, 1, 8, 1, W},   // on the seam: the box reaches both edges
            {127, 33, 120, 28, 134, 40, 2, 4, 2, W}, // past the right edge, linear, fov 2
            {40, 62, 34, 56, 46, 70, 0.5f, 8, 0, W}, // by the top pole, impulse, fov 0.5
            {90, 1, 84, -5, 96, 7, 0, 8, 1, W},      // by the bottom pole, fov from the box
            {0, 10, -3, 7, 3, 13, 1, 2, 1, 1},       // an input one pixel wide
        };
        for (const Case& c : cases) {
            View boxed, whole;
            if (c.width != W)
                for (View* v : {&boxed, &whole}) {
                    v->input = std::make_unique<NI::ImageBuffer<float>>(c.width, H, 3);
                    for (int y = 0; y < H; ++y)
                        for (int x = 0; x < c.width; ++x)
                            for (int k = 0; k < 3; ++k)
                                v->input->at(x, y, k) = std::sin(0.37f * x + 0.11f * y + k);
                    v->op->set_input(0, v->input.get());
                }
            for (View* v : {&boxed, &whole}) {
                v->op->set_field("viewingDirection", c.cx, c.cy);
                v->op->set_field("viewingExtent", c.x0, c.y0, c.x1, c.y1);
                v->op->set_field("viewingPadding", c.pad);
                v->op->set_field("fieldOfView", c.fov);
                v->op->set_field("resampleType", c.filter);
            }
            whole.op->set_field("blackOutside", false);
            for (int pass = 0; pass < 2; ++pass) {
                if (pass == 1) // the input at another frame: new pixels under the same box
                    for (View* v : {&boxed, &whole}) {
                        for (int y = 0; y < H; ++y)
                            for (int x = 0; x < v->input->width; ++x)
                                v->input->at(x, y, 0) += 0.25f * ((x * 7 + y * 3) % 5);
                        v->input->setOutputContext(NI::OutputContext(2, 1));
                    }
                boxed.op->validate(true);
                whole.op->validate(true);
                const int y0 = int(std::ceil(c.y0 - c.pad)), y1 = int(std::floor(c.y1 + c.pad));
                const int x0 = int(std::ceil(c.x0 - c.pad)), x1 = int(std::floor(c.x1 + c.pad));
                const NI::ChannelSet rgb(NI::Mask_RGB);
                for (int y = std::max(y0, boxed.op->info().y()); y <= std::min(y1, boxed.op->info().t() - 1); ++y) {
                    const int a = std::max(x0, boxed.op->info().x()), b = std::min(x1, boxed.op->info().r() - 1);
                    NI::Row got(a, b + 1), want(a, b + 1);
                    boxed.op->get(y, a, b + 1, rgb, got);
                    whole.op->get(y, a, b + 1, rgb, want);
                    for (NI::Channel ch : rgb)
                        for (int x = a; x <= b; ++x)
                            ASSERT_EQ(got[ch][x], want[ch][x])
                                << "case at " << c.cx << "," << c.cy << " pass " << pass << " wide " << wide
                                << " pixel " << x << "," << y << " channel " << ch;
                }
            }
        }
    }
}

// Taps of weight 0 are left out of a sample: an infinite input value there
// must not make it NaN. A view centred on a pixel (whose samples near the
// centre fall on pixel centres, five taps an axis, four of them weighing 0)
// over infinite values reads what the whole input's view reads, NaN where
// that is NaN, with either sampler.
TEST(SphericalToPerspective, InfiniteValuesReadAsTheWholeInputReadsThem)
{
    WideSamplingBack back;
    for (bool wide : {true, false}) {
        QR::setWideViewSampling(wide);
        View boxed, whole;
        for (View* v : {&boxed, &whole}) {
            v->input->at(64, 32, 0) = std::numeric_limits<float>::infinity();
            v->input->at(62, 35, 1) = -std::numeric_limits<float>::infinity();
            v->op->set_field("viewingDirection", 64.0f, 32.0f);
            v->op->set_field("viewingExtent", 56.0f, 26.0f, 72.0f, 38.0f);
            v->op->set_field("viewingPadding", 8.0f);
            v->op->set_field("fieldOfView", 1.0f);
            v->op->validate(true);
        }
        whole.op->set_field("blackOutside", false);
        whole.op->validate(true);
        const NI::ChannelSet rgb(NI::Mask_RGB);
        int finite = 0;
        for (int y = 18; y <= 46; ++y) {
            NI::Row got(48, 81), want(48, 81);
            boxed.op->get(y, 48, 81, rgb, got);
            whole.op->get(y, 48, 81, rgb, want);
            for (NI::Channel ch : rgb)
                for (int x = 48; x <= 80; ++x) {
                    const float a = got[ch][x], b = want[ch][x];
                    ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b)))
                        << "wide " << wide << " pixel " << x << "," << y << " channel " << ch << ": " << a
                        << " against " << b;
                    finite += std::isfinite(a);
                }
        }
        EXPECT_GT(finite, 0);
    }
}

// A view re-pointed in the same frame copies the pixels it held and reads
// the rest: values that are not finite among those read count as much as
// among the whole input's.
TEST(SphericalToPerspective, InfiniteValuesReadAfterFiniteOnesOfTheSameFrame)
{
    WideSamplingBack back;
    for (bool wide : {true, false}) {
        QR::setWideViewSampling(wide);
        View boxed, whole;
        whole.op->set_field("blackOutside", false);
        for (View* v : {&boxed, &whole}) {
            v->input->at(64, 32, 0) = std::numeric_limits<float>::infinity();
            v->input->at(62, 35, 1) = -std::numeric_limits<float>::infinity();
            v->op->set_field("viewingDirection", 64.0f, 32.0f);
            v->op->set_field("viewingPadding", 8.0f);
            v->op->set_field("fieldOfView", 1.0f);
        }
        const NI::ChannelSet rgb(NI::Mask_RGB);
        // First a box well clear of them, then one over them.
        const float boxes[2][4] = {{84, 26, 96, 38}, {56, 26, 72, 38}};
        int finite = 0;
        for (const auto& b : boxes) {
            for (View* v : {&boxed, &whole}) {
                v->op->set_field("viewingExtent", b[0], b[1], b[2], b[3]);
                v->op->invalidate();
                v->op->validate(true);
            }
            const int x0 = int(b[0]), x1 = int(b[2]);
            boxed.op->forget_request();
            boxed.op->request(x0, int(b[1]), x1 + 1, int(b[3]) + 1, rgb, 1);
            for (int y = int(b[1]); y <= int(b[3]); ++y) {
                NI::Row got(x0, x1 + 1), want(x0, x1 + 1);
                boxed.op->get(y, x0, x1 + 1, rgb, got);
                whole.op->get(y, x0, x1 + 1, rgb, want);
                for (NI::Channel ch : rgb)
                    for (int x = x0; x <= x1; ++x) {
                        const float a = got[ch][x], w = want[ch][x];
                        ASSERT_TRUE(a == w || (std::isnan(a) && std::isnan(w)))
                            << "wide " << wide << " box " << x0 << " pixel " << x << "," << y << " channel " << ch
                            << ": " << a << " against " << w;
                        finite += std::isfinite(a);
                    }
            }
        }
        EXPECT_GT(finite, 0);
    }
}

// A view re-pointed again and again (as a track's view is for its search
// area, preview and next pattern, frame after frame) keeps what it read
// only where that is still right: after every step its pixels over the
// padded box are those of a view that samples the whole input, bit for bit.
TEST(SphericalToPerspective, ARepointedViewShowsWhatAFreshViewShows)
{
    struct Step {
        float cx, cy, x0, y0, x1, y1, fov;
        int filter;
        bool newFrame;
        const char* what;
    };
    const Step steps[] = {
        {64, 32, 50, 20, 78, 44, 1, 1, false, "first box"},
        {64, 32, 56, 26, 70, 38, 1, 1, false, "a box inside it"},
        {64, 32, 56, 26, 70, 38, 1, 1, true, "the same box at the next frame"},
        {64, 32, 60, 20, 90, 44, 1, 1, false, "a box reaching past it"},
        {66.3f, 31.2f, 60, 20, 90, 44, 1, 1, false, "another direction"},
        {66.3f, 31.2f, 60, 20, 90, 44, 1.6f, 1, false, "another fov"},
        {66.3f, 31.2f, 62, 22, 88, 42, 1.6f, 2, false, "linear, inside"},
        {66.3f, 31.2f, 62, 22, 88, 42, 1.6f, 0, true, "impulse, next frame"},
        {1.5f, 60, -10, 52, 12, 70, 1, 1, true, "over the seam and the pole"},
        {1.5f, 60, -4, 56, 6, 66, 1, 1, false, "inside that"},
    };
    View kept, whole;
    whole.op->set_field("blackOutside", false);
    int frame = 1;
    for (const Step& s : steps) {
        if (s.newFrame) {
            ++frame;
            for (View* v : {&kept, &whole}) {
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x)
                        v->input->at(x, y, 2) = std::sin(0.3f * x * frame + 0.7f * y);
                v->input->setOutputContext(NI::OutputContext(frame, 1));
            }
        }
        for (View* v : {&kept, &whole}) {
            v->op->set_field("viewingDirection", s.cx, s.cy);
            v->op->set_field("viewingExtent", s.x0, s.y0, s.x1, s.y1);
            v->op->set_field("fieldOfView", s.fov);
            v->op->set_field("resampleType", s.filter);
            v->op->set_field("viewingPadding", 8);
            v->op->invalidate();
            v->op->validate(true);
        }
        const NI::ChannelSet rgb(NI::Mask_RGB);
        const int x0 = int(std::ceil(s.x0 - 8)), x1 = int(std::floor(s.x1 + 8));
        kept.op->forget_request();
        kept.op->request(x0, int(std::ceil(s.y0)), x1 + 1, int(std::floor(s.y1)) + 1, rgb, 1);
        for (int y = int(std::ceil(s.y0 - 8)); y <= int(std::floor(s.y1 + 8)); ++y) {
            NI::Row got(x0, x1 + 1), want(x0, x1 + 1);
            kept.op->get(y, x0, x1 + 1, rgb, got);
            whole.op->get(y, x0, x1 + 1, rgb, want);
            for (NI::Channel ch : rgb)
                for (int x = x0; x <= x1; ++x)
                    ASSERT_EQ(got[ch][x], want[ch][x]) << s.what << ": pixel " << x << "," << y << " channel " << ch;
        }
    }
}

TEST(SphericalToPerspective, ViewCentreShowsTheInputAtTheDirection)
{
    View v;
    for (auto [dx, dy] : {std::pair<int, int>{40, 30}, {64, 32}, {90, 20}}) {
        ASSERT_TRUE(v.op->set_field("viewingDirection", dx, dy));
        ASSERT_TRUE(v.op->set_field("viewingExtent", dx - 8, dy - 8, dx + 8, dy + 8));
        EXPECT_NEAR(v.at(dx, dy, NI::Chan_Red), dx + 0.5f, 1e-3) << dx;
        EXPECT_NEAR(v.at(dx, dy, NI::Chan_Green), dy + 0.5f, 1e-3) << dy;
    }
}

// The same sphere seen across the wrap seam and away from it: an image and
// its copy turned half round (columns rolled by half the width) give the same
// view, so the samples at the seam take their taps from the other edge.
TEST(SphericalToPerspective, AViewAcrossTheSeamReadsTheOtherEdge)
{
    const auto value = [](int x, int y) {
        return static_cast<float>(std::sin((x + 0.5) * 8 * Quennel::Base::kPi / W) +
                                  std::cos((y + 0.5) * 3 * Quennel::Base::kPi / H));
    };
    View seam, away;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            seam.input->at(x, y, 0) = value(x, y);
            away.input->at((x + W / 2) % W, y, 0) = value(x, y);
        }
    // Off the pixel centres (a direction between pixels, a smaller view), so
    // that every filter tap counts.
    const float dy = 30;
    for (auto [v, dx] : {std::pair<View*, float>{&seam, 0.3f}, {&away, W / 2.0f + 0.3f}}) {
        ASSERT_TRUE(v->op->set_field("viewingDirection", dx, dy));
        ASSERT_TRUE(v->op->set_field("viewingExtent", dx - 8, dy - 8, dx + 8, dy + 8));
        ASSERT_TRUE(v->op->set_field("fieldOfView", 0.7f));
    }
    for (int y = 22; y <= 38; y += 4)
        for (int i = -8; i <= 8; ++i)
            EXPECT_NEAR(seam.at(i, y, NI::Chan_Red), away.at(i + W / 2, y, NI::Chan_Red), 1e-3) << i << " " << y;
}

TEST(SphericalToPerspective, BlackOutsideThePaddedBox)
{
    View v;
    v.op->set_field("viewingDirection", 64, 32);
    v.op->set_field("viewingExtent", 50, 20, 78, 44);
    v.op->set_field("viewingPadding", 2);
    EXPECT_EQ(v.at(64, 17, NI::Chan_Blue), 0); // row below the padded box
    EXPECT_EQ(v.at(47, 32, NI::Chan_Blue), 0); // column left of it
    EXPECT_NEAR(v.at(48, 32, NI::Chan_Blue), 1, 1e-4);
    EXPECT_NEAR(v.at(64, 18, NI::Chan_Blue), 1, 1e-4);
    v.op->set_field("blackOutside", 0);
    EXPECT_NEAR(v.at(64, 17, NI::Chan_Blue), 1, 1e-4);
    EXPECT_NEAR(v.at(47, 32, NI::Chan_Blue), 1, 1e-4);

    // The box grows to hold the padded view; the format stays the input's.
    v.op->set_field("viewingExtent", -5, -6, W + 5, H + 7);
    v.op->set_field("viewingPadding", 1);
    v.op->validate(true);
    EXPECT_EQ(v.op->info().x(), -6);
    EXPECT_EQ(v.op->info().y(), -7);
    EXPECT_EQ(v.op->info().r(), W + 6);
    EXPECT_EQ(v.op->info().t(), H + 8);
    EXPECT_EQ(v.op->format().width(), W);
}

TEST(SphericalToPerspective, FarBoxesKeepTheOutputBoxWithinInt)
{
    struct Case {
        float x, y, r, t, padding;
        int bx, by, br, bt;
    };
    constexpr int far = 1000000000;
    for (const Case& c : {Case{-1e30f, 0, 1e30f, H, 0, -far, 0, far, H}, Case{0, -3e9f, W, 3e9f, 0, 0, -far, W, far},
                          Case{0, 0, W, H, 1e12f, -far, -far, far, far}}) {
        View v;
        ASSERT_TRUE(v.op->set_field("viewingExtent", c.x, c.y, c.r, c.t));
        ASSERT_TRUE(v.op->set_field("viewingPadding", c.padding));
        v.op->validate(true);
        EXPECT_EQ(v.op->info().x(), c.bx) << c.x << " " << c.padding;
        EXPECT_EQ(v.op->info().y(), c.by) << c.y << " " << c.padding;
        EXPECT_EQ(v.op->info().r(), c.br) << c.r << " " << c.padding;
        EXPECT_EQ(v.op->info().t(), c.bt) << c.t << " " << c.padding;
    }
}

TEST(SphericalToPerspective, ViewOffsetsMapBackToTheLatLongImage)
{
    View v;
    v.op->set_field("resampleType", 2); // linear: the ramp reads back where it was sampled
    const float cx = 60, cy = 36, distance = 0.8f;
    v.op->set_field("viewingDirection", cx, cy);
    v.op->set_field("viewingExtent", cx - 12, cy - 12, cx + 12, cy + 12);
    v.op->set_field("fieldOfView", distance);
    v.op->validate(true);
    for (auto [px, py] : {std::pair<int, int>{60, 36}, {52, 30}, {70, 44}, {66, 27}}) {
        float x = 0, y = 0;
        QR::latLongFromViewOffset(v.input.get(), px, py, cx, cy, distance, x, y);
        EXPECT_NEAR(x + 0.5f, v.at(px, py, NI::Chan_Red), 1e-3) << px << " " << py;
        EXPECT_NEAR(y + 0.5f, v.at(px, py, NI::Chan_Green), 1e-3) << px << " " << py;
    }
    float x = 1, y = 1;
    QR::latLongFromViewOffset(nullptr, 1, 2, 3, 4, 1, x, y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
}

// Every pixel of a track's view shows the lat-long position its geometry
// gives for that pixel: views centred between pixels, near the poles and at
// the seam, with fovs 0.5, 1 and 2 (a linear filter reads the ramp back
// where it sampled; taps across the seam or a pole are left out).
TEST(SphericalToPerspective, ViewPixelsShowWhereTheirGeometrySays)
{
    struct Case {
        double cx, cy;
        int half;
    };
    for (const Case& c : {Case{60.37, 36.81, 12}, Case{20.5, 52.25, 8}, Case{100.9, 7.6, 8}, Case{127.8, 30.2, 10},
                          Case{0.3, 33.3, 10}}) {
        for (float fov : {0.5f, 1.0f, 2.0f}) {
            SCOPED_TRACE(std::to_string(c.cx) + " " + std::to_string(c.cy) + " fov " + std::to_string(fov));
            View v;
            v.op->set_field("resampleType", 2);
            v.op->set_field("viewingDirection", float(c.cx), float(c.cy));
            const float x0 = std::floor(float(c.cx)) - c.half, y0 = std::floor(float(c.cy)) - c.half;
            v.op->set_field("viewingExtent", x0, y0, x0 + 2 * c.half, y0 + 2 * c.half);
            v.op->set_field("fieldOfView", fov);
            v.op->set_field("viewingPadding", 8); // as the tracks pad theirs
            v.input->validate(true);
            const QR::TrackViewGeometry view(v.input.get(), float(c.cx), float(c.cy), fov);
            int checked = 0;
            for (int j = int(y0); j <= int(y0) + 2 * c.half; ++j)
                for (int i = int(x0); i <= int(x0) + 2 * c.half; ++i) {
                    double x = 0, y = 0;
                    ASSERT_TRUE(view.toFrame(i, j, x, y)) << i << " " << j;
                    if (x < 1 || x > W - 1 || y < 1 || y > H - 1)
                        continue;
                    EXPECT_NEAR(v.at(i, j, NI::Chan_Red), x, 2e-3) << i << " " << j;
                    EXPECT_NEAR(v.at(i, j, NI::Chan_Green), y, 2e-3) << i << " " << j;
                    ++checked;
                }
            EXPECT_GT(checked, c.half * c.half) << "too few pixels away from the seam and the poles";
        }
    }
}

// A track's view shows its track point and maps it back, also on images a
// pixel wide or high, where half a pixel is a quarter turn or more.
TEST(SphericalToPerspective, TrackViewsShowTheirTrackPointOnEverySize)
{
    struct Size {
        int w, h;
        double x, y;
    };
    for (const Size& c : {Size{1, 1, 0.5, 0.5}, Size{1, 9, 0.5, 4.5}, Size{9, 1, 8.75, 0.5}, Size{2, 2, 1, 1},
                          Size{W, H, 0.25, 31}, Size{W, H, 100, 2}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        NI::ImageBuffer<float> image(c.w, c.h, 1);
        image.validate(true);
        for (double fov : {0.5, 1.0, 2.0}) {
            const QR::TrackViewGeometry view(&image, c.x, c.y, fov);
            double px = -1, py = -1, x = -1, y = -1;
            ASSERT_TRUE(view.toView(c.x, c.y, px, py)) << fov;
            ASSERT_TRUE(view.toFrame(px, py, x, y)) << fov;
            EXPECT_NEAR(x, c.x, 1e-6) << fov;
            EXPECT_NEAR(y, c.y, 1e-6) << fov;
        }
    }
}

TEST(SphericalToPerspective, LatLongOfPixelsAndDirections)
{
    View v;
    struct Case {
        double x, y, longitude, latitude;
    };
    for (const Case& c :
         {Case{0, 0, 0, -90}, Case{W, H, 0, 90}, Case{W / 2.0, H / 2.0, 180, 0}, Case{W / 4.0, H * 0.75, 90, 45}}) {
        double lon = -1, lat = -1;
        QR::pixelToLatLong(v.op.get(), c.x, c.y, lon, lat);
        EXPECT_DOUBLE_EQ(lon, c.longitude) << c.x;
        EXPECT_DOUBLE_EQ(lat, c.latitude) << c.y;
    }
    double lon = 1, lat = 1;
    QR::pixelToLatLong(nullptr, 3, 4, lon, lat);
    EXPECT_EQ(lon, 0);
    EXPECT_EQ(lat, 0);

    float longitude = 0, latitude = 0;
    EXPECT_FLOAT_EQ(QR::directionToLatLong(1, 0, 0, longitude, latitude), Quennel::Base::kHalfPiF);
    EXPECT_FLOAT_EQ(latitude, 0);
    QR::directionToLatLong(0, 0, -1, longitude, latitude);
    EXPECT_FLOAT_EQ(longitude, 0);
    EXPECT_FLOAT_EQ(latitude, 0);
    QR::directionToLatLong(0, 3, 0, longitude, latitude);
    EXPECT_FLOAT_EQ(latitude, Quennel::Base::kHalfPiF);
}

TEST(SphericalToPerspective, DistancesStayFiniteAndPositive)
{
    View v;
    v.input->validate(true);
    struct Case {
        float cx, cy, x0, y0, x1, y1;
    };
    // W pixels are 360 degrees: W / 6 is a 60-degree half-angle, W / 12 half of a 60-degree box.
    const float sixty = W / 6.0f, thirty = W / 12.0f;
    for (const Case& c : {Case{64, 32, 64, 32, 64, 32}, Case{64, 32, 64 - thirty, 32, 64 + thirty, 32},
                          Case{64, 32, 64 - sixty, 32, 64 + sixty, 32}, Case{64, 32, 70, 32, 80, 40}}) {
        const float fov = QR::fieldOfViewForBox(v.input.get(), c.cx, c.cy, c.x0, c.y0, c.x1, c.y1);
        EXPECT_TRUE(std::isfinite(fov) && fov > 0 && fov <= 1) << c.x1;
        v.op->set_field("viewingDirection", c.cx, c.cy);
        v.op->set_field("viewingExtent", c.x0, c.y0, c.x1, c.y1);
        v.op->set_field("fieldOfView", 0);
        v.op->validate(true);
        const float distance = v.op->viewDistance();
        EXPECT_TRUE(std::isfinite(distance) && distance > 0) << c.x1;
        if (c.x0 == c.x1) {
            EXPECT_EQ(distance, 0.5f); // the limit of m / tan(2m) for an empty box
        }
    }
    EXPECT_FLOAT_EQ(QR::fieldOfViewForBox(v.input.get(), 64, 32, 64, 32, 64, 32), 1);
    EXPECT_EQ(QR::fieldOfViewForBox(nullptr, 0, 0, -1, -1, 1, 1), 1);
    // A box to one side uses the half-angles on that side only.
    const double m = 10.0 / W * Quennel::Base::kTwoPi;
    EXPECT_NEAR(QR::fieldOfViewForBox(v.input.get(), 64, 32, 70, 32, 74, 32), 2 * m / std::tan(2 * m), 1e-6);
    // Beyond 45 degrees the half-angle is held short of it: still a positive distance.
    EXPECT_GT(QR::fieldOfViewForBox(v.input.get(), 64, 32, 64, 32, 64 + sixty, 32), 0);

    // A zero extent with the automatic distance renders numbers, not NaN.
    v.op->set_field("viewingDirection", 64, 32);
    v.op->set_field("viewingExtent", 64, 32, 64, 32);
    v.op->set_field("blackOutside", 0);
    for (int y : {0, 16, 32, 63})
        for (int x : {0, 30, 64, 127})
            EXPECT_TRUE(std::isfinite(v.at(x, y, NI::Chan_Red))) << x << " " << y;
}

} // namespace

// The samplers of four and eight pixels at a time give the one-pixel
// sampler's bits: rows of every length and start (the last block overlaps
// the pixels before it), and channel sets the window does not hold in order.
TEST(SphericalToPerspective, WideSamplersGiveTheOnePixelSamplersBits)
{
    WideSamplingBack back;
    View wide, narrow;
    for (View* v : {&wide, &narrow}) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < 3; ++k)
                    v->input->at(x, y, k) = std::sin(0.37f * x + 0.11f * y + 1.7f * k);
        v->op->set_field("viewingDirection", 64.0f, 32.0f);
        v->op->set_field("viewingExtent", 40.0f, 20.0f, 88.0f, 44.0f);
        v->op->set_field("viewingPadding", 4.0f);
        v->op->set_field("fieldOfView", 1.0f);
        v->op->validate(true);
    }
    const NI::ChannelSet sets[] = {NI::ChannelSet(NI::Mask_RGB), NI::ChannelSet{NI::Chan_Green, NI::Chan_Blue},
                                   NI::ChannelSet{NI::Chan_Red, NI::Chan_Blue}, NI::ChannelSet(NI::Chan_Blue)};
    for (const NI::ChannelSet& set : sets)
        for (int a = 40; a < 52; a += 3)
            for (int n = 1; n <= 21; ++n)
                for (int y = 24; y <= 40; y += 8) {
                    NI::Row got(a, a + n), want(a, a + n);
                    QR::setWideViewSampling(true);
                    wide.op->get(y, a, a + n, set, got);
                    QR::setWideViewSampling(false);
                    narrow.op->get(y, a, a + n, set, want);
                    for (NI::Channel ch : set)
                        for (int x = a; x < a + n; ++x)
                            ASSERT_EQ(got[ch][x], want[ch][x]) << "row " << y << " from " << a << " length " << n
                                                               << " pixel " << x << " channel " << ch;
                }
}
