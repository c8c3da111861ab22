// The turn of the rig rotation against rotation matrices worked out here in
// double precision: R_new = R_out * R_in^-1 * R_rig, with knob angles
// R = Rz Ry Rx and rig angles R = Ry Rx Rz.
#include <MetaDataTransform/MetaDataTransformIop.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ostream>
#include "Base/qnAngles.h"

using Quennel::Base::kPi;

namespace {

using Mat = std::array<std::array<double, 3>, 3>;

// Rebuilds the expected rig orientation with plain double-precision matrices and holds the
// operator's angle arithmetic against it. The knob and rig angles each go through their own order
// of axis turns, and the angles returned are turned back into a matrix before comparing. Matrices
// are compared because several angle triples can describe one rotation.
Mat product(const Mat& a, const Mat& b)
{
    // Must start at zero, since the loops add into it.
    Mat m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                m[r][c] += a[r][k] * b[k][c];
    return m;
}

// Serves as the inverse, which for a rotation matrix equals its transpose.
Mat transposed(const Mat& a)
{
    Mat m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m[r][c] = a[c][r];
    return m;
}

Mat about(int axis, double degrees)
{
    // Positive angles turn counter-clockwise on column vectors: 90 degrees about y takes the z
    // axis onto x.
    const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
    switch (axis) {
    case 0:
        return Mat{{{1, 0, 0}, {0, c, -s}, {0, s, c}}};
    case 1:
        return Mat{{{c, 0, s}, {0, 1, 0}, {-s, 0, c}}};
    default:
        return Mat{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}};
    }
}

Mat knobMatrix(const std::array<float, 3>& d)
{
    // On a column vector the rightmost factor acts first, so the turn about x comes before y and
    // z.
    return product(product(about(2, d[2]), about(1, d[1])), about(0, d[0]));
}
// Here z acts first, then x, then y.
Mat rigMatrix(double x, double y, double z) { return product(product(about(1, y), about(0, x)), about(2, z)); }

struct Case {
    std::array<float, 3> in, out;
    std::array<double, 3> rig;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << "in " << c.in[0] << "," << c.in[1] << "," << c.in[2] << " out " << c.out[0] << "," << c.out[1] << ","
        << c.out[2] << " rig " << c.rig[0] << "," << c.rig[1] << "," << c.rig[2];
}

class MetaDataTransformRigTurn : public testing::TestWithParam<Case> {};

TEST_P(MetaDataTransformRigTurn, StoredAnglesRebuildOutTimesInverseInTimesRig)
{
    const Case& c = GetParam();
    const vnl_double_3 got =
        Quennel::Research::turnedRigRotation(c.in.data(), c.out.data(), vnl_double_3(c.rig[0], c.rig[1], c.rig[2]));
    const Mat expected =
        product(product(knobMatrix(c.out), transposed(knobMatrix(c.in))), rigMatrix(c.rig[0], c.rig[1], c.rig[2]));
    const Mat rebuilt = rigMatrix(got[0], got[1], got[2]);
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(rebuilt[r][k], expected[r][k], 2e-6) << "element " << r << "," << k;
    // The middle angle of the ZXY order stays within a quarter turn.
    EXPECT_LE(std::abs(got[0]), 90.0 + 1e-4);
}

// Three half turns about x, y and z cancel, so the case with 180s leaves the rig at 89 degrees,
// close to the limit of the middle angle. The last case gives Rz(-90) * Rz(-90), a half turn whose
// angle may be written 180 or -180.
INSTANTIATE_TEST_SUITE_P(
    Rotations, MetaDataTransformRigTurn,
    testing::Values(Case{{0, 0, 0}, {0, 90, 0}, {0, 0, 0}}, Case{{0, 0, 0}, {0, 0, 0}, {12, -34, 56}},
                    Case{{10, 20, 30}, {10, 20, 30}, {-5, 170, 3}}, Case{{0, 0, 0}, {45, 0, 0}, {0, 90, 0}},
                    Case{{30, -60, 15}, {-20, 45, 170}, {25, -100, -45}},
                    Case{{-180, 180, -180}, {180, -180, 180}, {89, 0, 0}}, Case{{0, 0, 90}, {0, 0, 0}, {0, 0, -90}}));

TEST(MetaDataTransformRigTurn, AnglesComeBackInSinglePrecision)
{
    const float none[3] = {0, 0, 0};
    const vnl_double_3 got = Quennel::Research::turnedRigRotation(none, none, vnl_double_3(0.1, 20.3, -7.7));
    // A double survives the trip through float unchanged only if it already holds a float value;
    // 0.1 in double precision would not.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i], static_cast<double>(static_cast<float>(got[i])));
    EXPECT_NEAR(got[0], 0.1, 1e-4);
    EXPECT_NEAR(got[1], 20.3, 1e-4);
    EXPECT_NEAR(got[2], -7.7, 1e-4);
}

} // namespace
