/*
 * Tests how feature tracks become camera pairs with a relative rotation, and how those pairs are
 * then joined into a tree of cameras. The tracks come from synthetic cameras of known rotation, so
 * the true answer can be computed directly. Pairs and used-track lists are passed around as raw
 * pointers into a track vector that the test owns, so that vector must outlive them and must not
 * grow once the pointers are taken.
 */
#include "libTessimVR/Rig/qnCameraRigTree.h"

#include "SyntheticRig.h"

#include <gtest/gtest.h>

using namespace Quennel::Research;
using namespace syntheticrig;
namespace MultiView = Quennel::MultiView;

namespace {

// Four cameras 90 degrees apart, 120 degrees wide, with no links yet.
CameraRigDefinition square()
{
    CameraRigDefinition rig = ring(4, 1024.0, 120.0);
    // ring() links each camera to both neighbours; clearing the links lets a test choose which
    // pairs may form.
    for (unsigned long i = 0; i < 4; ++i)
        rig.setLinked(i, {});
    return rig;
}

// `count` tracks seen by exactly cameras a and b of the rig.
std::vector<FeatureTrack> shared(const CameraRigDefinition& rig, unsigned long a, unsigned long b, int count,
                                 unsigned seed)
{
    // observe() keeps a track when at least two cameras see it, so with a rig of just two cameras
    // each track holds one feature from both.
    CameraRigDefinition two;
    two.setNumberCameras(2);
    two.setCamera(0, rig.getCamera(a));
    two.setCamera(1, rig.getCamera(b));
    CameraTrack frame = observe(two, count, 100.0, 200.0, 0.0, seed);
    // Features carry the index within the small rig; map it back, so for a = 0 and b = 3 index 1
    // becomes 3.
    for (FeatureTrack& t : frame.getTracks())
        for (auto& e : t.getFeatures())
            e.first = e.first == 0 ? a : b;
    return frame.getTracks();
}

std::vector<FeatureTrack*> pointers(std::vector<FeatureTrack>& tracks)
{
    std::vector<FeatureTrack*> p;
    for (FeatureTrack& t : tracks)
        p.push_back(&t);
    return p;
}

} // namespace

TEST(RigCameraPairs, FifteenConsistentMatchesAreTheMinimum)
{
    CameraRigDefinition rig = square();
    rig.setLinked(0, {1});
    RotationSolveOptions options;
    struct Case {
        int tracks;
        bool corruptOne;
        bool pair;
    } cases[] = {{14, false, false}, {15, false, true}, {15, true, false}, {16, true, true}};
    // One corrupted track must be rejected as inconsistent: 15 tracks then leave 14 and no pair,
    // while 16 leave exactly the 15 that are needed.
    for (const Case& c : cases) {
        std::vector<FeatureTrack> tracks = shared(rig, 0, 1, c.tracks, 11);
        if (c.corruptOne) {
            // Features are appended in camera order, so the last one belongs to camera 1.
            auto& f = tracks[3].getFeatures().back().second;
            // Mirrors the point through the centre of the 1024 pixel image: (700, 300) becomes
            // (324, 724).
            f.setPosition(1024.0 - f.getPosition()[0], 1024.0 - f.getPosition()[1]);
        }
        std::vector<RigCameraPair> pairs;
        std::vector<FeatureTrack*> used;
        EXPECT_EQ(computeCameraPairs(options, pairs, used, pointers(tracks), rig), c.pair) << c.tracks;
        ASSERT_EQ(pairs.size(), c.pair ? 1u : 0u);
        if (c.pair) {
            EXPECT_TRUE(pairs[0].hasRotation());
            EXPECT_EQ(pairs[0].getNumberTracks(), 15u);
            // Q = R_1 R_0^T for a consistent rig.
            const Matrix33 Q =
                rig.getCamera(1).getWorldToCameraRotation() * rig.getCamera(0).getWorldToCameraRotation().transpose();
            // Q^T times the estimate is the identity when both agree, so its angle is the error in
            // degrees.
            EXPECT_LT(angleOf(Q.transpose() * pairs[0].getRotation()), 0.5);
        }
    }
}

TEST(RigCameraPairs, LinksOutsideTheRigOrOnlyInTheHigherSetMakeNoPair)
{
    CameraRigDefinition rig = square();
    rig.setLinked(0, {9, 12345678});
    rig.setLinked(2, {1}); // listed only in the higher camera's set
    // 40 tracks are well above the minimum of 15, so it is the missing link that prevents the
    // pair.
    std::vector<FeatureTrack> tracks = shared(rig, 1, 2, 40, 5);
    // Script-placed points may name any camera.
    tracks[0].getFeatures().emplace_back(9, Feature(10.0, 10.0));
    std::vector<RigCameraPair> pairs;
    std::vector<FeatureTrack*> used;
    EXPECT_FALSE(computeCameraPairs(RotationSolveOptions(), pairs, used, pointers(tracks), rig));
    EXPECT_TRUE(pairs.empty());
    EXPECT_TRUE(used.empty());
}

