#pragma once
// Element-wise near-equality checks shared by the maths tests.
#include <Norv/Image/Matrix4.h>

#include <gtest/gtest.h>

namespace Norv {
namespace Image {
namespace testing {

inline void expectNear(const Matrix4& a, const Matrix4& b, float tol = 1e-5f)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a(r, c), b(r, c), tol) << "row " << r << " col " << c;
}

inline void expectNear(const Vector3& a, const Vector3& b, float tol = 1e-5f)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

} // namespace testing
} // namespace Image
} // namespace Norv
