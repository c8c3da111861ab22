/*
 * Generates point matches with known geometry and measures how well an estimated fundamental
 * matrix fits them. TwoViewScene projects random points into both cameras, replaces a chosen share
 * of the second positions by random ones, adds noise and records which matches are genuine. The
 * true matrix is derived from the same cameras in normalised coordinates, the ones the distance
 * measure reads. The helpers below the scene judge a matrix by its distance to the matches and by
 * how close it is to rank 2.
 */
#pragma once
// Synthetic two-camera scenes for the two-view estimators, a pinned worker count (the
// thread layer's own test helper) and comparisons of matrices up to scale.
#include "libTessimVR/MultiView/qnCamera.h"
#include "../src/qnEpipolarGeometry.h"

#include "../../Base/tests/ThreadTestSupport.h"

#include <vnl/algo/vnl_svd.h>

#include <algorithm>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace TwoViewFixtures {

using namespace Quennel::MultiView;

using PinnedWorkers = ScopedWorkers;

// Equal up to scale and sign, both taken to unit norm.
template <class M> double directionGap(M a, M b)
{
    // Taken by value because both are rescaled in place. With b = -2a the sum vanishes and the gap
    // is 0; a zero matrix has no direction and gives NaN.
    a /= a.frobenius_norm();
    b /= b.frobenius_norm();
    return std::min((a - b).frobenius_norm(), (a + b).frobenius_norm());
}

// Ignores both arguments and returns 1 from the first call on, so no state is needed behind the
// pointer.
inline int interruptAlways(void*, int*) { return 1; }

// Two 1920 x 1080 cameras seeing `count` points at depths 2 to 10; the second camera sits at
// `baseline` along x and is turned by `yaw` about y. Matches are joined by tracks.
struct TwoViewScene {
    static constexpr int kWidth = 1920, kHeight = 1080;
    Camera first{0, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f};
    Camera second{1, Box2i{0, 0, kWidth - 1, kHeight - 1}, 0.0, 1.0f};
    // Features are created with the addresses of first and second, so a scene must stay where it
    // was built while its features are in use.
    std::vector<std::unique_ptr<Track>> tracks;
    // The scene owns these raw pointers and deletes them in its destructor; lists handed out share
    // them.
    MatchList matches;
    std::vector<bool> genuine; // per match: false where the second position is random
    Matrix34 P1, P2;           // normalised camera matrices
    Matrix33 trueF;

    TwoViewScene(int count, double baseline, double yaw, double noisePixels, double falseShare, unsigned seed = 5)
    {
        Matrix33 K(0.0);
        K(0, 0) = K(1, 1) = 1000.0;
        K(0, 2) = kWidth / 2.0;
        K(1, 2) = kHeight / 2.0;
        K(2, 2) = 1.0;
        Matrix33 I(0.0);
        I.set_identity();
        Matrix33 R(0.0);
        R(0, 0) = R(2, 2) = std::cos(yaw);
        R(0, 2) = std::sin(yaw);
        R(2, 0) = -std::sin(yaw);
        R(1, 1) = 1.0;
        Matrix34 pixel1, pixel2;
        composeProjectionMatrix(pixel1, K, I, Vector3(0, 0, 0));
        composeProjectionMatrix(pixel2, K, R, Vector3(baseline, 0, 0));
        // Maps pixels to the range -1 to 1: x = 0 gives -1, 960 gives 0 and 1920 gives 1. One
        // normalised unit is thus 960 pixels in x but 540 in y.
        Matrix33 N(0.0);
        N(0, 0) = 2.0 / kWidth;
        N(1, 1) = 2.0 / kHeight;
        N(0, 2) = N(1, 2) = -1.0;
        N(2, 2) = 1.0;
        P1 = N * pixel1;
        P2 = N * pixel2;
        fundamentalFromCameras(trueF, CameraMatrix(P1), CameraMatrix(P2));

        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> depth(2.0, 10.0), across(-0.8, 0.8), unit(0.0, 1.0);
        std::normal_distribution<double> noise(0.0, noisePixels);
        while (static_cast<int>(matches.size()) < count) {
            const double z = depth(rng);
            // Scaling by depth keeps the image spread the same at any z: the first view gets x
            // from 160 to 1760 and y from 140 to 940.
            const Vector4 X(across(rng) * z, across(rng) * z * 0.5, z, 1.0);
            const vnl_vector_fixed<double, 3> a = pixel1 * X, b = pixel2 * X;
            double ax = a[0] / a[2], ay = a[1] / a[2], bx = b[0] / b[2], by = b[1] / b[2];
            // Points behind the second camera or outside an image are drawn again, so the loop
            // ends with exactly count matches.
            if (b[2] <= 0.0 || bx < 0 || bx >= kWidth || by < 0 || by >= kHeight || ax < 0 || ax >= kWidth || ay < 0 ||
                ay >= kHeight)
                continue;
            // A falseShare of 0.3 makes about three in ten matches false, not exactly that many; 0
            // keeps them all genuine.
            const bool real = unit(rng) >= falseShare;
            if (!real) {
                bx = unit(rng) * kWidth;
                by = unit(rng) * kHeight;
            }
            // Noise comes after the visibility test, so a final position may lie slightly outside
            // the image.
            ax += noise(rng);
            ay += noise(rng);
            bx += noise(rng);
            by += noise(rng);
            add(static_cast<float>(ax), static_cast<float>(ay), static_cast<float>(bx), static_cast<float>(by));
            // Pushed straight after add, so that genuine[i] describes matches[i]; genuineMatches
            // relies on this pairing.
            genuine.push_back(real);
        }
    }

    ~TwoViewScene()
    {
        // Matches and tracks go first, while the cameras that were given their features still
        // exist.
        for (FeatureMatch* m : matches)
            delete m;
        tracks.clear();
    }

    // Each call makes a new track holding one feature per camera. The returned match stays owned
    // by the scene.
    FeatureMatch* add(float ax, float ay, float bx, float by)
    {
        Feature* f = new Feature(&first);
        f->setPosition(ax, ay);
        first.addFeature(f);
        Feature* g = new Feature(&second);
        g->setPosition(bx, by);
        second.addFeature(g);
        tracks.push_back(std::make_unique<Track>());
        tracks.back()->addFeature(f, 1.0f);
        tracks.back()->addFeature(g, 1.0f);
        matches.push_back(new FeatureMatch(f, g));
        return matches.back();
    }

    MatchList genuineMatches() const
    {
        MatchList out;
        for (std::size_t i = 0; i < matches.size(); ++i)
            if (genuine[i])
                out.push_back(matches[i]);
        return out;
    }
};

// The result is in normalised units, and an empty list gives NaN.
inline double rmsEpipolarDistance(const Matrix33& F, const MatchList& list)
{
    double sum = 0.0;
    for (const FeatureMatch* m : list) {
        const double d = epipolarDistance(F, m->first->getNormalisedPosition(), m->second->getNormalisedPosition());
        sum += d * d;
    }
    return std::sqrt(sum / list.size());
}

inline double rank2Residual(const Matrix33& F)
{
    // Singular values come in descending order, so this is smallest over largest: 0 for exact rank
    // 2, whatever the scale of F. Values 4, 2 and 0.004 give 0.001.
    vnl_svd<double> svd(F.as_ref());
    return svd.W(2) / svd.W(0);
}

} // namespace TwoViewFixtures