TEST(RigCameraPairs, UsedTracksFollowTrackOrder)
{
    CameraRigDefinition rig = square();
    rig.setLinked(0, {1, 3});
    std::vector<FeatureTrack> tracks = shared(rig, 0, 1, 30, 1);
    for (const FeatureTrack& t : shared(rig, 0, 3, 30, 2))
        tracks.push_back(t);
    // Puts a 0-3 track at the front and a 0-1 track among the 0-3 ones, so joining the lists pair
    // by pair would give a different order from the input.
    std::swap(tracks[0], tracks[45]);
    std::vector<FeatureTrack*> all = pointers(tracks), used;
    std::vector<RigCameraPair> pairs;
    ASSERT_TRUE(computeCameraPairs(RotationSolveOptions(), pairs, used, all, rig));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(used, all);
}

TEST(RigCameraTree, RootIsTheEarliestPairWithTheMostTracks)
{
    const CameraRigDefinition rig = square();
    std::vector<FeatureTrack> tracks(10);
    std::vector<FeatureTrack*> p = pointers(tracks);
    std::vector<RigCameraPair> pairs{RigCameraPair(0, 1), RigCameraPair(2, 3), RigCameraPair(1, 2)};
    // The tracks are empty and shared between pairs; their number is what ranks a pair. Pairs 1
    // and 2 tie at 5, and pair 1 wins by coming first, which makes its first camera, 2, the root.
    pairs[0].setTracks({p.begin(), p.begin() + 3});
    pairs[1].setTracks({p.begin(), p.begin() + 5});
    pairs[2].setTracks({p.begin(), p.begin() + 5});
    CameraRigTree tree;
    buildCameraRigTree(tree, pairs, rig);
    EXPECT_EQ(tree.getRootCamera(), 2u);
    // Pair (1, 2) is reached from camera 2, so its edge is turned round to parent 2, child 1.
    const std::vector<CameraRigTree::Edge> expected{{2, 3}, {2, 1}, {1, 0}};
    EXPECT_EQ(tree.edges, expected);
    // Entry i is the index in the pair list of the pair behind edges[i].
    EXPECT_EQ(tree.pairs, (std::vector<unsigned long>{1, 2, 0}));
    EXPECT_EQ(tree.getCameraOrder(), (std::vector<unsigned long>{2, 3, 1, 0}));
}

TEST(RigCameraTree, EmptyPairsAndOtherGroupsStayOutside)
{
    const CameraRigDefinition rig = square();
    std::vector<FeatureTrack> tracks(10);
    std::vector<FeatureTrack*> p = pointers(tracks);
    std::vector<RigCameraPair> pairs{RigCameraPair(0, 1), RigCameraPair(2, 3), RigCameraPair(1, 2)};
    pairs[0].setTracks({p.begin(), p.begin() + 4});
    pairs[1].setTracks({p.begin(), p.begin() + 6}); // the root's group
    CameraRigTree tree;
    buildCameraRigTree(tree, pairs, rig); // pair 2 has no track: the groups stay apart
    // Cameras 0 and 1 have 4 tracks in common but no path to the root, so they get no edge.
    EXPECT_EQ(tree.getRootCamera(), 2u);
    EXPECT_EQ(tree.edges, (std::vector<CameraRigTree::Edge>{{2, 3}}));

    CameraRigTree none;
    std::vector<RigCameraPair> empty{RigCameraPair(0, 1)};
    buildCameraRigTree(none, empty, rig);
    EXPECT_TRUE(none.edges.empty());
    EXPECT_TRUE(none.getCameraOrder().empty());
}

TEST(RigCameraTree, PrintWritesTheTreeLines)
{
    CameraRigTree tree;
    tree.rootCamera = 2;
    // pairs and edges run in parallel, so an entry is added to both for one printed line.
    tree.pairs.push_back(0);
    tree.edges.emplace_back(2, 5);
    testing::internal::CaptureStderr();
    tree.print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera Rig\nroot camera = 2\npair = 0 parent = 2 child = 5\n");
}

TEST(RigCameraPairs, LaterFeatureOfTheSameCameraWins)
{
    const CameraRigDefinition rig = square();
    MultiView::Sequence sequence;
    MultiView::Camera* A = addScratchCamera(sequence, 0.0, 0, rig.getCamera(0));
    MultiView::Camera* B = addScratchCamera(sequence, 0.0, 1, rig.getCamera(1));
    FeatureTrack track;
    track.getFeatures().emplace_back(0, Feature(1.0, 2.0));
    track.getFeatures().emplace_back(1, Feature(3.0, 4.0));
    track.getFeatures().emplace_back(0, Feature(5.0, 6.0));
    std::vector<FeatureTrack*> tracks{&track};
    std::vector<MultiView::FeatureMatch*> matches;
    std::vector<std::size_t> matchTrack;
    collectPairMatches(*A, *B, matches, matchTrack, tracks);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_FLOAT_EQ(matches[0]->first->getPosition().x, 5.0f);
    EXPECT_FLOAT_EQ(matches[0]->second->getPosition().y, 4.0f);
    // Each match records the index of the track it came from.
    EXPECT_EQ(matchTrack, std::vector<std::size_t>{0});
    // The matches are handed over as owned pointers, so the caller deletes them.
    for (auto* m : matches)
        delete m;
}
