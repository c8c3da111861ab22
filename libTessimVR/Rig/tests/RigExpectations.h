#pragma once
// Comparisons of rig values shared by the tests.
#include <libTessimVR/Rig/qnCameraDefinition.h>

#include <gtest/gtest.h>

namespace RigExpectations {

// Every value the rig metadata carries for a camera.
inline void expectSameCamera(const Quennel::Research::CameraDefinition& a, const Quennel::Research::CameraDefinition& b)
{
    EXPECT_EQ(a.getName(), b.getName());
    EXPECT_EQ(a.getOutputView(), b.getOutputView());
    EXPECT_EQ(a.getProjection(), b.getProjection());
    EXPECT_EQ(a.getFormatWidth(), b.getFormatWidth());
    EXPECT_EQ(a.getFormatHeight(), b.getFormatHeight());
    EXPECT_EQ(a.getFocalLength(), b.getFocalLength());
    EXPECT_EQ(a.getFieldOfView(), b.getFieldOfView());
    EXPECT_EQ(a.getSensorSize(), b.getSensorSize());
    EXPECT_EQ(a.getCentreShift(), b.getCentreShift());
    EXPECT_EQ(a.getDistortion(), b.getDistortion());
    EXPECT_EQ(a.getPosition(), b.getPosition());
    EXPECT_EQ(a.getRotation(), b.getRotation());
}

} // namespace RigExpectations
