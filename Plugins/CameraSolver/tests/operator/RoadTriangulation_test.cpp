// Single matches refined on the road's solved rig agree with the solver's own
// triangulation. Needs the courtyard panorama (scripts/fetch-footage.sh).
#include "RoadRig.h"

#include <CameraSolver/ControlPointsKnob.h>
#include <CameraSolver/MatchTriangulator.h>

#include <Norv/Image/Executable.h>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

namespace {

using namespace Quennel::Research;

TEST(RoadTriangulation, RefinedMatchesKeepTheSolversDirectionAndError)
{
    roadrig::RoadRig road(TESSIM_SOURCE_DIR "/.cache/footage/courtyard.exr");
    if (!road.op)
        GTEST_SKIP() << "no courtyard.exr in .cache/footage";
    CameraSolverPlugin* op = road.op;
    {
        // Without a buffer cout drops what is written to it. Putting the saved buffer back also
        // clears the error state that the null one sets.
        std::streambuf* saved = std::cout.rdbuf(nullptr); // the library's progress lines
        op->knob("executeType")->set_value(0);
        // The analysis comes first because the solve works on the matches it finds. It covers
        // frame 1, the same key whose tracks are read below.
        ASSERT_TRUE(Norv::Image::execute(*op->executable(), 1, 1));
        ASSERT_TRUE(op->knob("doSolveCameras")->execute());
        std::cout.rdbuf(saved);
    }
    ASSERT_LT(op->knob("solveRMSError")->get_value(), 5.0);

    const CameraRigDefinition rig = op->getCameraRigManager().getCameraRig(true);
    // One transform for each camera, in the rig's order, because features refer to their camera by
    // index.
    std::vector<SphericalTransform> transforms;
    for (const CameraDefinition& c : rig.getCameras()) {
        transforms.emplace_back(c);
        transforms.back().setOutputImageSize(2048.0f, 1024.0f);
        transforms.back().setConvergenceDepth(10.0f);
    }
    auto* points = dynamic_cast<ControlPointsKnob*>(op->knob("controlPoints"));
    MatchTriangulator triangulator(op);
    // The matches the viewer draws green; outliers move more, as they should.
    const double threshold = op->knob("maxRMSEThreshold")->get_value();
    int checked = 0;
    for (const FeatureTrack& solved : points->getCameraTrack(1).getTracks()) {
        // After 200 checked matches the rest are passed over, which bounds the run time.
        if (!solved.getPoint().getIsValid() || solved.getPoint().getRMSE() > threshold || checked == 200)
            continue;
        // A copy is refined, so the solver's own position and error stay available for the
        // comparison.
        FeatureTrack track = solved;
        ASSERT_TRUE(triangulator.refineTrack(transforms, track));
        const vnl_double_3 a = solved.getPoint().getPosition(), b = track.getPoint().getPosition();
        // Dividing by both lengths leaves the direction alone to be compared. Rounding can lift
        // the cosine of two equal directions just above 1, where acos gives NaN and the check
        // would fail, hence the min below.
        const double cosine = dot_product(a, b) / (a.magnitude() * b.magnitude());
        EXPECT_LT(std::acos(std::min(1.0, cosine)) * 180.0 / M_PI, 0.1)
            << checked << " rmse " << solved.getPoint().getRMSE() << " -> " << track.getPoint().getRMSE() << " cameras "
            << solved.getFeatures().size();
        EXPECT_LE(track.getPoint().getRMSE(), solved.getPoint().getRMSE() + 0.1) << checked;
        ++checked;
    }
    // Without this the test would pass when no match got through the filter.
    EXPECT_GT(checked, 50);
}

} // namespace
