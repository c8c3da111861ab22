/*
 * Solves a camera ring from features matched in photographs and checks it against the ring the
 * views were cut with. A panorama is cut into overlapping views, TrackFeatures fills the tracks
 * from them, and SolveRig then works from those tracks and a perturbed copy of the true rig. The
 * order matters, since the solve has only the tracks the matching step left behind.
 */
#include "libTessimVR/Rig/qnCameraFeatureMatcher.h"
#include "libTessimVR/Rig/qnCameraRigSolver.h"

#include "../../MultiView/tests/HarrisFootage.h"
#include "FeatureHost.h"
#include "SyntheticRig.h"

#include <gtest/gtest.h>

using namespace Quennel::Research;

namespace {

// The ring the views were cut with: pinholes 90 degrees wide, 45 degrees apart.
CameraRigDefinition viewRing()
{
    CameraRigDefinition rig = featurehost::ringRig(harrisfootage::kViewCount);
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        // The camera is edited as a local copy, so the change reaches the rig only through
        // setCamera.
        CameraDefinition c = rig.getCamera(i);
        c.setProjection(eProjectionRectilinear);
        c.setFieldOfViewFromFocalLength();
        rig.setCamera(i, c);
    }
    return rig;
}

} // namespace

class RigSolveFootage : public ::testing::TestWithParam<std::string> {};

TEST_P(RigSolveFootage, RotationsAndFocalLengthOfTheViewRing)
{
    const harrisfootage::Panorama pano = harrisfootage::loadPanorama(TESSIM_SOURCE_DIR, GetParam());
    ASSERT_GT(pano.width, 0) << "no " << GetParam() << ".exr in " << harrisfootage::footageFolder(TESSIM_SOURCE_DIR)
                             << "; run scripts/fetch-footage.sh";
    std::vector<std::vector<unsigned char>> views;
    for (int v = 0; v < harrisfootage::kViewCount; ++v)
        views.push_back(harrisfootage::cutView(pano, v));
    featurehost::CameraHost host;
    featurehost::addGreyViews(host, views, harrisfootage::kViewSize);
    const CameraRigDefinition truth = viewRing();
    CameraTrack tracks(0);
    // The capture has to start before the solve, because the frame line looked for below is
    // printed to stderr. The 0 in that line is the number given to the CameraTrack.
    testing::internal::CaptureStderr();
    TrackFeatures(&host, tracks, truth, eMatchPixels, false, 0);
    CameraRigDefinition solved;
    SolveRig(&host, solved, syntheticrig::perturbed(truth), {&tracks}, eSolveNodal, eFocalLengthSingle,
             eLensDistortionNone, true, true, false, 0.2);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_EQ(solved.getNumberCameras(), truth.getNumberCameras());
    const std::vector<double> errors = syntheticrig::rotationErrors(truth, solved);
    for (std::size_t i = 0; i < errors.size(); ++i)
        EXPECT_LT(errors[i], 0.25) << "camera " << i;
    // One focal length is solved for the whole rig, so camera 0 stands for the others. Taking the
    // ratio makes the tolerance one percent, whatever the unit.
    EXPECT_NEAR(solved.getCamera(0).getFocalLength() / truth.getCamera(0).getFocalLength(), 1.0, 0.01);
    EXPECT_NE(out.find("Frame: 0 Error = "), std::string::npos);
    std::cout << GetParam() << ": " << tracks.getTracks().size() << " tracks, largest rotation error "
              << *std::max_element(errors.begin(), errors.end()) << " degrees, focal "
              << solved.getCamera(0).getFocalLength() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Photographs, RigSolveFootage, ::testing::Values("city", "forest"));
