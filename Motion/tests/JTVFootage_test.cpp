// The stitcher's solver and settings (the opposite field refreshed on every
// iteration, the largest stable primal step, the matching pyramid's blur) on pairs cut from a real photograph
// whose motion is known exactly: a turn with a shift, two views of the
// panorama a little apart, and a plain shift beside TV. Their sky and
// asphalt are flat: there the fields must carry the motion of the
// textured border inward.

#include "MotionTestSupport.h"

#include "MotionFootage.h"

#include "Motion/qirMotionEstimator.h"
#include "Motion/qirPrimalDual.h"
#include "Base/qnAngles.h"

#include <array>

namespace {

using namespace motiontest;
using Qir::ImagePyramid::GaussianImagePyramidFactory;
using Qir::MotionEstimator::MotionEstimator;
using Qir::MotionEstimator::MotionEstimatorParameters;
using Quennel::Base::kPi;
using namespace Qir::NumericalOptimisation::Motion::PrimalDual;

using Point = std::array<double, 2>;
using Map = std::function<Point(double, double)>;

// A pair and its exact correspondences: second(x) = first(toFirst(x)) and
// first(x) = second(toSecond(x)).
struct Fixture {
    ImagePtr first, second;
    Map toFirst, toSecond;
};

class JTVFootageTest : public MotionTest {
protected:
    void SetUp() override
    {
        MotionTest::SetUp();
        photo_ = motionfootage::firstPhotograph(TESSIM_SOURCE_DIR);
        if (photo_.grey.empty())
            GTEST_SKIP() << "no footage in .cache/footage (scripts/fetch-footage.sh puts it there)";
        params_.initialScale = 1.f;
        params_.levelRatio = 0.8f;
        params_.minimumLevelSize = 30;
        params_.iterations.addValue(8);
        params_.warps.addValue(4);
        params_.windowRadius.addValue(2);
    }

    ImagePtr estimate(Qir::NumericalOptimisation::Motion::MotionSolver& solver, const Fixture& f)
    {
        GaussianImagePyramidFactory factory(Qir::MotionEstimator::matchingPyramidSigma(params_.levelRatio));
        MotionEstimator estimator(solver, factory, params_);
        const ImagePtr v = managed(f.first->box(), 4, 0.f);
        estimator.estimateVectors(f.first, f.second, v);
        return v;
    }

    // Mean end-point error of both fields over the pixels whose partner lies
    // 10 px inside the picture; NaN counts as a huge error.
    static double error(const Image& v, const Fixture& f)
    {
        const Box& b = v.box();
        const auto inside = [&](const Point& p) {
            return p[0] >= b.x0 + 10 && p[0] < b.x1 - 10 && p[1] >= b.y0 + 10 && p[1] < b.y1 - 10;
        };
        double sum = 0.0;
        long n = 0;
        for (int field = 0; field < 2; ++field)
            for (int y = b.y0 + 10; y < b.y1 - 10; ++y)
                for (int x = b.x0 + 10; x < b.x1 - 10; ++x) {
                    const Point p = field == 0 ? f.toFirst(x, y) : f.toSecond(x, y);
                    if (!inside(p))
                        continue;
                    const double e =
                        std::hypot(at(v, x, y, 2 * field) - (p[0] - x), at(v, x, y, 2 * field + 1) - (p[1] - y));
                    sum += std::isfinite(e) ? e : 1e6;
                    ++n;
                }
        return n ? sum / static_cast<double>(n) : 1e6;
    }

    // The whole photograph, and it turned by `degrees` about its centre and
    // moved by (tx, ty).
    Fixture turned(double degrees, double tx, double ty) const
    {
        const double c = std::cos(degrees * kPi / 180.0), s = std::sin(degrees * kPi / 180.0);
        const double cx = photo_.width / 2.0, cy = photo_.height / 2.0;
        Fixture f;
        // The content moves to R (p - centre) + centre + t.
        f.toFirst = [=](double x, double y) {
            const double dx = x - tx - cx, dy = y - ty - cy;
            return Point{c * dx + s * dy + cx, -s * dx + c * dy + cy};
        };
        f.toSecond = [=](double x, double y) {
            const double dx = x - cx, dy = y - cy;
            return Point{c * dx - s * dy + cx + tx, s * dx + c * dy + cy + ty};
        };
        const Box box(0, 0, photo_.width, photo_.height);
        f.first = managed(box, 1, [&](int x, int y, int) { return photo_.at(x, y); });
        f.second = managed(box, 1, [&](int x, int y, int) {
            const Point p = f.toFirst(x, y);
            return photo_.bicubic(p[0], p[1]);
        });
        return f;
    }

