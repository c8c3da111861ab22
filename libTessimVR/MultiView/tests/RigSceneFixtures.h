#pragma once
// A multi-camera rig filmed over several frames: the root view moves along a gentle path,
// every other view rides on it with a fixed offset, and all cameras see one cloud of points.
#include "BundleSceneFixtures.h"

#include <cmath>
#include <random>
#include <vector>

namespace RigSceneFixtures {

using namespace BundleSceneFixtures;

struct RigScene {
    Sequence sequence;
    std::vector<Camera*> cameras; // frame-major, views in order
    std::vector<Matrix34> truths;
    std::vector<Vector3> positions; // offset centre of each view in the root camera's frame
    std::vector<Matrix33> turns;    // offset rotation of each view (R = turn R(root))
    std::mt19937 random{11};

    // rootCentre(t) gives the root camera's centre at frame t.
    template <class Path> RigScene(int frames, int views, int pointCount, double pixelNoise, Path rootCentre)
    {
        for (int v = 0; v < views; ++v) {
            positions.push_back(Vector3(0.25 * v, 0.04 * v, -0.02 * v));
            turns.push_back(rotationFromAxisAngle(Vector3(0.02 * v, -0.15 * v, 0.01 * v)));
        }
        for (int t = 0; t < frames; ++t) {
            const Matrix34 root = lookingAlongZ(rootCentre(t), Vector3(0.01 * t, 0.02 * t - 0.05, 0.0), 1.25);
            const CameraMatrix r(root);
            for (int v = 0; v < views; ++v) {
                Camera* c = sequence.addCamera(v, Box2i{0, 0, kSceneWidth - 1, kSceneHeight - 1}, t, 1.0f, 1.0f);
                Matrix34 P = root;
                if (v > 0) {
                    const Vector3 C = r.R.transpose() * positions[v] + Vector3(r.C[0], r.C[1], r.C[2]);
                    composeProjectionMatrix(P, r.K, turns[v] * r.R, C);
                }
                c->setNormalisedProjection(P);
                cameras.push_back(c);
                truths.push_back(P);
            }
        }
        sequence.setRootCamera(cameras.front());
        observePointCloud(sequence, cameras, truths, random, pointCount, pixelNoise);
    }

    Camera* at(int frame, int view, int views) const { return cameras[static_cast<std::size_t>(frame * views + view)]; }

    // Turns and moves a camera a little.
    void nudge(Camera* c, double amount)
    {
        std::normal_distribution<double> n(0.0, amount);
        const CameraMatrix& m = c->normalisedMatrix;
        const Matrix33 R = rotationFromAxisAngle(Vector3(n(random), n(random), n(random))) * m.R;
        const Vector3 C = Vector3(m.C[0], m.C[1], m.C[2]) + Vector3(n(random), n(random), n(random));
        Matrix34 P;
        composeProjectionMatrix(P, m.K, R, C);
        c->setNormalisedProjection(P);
    }
};

inline Vector3 alongX(int t) { return Vector3(0.3 * t, 0.0, 0.0); }

} // namespace RigSceneFixtures
