#pragma once
// Synthetic multi-camera scenes: cameras looking along +z from chosen centres, tracks with
// exact or noisy observations, and points owned by the scene.
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace SceneFixtures {

using namespace Quennel::MultiView;

constexpr int kWidth = 1920, kHeight = 1080;

// Looking along +z (points in front have a positive third row) after the turn w.
inline Matrix34 lookingCamera(const Vector3& centre, const Vector3& w, double focal = 1.25)
{
    Matrix33 flip(0.0);
    flip(0, 0) = 1.0;
    flip(1, 1) = -1.0;
    flip(2, 2) = -1.0;
    Matrix34 P;
    composeFocalProjection(P, flip * rotationFromAxisAngle(w), centre, focal, static_cast<double>(kWidth) / kHeight,
                           1.0);
    return P;
}

inline FeaturePosition project(const Matrix34& P, const Vector4& X)
{
    const Vector3 p = P * X;
    return FeaturePosition{static_cast<float>(p[0] / p[2]), static_cast<float>(p[1] / p[2])};
}

struct Scene {
    // Declared so that cameras (owning the features) go first, then points, then tracks.
    std::vector<std::unique_ptr<Track>> tracks;
    std::vector<std::unique_ptr<Point3D>> points;
    std::vector<std::unique_ptr<Camera>> cameras;
    std::mt19937 random{7};

    Camera* addCamera(const Matrix34* P, bool keyFrame = true)
    {
        cameras.push_back(std::make_unique<Camera>(static_cast<int>(cameras.size()),
                                                   Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f));
        Camera* c = cameras.back().get();
        if (P)
            c->setNormalisedProjection(*P);
        c->keyFrame = keyFrame;
        return c;
    }
    Track* addTrack()
    {
        tracks.push_back(std::make_unique<Track>());
        tracks.back()->id = static_cast<int>(tracks.size());
        return tracks.back().get();
    }
    Point3D* addPoint(Track* track, const Vector4& X)
    {
        points.push_back(std::make_unique<Point3D>(track, static_cast<float>(X[0]), static_cast<float>(X[1]),
                                                   static_cast<float>(X[2]), static_cast<float>(X[3])));
        return points.back().get();
    }
    // A feature at the normalised position n, pixel noise of the given deviation added.
    Feature* observeAt(Camera* camera, Track* track, FeaturePosition n, double pixelNoise = 0.0)
    {
        std::normal_distribution<double> noise(0.0, pixelNoise > 0.0 ? pixelNoise : 1.0);
        double x = (n.x + 1.0) * kWidth / 2.0, y = (n.y + 1.0) * kHeight / 2.0;
        if (pixelNoise > 0.0) {
            x += noise(random);
            y += noise(random);
        }
        Feature* f = new Feature(camera);
        f->setPosition(static_cast<float>(x), static_cast<float>(y));
        camera->addFeature(f);
        if (track)
            track->addFeature(f, 1.0f);
        return f;
    }
    // Sees X through `through` (the camera's own matrix unless given).
    Feature* observe(Camera* camera, Track* track, const Vector4& X, double pixelNoise = 0.0,
                     const Matrix34* through = nullptr)
    {
        return observeAt(camera, track, project(through ? *through : camera->normalisedMatrix.P, X), pixelNoise);
    }
};

inline double gapUpToScale(Matrix34 a, Matrix34 b)
{
    a /= a.frobenius_norm();
    b /= b.frobenius_norm();
    return std::min((a - b).frobenius_norm(), (a + b).frobenius_norm());
}

} // namespace SceneFixtures
