/*
 * Ties a track to the look of one image patch and tests further features against it.
 * setReferencePatch stores a square of samples with their mean removed, and acceptFeature hands a
 * feature to matchReferencePatch once such a patch exists. The match fits a 2 x 2 warp by
 * Gauss-Newton steps on the image gradient, then judges the warp by acceptableWarp and the samples
 * by their correlation. The shared state is patchRadius_ with referencePatch_; a radius of 0
 * stands for no patch and lets features through untested.
 */
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"

#include <vnl/algo/vnl_cholesky.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Both ends are inclusive and lie on texel positions: with origin 0 and size 640, X may run from 0
// to 639.
template <class T> bool inside(const T& t, float X, float Y)
{
    return X >= static_cast<float>(t.x.origin) && X <= static_cast<float>(t.x.origin + t.x.size - 1) &&
           Y >= static_cast<float>(t.y.origin) && Y <= static_cast<float>(t.y.origin + t.y.size - 1);
}

bool hasImage(const Camera* camera) { return camera && camera->image.pixels; }

} // namespace

bool Track::setReferencePatch(const Feature* feature, int radius)
{
    // Refused before any member is touched, so an earlier patch survives this failure, unlike the
    // one further down.
    if (!feature || !hasImage(feature->getCamera()))
        return false;
    const Camera& camera = *feature->getCamera();
    const int r = std::max(radius, 0);
    const int side = 2 * r + 1;
    patchRadius_ = r;
    referencePatch_.assign(static_cast<std::size_t>(side * side), 0.0f);
    const FeaturePosition p = feature->getPosition();
    // Feature positions are scaled to the resolution of the stored image: x = 800 at analysisScale
    // 0.5 samples around 400. The radius is not scaled and counts texels of that image.
    const float cx = static_cast<float>(p.x * camera.analysisScale),
                cy = static_cast<float>(p.y * camera.analysisScale);
    float sum = 0.0f;
    int count = 0;
    std::size_t i = 0;
    for (int j = -r; j <= r; ++j)
        for (int k = -r; k <= r; ++k, ++i) {
            const float X = static_cast<float>(k) + cx, Y = static_cast<float>(j) + cy;
            if (inside(camera.image, X, Y)) {
                const float v = camera.image.interpolateBilinear(X, Y);
                referencePatch_[i] = v;
                sum += v;
                ++count;
            } else {
                referencePatch_[i] = -1.0f;
            }
        }
    // One sample beyond the border discards the whole patch, and the radius goes back to 0, so
    // acceptFeature then stops comparing.
    if (count < side * side) {
        patchRadius_ = 0;
        referencePatch_.clear();
        return false;
    }
    const float mean = sum / static_cast<float>(count);
    for (float& t : referencePatch_)
        t = t >= 0.0f ? t - mean : 0.0f;
    return true;
}

// s is the product of the lengths of the warp's two columns and must lie strictly between 0.5 and
// 2. With a = d = 1.5 and b = c = 0, s is 2.25 and 1 / s about 0.44: refused. Stretching by 2 one
// way and 0.5 the other gives s = 1 and passes.
bool Track::acceptableWarp(double a, double b, double c, double d)
{
    const double s = std::sqrt((a * a + c * c) * (b * b + d * d));
    return std::min(s, 1.0 / s) > 0.5;
}

bool Track::acceptFeature(Feature* feature, bool add, float minCorrelation)
{
    if (patchRadius_ == 0) {
        if (add)
            addFeature(feature, 1.0f);
        return true;
    }
    return matchReferencePatch(feature, add, minCorrelation);
}

