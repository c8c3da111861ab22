#pragma once
// A sequence-owned scene for the whole-scene optimisers: cameras on a short arc looking at a
// cloud of points (or, for a turning camera, all at the origin), every camera seeing every
// point, with pixel noise on the observations and a perturbation of the solution.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <cmath>
#include <random>
#include <vector>

namespace BundleSceneFixtures {

using namespace Quennel::MultiView;

constexpr int kSceneWidth = 1920, kSceneHeight = 1080;

// Looking along +z (points in front have a positive third row) after the turn w.
inline Matrix34 lookingAlongZ(const Vector3& centre, const Vector3& w, double focal)
{
    Matrix33 flip(0.0);
    flip(0, 0) = 1.0;
    flip(1, 1) = -1.0;
    flip(2, 2) = -1.0;
    Matrix34 P;
    composeFocalProjection(P, flip * rotationFromAxisAngle(w), centre, focal,
                           static_cast<double>(kSceneWidth) / kSceneHeight, 1.0);
    return P;
}

// pointCount points in front of the cameras (depth 4 to 8), each seen by every camera, its
// observations with pixel noise when pixelNoise is positive; the true points are appended to
// truePoints when given.
inline void observePointCloud(Sequence& sequence, const std::vector<Camera*>& cameras,
                              const std::vector<Matrix34>& truths, std::mt19937& random, int pointCount,
                              double pixelNoise, std::vector<Vector4>* truePoints = nullptr)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0), depth(4.0, 8.0);
    std::normal_distribution<double> noise(0.0, pixelNoise > 0.0 ? pixelNoise : 1.0);
    for (int i = 0; i < pointCount; ++i) {
        const double z = depth(random);
        const Vector4 X(u(random) * 0.45 * z, u(random) * 0.25 * z, z, 1.0);
        Track* track = new Track;
        track->id = i + 1;
        sequence.addTrack(track);
        sequence.addPoint(
            new Point3D(track, static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]), 1.0f));
        if (truePoints)
            truePoints->push_back(X);
        for (std::size_t v = 0; v < cameras.size(); ++v) {
            const Vector3 p = truths[v] * X;
            double x = (p[0] / p[2] + 1.0) * kSceneWidth / 2.0, y = (p[1] / p[2] + 1.0) * kSceneHeight / 2.0;
            if (pixelNoise > 0.0) {
                x += noise(random);
                y += noise(random);
            }
            Feature* f = new Feature(cameras[v]);
            f->setPosition(static_cast<float>(x), static_cast<float>(y));
            cameras[v]->addFeature(f);
            track->addFeature(f, 1.0f);
        }
    }
}

struct BundleScene {
    Sequence sequence;
    std::vector<Camera*> cameras;
    std::vector<Matrix34> truths;
    std::vector<Vector4> truePoints;
    std::mt19937 random;

    BundleScene(int cameraCount, int pointCount, double pixelNoise, bool turning, unsigned seed = 3,
                double focal = 1.25)
        : random(seed)
    {
        for (int v = 0; v < cameraCount; ++v) {
            const double a = cameraCount > 1 ? static_cast<double>(v) / (cameraCount - 1) - 0.5 : 0.0;
            const Vector3 centre =
                turning ? Vector3(0.0, 0.0, 0.0) : Vector3(2.0 * a, 0.3 * std::sin(5.0 * a), 0.2 * a);
            const Vector3 w(0.05 * std::cos(3.0 * a), turning ? 0.6 * a : -0.25 * a, 0.04 * a);
            Camera* c = sequence.addCamera(v, Box2i{0, 0, kSceneWidth - 1, kSceneHeight - 1}, 0.0, 1.0f, 1.0f);
            truths.push_back(lookingAlongZ(centre, w, focal));
            c->setNormalisedProjection(truths.back());
            cameras.push_back(c);
        }
        sequence.setRootCamera(cameras.front());
        observePointCloud(sequence, cameras, truths, random, pointCount, pixelNoise, &truePoints);
    }

    // Each matrix entry scaled by 1 + cameraFraction n, each Euclidean point coordinate moved
    // by pointFraction of its depth times n (n standard normal).
    void perturbProjective(double cameraFraction, double pointFraction)
    {
        std::normal_distribution<double> n(0.0, 1.0);
        for (Camera* c : cameras) {
            Matrix34 P = c->normalisedMatrix.P;
            for (unsigned r = 0; r < 3; ++r)
                for (unsigned k = 0; k < 4; ++k)
                    P(r, k) *= 1.0 + cameraFraction * n(random);
            c->setNormalisedProjection(P);
        }
        perturbPoints(pointFraction);
    }

    // Focal length by the fraction, rotation by the fraction of a radian, centre by the
    // fraction of the arc's length (2).
    void perturbMetric(double cameraFraction, double pointFraction)
    {
        std::normal_distribution<double> n(0.0, 1.0);
        for (Camera* c : cameras) {
            const CameraMatrix& m = c->normalisedMatrix;
            const Vector3 w = axisAngleFromRotation(m.R) + cameraFraction * Vector3(n(random), n(random), n(random));
            Vector3 C(m.C[0], m.C[1], m.C[2]);
            if (C.magnitude() > 0.0 || m.P(0, 3) != 0.0)
                C += 2.0 * cameraFraction * Vector3(n(random), n(random), n(random));
            Matrix33 K = m.K;
            const double scale = 1.0 + cameraFraction * n(random);
            K(0, 0) *= scale;
            K(1, 1) *= scale;
            Matrix34 P;
            composeProjectionMatrix(P, K, rotationFromAxisAngle(w), C);
            c->setNormalisedProjection(P);
        }
        perturbPoints(pointFraction);
    }

    void perturbPoints(double pointFraction)
    {
        std::normal_distribution<double> n(0.0, 1.0);
        for (Point3D* p : sequence.getPoints()) {
            const EuclideanPoint e = p->getEuclideanPosition();
            const double d = pointFraction * e.z;
            p->setPosition(static_cast<float>(e.x + d * n(random)), static_cast<float>(e.y + d * n(random)),
                           static_cast<float>(e.z + d * n(random)), 1.0f);
        }
    }

    double rmsError() const { return sequence.computeRmsError(sequence.getPoints()); }
};

} // namespace BundleSceneFixtures
