// The keypoint tracker on real photographs: neighbouring views of one panorama share a centre,
// so every tracked keypoint of the second view must lie where its first-view keypoint's true
// direction falls.
#include "HarrisFootage.h"

#include "libTessimVR/MultiView/qnKeypointTracker.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace harrisfootage;
using namespace Quennel::MultiView;

// The parameter is the name of a panorama, used both to load its picture and to label the printed
// result.
class KeypointTrackerFootage : public ::testing::TestWithParam<const char*> {};

TEST_P(KeypointTrackerFootage, TracksOfNeighbouringViewsFollowTheTrueDirections)
{
    const Panorama pano = loadPanorama(TESSIM_SOURCE_DIR, GetParam());
    ASSERT_GT(pano.width, 0) << "no " << GetParam() << ".exr in " << footageFolder(TESSIM_SOURCE_DIR)
                             << "; run scripts/fetch-footage.sh";
    // Each mode gets a new Sequence, so tracks found without guided matching cannot be counted for
    // the guided run.
    for (const bool guided : {false, true}) {
        Sequence sequence;
        Camera* first = sequence.addCamera(0, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f, 1.0f);
        Camera* second = sequence.addCamera(1, Box2i{0, 0, kViewSize - 1, kViewSize - 1}, 0.0, 1.0f, 1.0f);
        detectInto(*first, cutView(pano, 0));
        detectInto(*second, cutView(pano, 1));
        // Each first-view keypoint needs a track of its own before track() runs, because the
        // tracker extends the tracks of the first camera.
        for (Feature* f : first->features) {
            auto* t = new Track();
            t->addFeature(f, 1.0f);
            sequence.addTrack(t);
        }
        KeypointTracker tracker(&sequence);
        tracker.guidedMatching = guided;
        tracker.track(first, second);
        int tracked = 0, right = 0;
        for (const Track* t : sequence.getTracks()) {
            const Feature* a = t->findFeature(first);
            const Feature* b = t->findFeature(second);
            if (!a || !b)
                continue;
            ++tracked;
            double u, v;
            // A pair is right only if the first keypoint's direction falls into the second view
            // and lands within 2 pixels of the matched keypoint: an offset of (1, 1) passes at
            // 1.41, one of (2, 1) fails at 2.24.
            if (worldToView(viewToWorld(a->getPosition().x, a->getPosition().y, yawOf(0)), yawOf(1), u, v) &&
                std::hypot(b->getPosition().x - u, b->getPosition().y - v) <= 2.0)
                ++right;
        }
        std::printf("%s guided %d: %d of %d tracks right\n", GetParam(), guided, right, tracked);
        // The floor on the count gives the ratio below its meaning: with no tracks at all, 0 >= 0
        // would pass.
        EXPECT_GE(tracked, 60);
        EXPECT_GE(right, tracked * 0.9);
    }
}

INSTANTIATE_TEST_SUITE_P(Panoramas, KeypointTrackerFootage, ::testing::Values("city", "forest"));

} // namespace