bool Track::matchReferencePatch(Feature* feature, bool add, float minCorrelation)
{
    if (patchRadius_ == 0 || !feature || !hasImage(feature->getCamera()))
        return false;
    const Camera& camera = *feature->getCamera();
    const QnTexture<float>& image = camera.image;
    const int r = patchRadius_;
    const int cells = (2 * r + 1) * (2 * r + 1);
    const FeaturePosition p = feature->getPosition();
    const float cx = static_cast<float>(p.x * camera.analysisScale),
                cy = static_cast<float>(p.y * camera.analysisScale);
    // The mean comes from whole texels around the truncated position, not from interpolated
    // samples. It is taken once and stays fixed while the warp changes.
    const int ix = static_cast<int>(cx), iy = static_cast<int>(cy);
    double sum = 0.0;
    int count = 0;
    for (int j = -r; j <= r; ++j)
        for (int k = -r; k <= r; ++k) {
            const int x = ix + k, y = iy + j;
            if (x >= image.x.origin && x <= image.x.origin + image.x.size - 1 && y >= image.y.origin &&
                y <= image.y.origin + image.y.size - 1) {
                sum += image.texel(x, y);
                ++count;
            }
        }
    if (count < cells)
        return false;
    const double mu = sum / count;
    double a = 1, b = 0, c = 0, d = 1;
    auto warped = [&](int j, int k, float& X, float& Y) {
        X = static_cast<float>(a * k + b * j) + cx;
        Y = static_cast<float>(c * k + d * j) + cy;
    };
    double lastStep = 1.0;
    // At most five steps; the loop ends early once the largest computed change, measured before
    // the cap below, is 0.025 or less.
    for (int it = 0; it < 5 && lastStep > 0.025; ++it) {
        vnl_matrix<double> M(4, 4, 0.0);
        vnl_vector<double> v(4, 0.0);
        int used = 0;
        std::size_t i = 0;
        for (int j = -r; j <= r; ++j)
            for (int k = -r; k <= r; ++k, ++i) {
                float X, Y;
                warped(j, k, X, Y);
                if (!inside(image, X, Y))
                    continue;
                const float I = image.interpolateBilinear(X, Y);
                const KvVec2 g = camera.gradient.interpolateBilinear(X, Y);
                if (g.x == 0.0f && g.y == 0.0f)
                    continue;
                // Derivatives of the sample by a, c, b, d in this order, since k multiplies a and
                // c while j multiplies b and d. The updates from delta below must keep the same
                // order.
                const double J[4] = {g.x * static_cast<double>(k), g.y * static_cast<double>(k),
                                     g.x * static_cast<double>(j), g.y * static_cast<double>(j)};
                const double e = referencePatch_[i] - (I - mu);
                for (int m = 0; m < 4; ++m) {
                    for (int n = m; n < 4; ++n)
                        M(m, n) += J[m] * J[n];
                    v[m] += J[m] * e;
                }
                ++used;
            }
        // Samples outside the image or with a zero gradient were not counted, so a single one of
        // either kind ends the match.
        if (used < cells)
            return false;
        for (int m = 0; m < 4; ++m)
            for (int n = 0; n < m; ++n)
                M(m, n) = M(n, m);
        vnl_cholesky chol(M, vnl_cholesky::verbose);
        const vnl_vector<double> delta = chol.solve(v);
        double largest = 0.0;
        for (unsigned m = 0; m < 4; ++m)
            largest = std::max(largest, std::fabs(delta[m]));
        if (!std::isfinite(largest))
            return false;
        // Caps the largest change at 0.2 and keeps the direction: a largest entry of 0.5 gives the
        // factor 0.4.
        const double factor = largest > 0.0 ? std::min(1.0, 0.2 / largest) : 1.0;
        a += delta[0] * factor;
        c += delta[1] * factor;
        b += delta[2] * factor;
        d += delta[3] * factor;
        lastStep = largest;
    }
    double spq = 0, spp = 0, sqq = 0;
    std::size_t i = 0;
    for (int j = -r; j <= r; ++j)
        for (int k = -r; k <= r; ++k, ++i) {
            float X, Y;
            warped(j, k, X, Y);
            if (!inside(image, X, Y))
                continue;
            const double pv = referencePatch_[i], q = image.interpolateBilinear(X, Y) - mu;
            spq += pv * q;
            spp += pv * pv;
            sqq += q * q;
        }
    // A flat patch gives 0 / 0 here; the negated comparison below turns that NaN into a refusal.
    const double ncc = spq / std::sqrt(spp * sqq);
    if (!acceptableWarp(a, b, c, d) || !(ncc > minCorrelation))
        return false;
    if (add)
        addFeature(feature, static_cast<float>(ncc));
    return true;
}

} // namespace MultiView
} // namespace Quennel