    // Two 640 x 480 views of 90 degrees cut from the lat-long photograph,
    // the second turned by yaw, pitch and roll.
    Fixture views(double yaw, double pitch, double roll) const
    {
        const int w = 640, h = 480;
        const double focal = (w / 2.0) / std::tan(kPi / 4.0);
        const double a = yaw * kPi / 180.0, b = pitch * kPi / 180.0, r = roll * kPi / 180.0;
        // R = Ry(yaw) Rx(pitch) Rz(roll), camera to world.
        const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cr = std::cos(r),
                     sr = std::sin(r);
        const std::array<double, 9> ry{ca, 0, sa, 0, 1, 0, -sa, 0, ca}, rx{1, 0, 0, 0, cb, -sb, 0, sb, cb},
            rz{cr, -sr, 0, sr, cr, 0, 0, 0, 1};
        const auto mul = [](const std::array<double, 9>& m, const std::array<double, 9>& n) {
            std::array<double, 9> o{};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    for (int k = 0; k < 3; ++k)
                        o[3 * i + j] += m[3 * i + k] * n[3 * k + j];
            return o;
        };
        const std::array<double, 9> rot = mul(mul(ry, rx), rz);
        const auto ray = [=](double x, double y) {
            return std::array<double, 3>{x + 0.5 - w / 2.0, y + 0.5 - h / 2.0, focal};
        };
        const auto turn = [](const std::array<double, 9>& m, const std::array<double, 3>& d, bool back) {
            std::array<double, 3> o{};
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k)
                    o[i] += (back ? m[3 * k + i] : m[3 * i + k]) * d[k];
            return o;
        };
        const auto pixel = [=](const std::array<double, 3>& d) {
            return Point{d[0] / d[2] * focal + w / 2.0 - 0.5, d[1] / d[2] * focal + h / 2.0 - 0.5};
        };
        const motionfootage::Photograph& photo = photo_;
        const auto sample = [&photo](const std::array<double, 3>& d) {
            const double lon = std::atan2(d[0], d[2]), lat = std::atan2(-d[1], std::hypot(d[0], d[2]));
            return photo.bicubic((lon / (2.0 * kPi) + 0.5) * photo.width - 0.5, (0.5 - lat / kPi) * photo.height - 0.5);
        };
        Fixture f;
        f.toFirst = [=](double x, double y) { return pixel(turn(rot, ray(x, y), false)); };
        f.toSecond = [=](double x, double y) { return pixel(turn(rot, ray(x, y), true)); };
        const Box box(0, 0, w, h);
        f.first = managed(box, 1, [&](int x, int y, int) { return sample(ray(x, y)); });
        f.second = managed(box, 1, [&](int x, int y, int) { return sample(turn(rot, ray(x, y), false)); });
        return f;
    }

    motionfootage::Photograph photo_;
    MotionEstimatorParameters params_;
};

// Each pair beside TV, the solver without the second field: the coupling of
// the two fields must not hold either back where the picture is flat.
struct PairCase {
    const char* name;
    bool views;
    double a, b, c;
    double allowance; // px over TV's error
    double bound;     // px, the error at most
};

class JTVFootagePairs : public JTVFootageTest, public testing::WithParamInterface<PairCase> {};

TEST_P(JTVFootagePairs, JointFieldsFollowTheMotionAsTVDoes)
{
    const PairCase& p = GetParam();
    const Fixture f = p.views ? views(p.a, p.b, p.c) : turned(p.a, p.b, p.c);
    JTV joint(1.f, 1.f);
    joint.setRefreshInterval(1);
    joint.setTau(0.5f);
    TV tv(1.f);
    const ImagePtr v = estimate(joint, f);
    const double jtv = error(*v, f), alone = error(*estimate(tv, f), f);
    RecordProperty("epe", std::to_string(jtv) + " TV " + std::to_string(alone));
    EXPECT_LE(jtv, alone + p.allowance) << "TV " << alone;
    EXPECT_LE(jtv, p.bound);
    EXPECT_TRUE(samplesNear(
        *v, [](int, int, int) { return 0.f; }, 1e3f))
        << "not finite";
}

INSTANTIATE_TEST_SUITE_P(Footage, JTVFootagePairs,
                         testing::Values(PairCase{"shift", false, 0.0, 3.0, 0.0, 0.1, 0.05},
                                         PairCase{"turn", false, 2.0, 4.0, 2.0, 0.0, 0.3},
                                         PairCase{"views", true, 3.0, 1.0, 0.5, 0.0, 0.5}),
                         [](const testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

} // namespace
