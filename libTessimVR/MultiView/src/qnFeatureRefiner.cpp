/*
 * Moves features to sub-pixel positions using image gradients. The public calls choose a starting
 * pyramid level and work from coarse to fine, each level beginning at the positions the previous
 * one stored. For each level, run splits the feature list among worker threads, and refineRange
 * solves a small least-squares system per feature. Workers share one RefineRun but write to
 * separate index ranges, so a feature must not appear twice in the list.
 */
#include "qnFeatureRefiner.h"

#include <libTessimVR/Base/qnMultiThreader.h>

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Holds borrowed pointers to the caller's list and level, which must stay valid while the workers
// run.
struct RefineRun {
    Thread::MultiThreader threader;
    const FeatureRefiner* refiner = nullptr;
    const std::vector<Feature*>* features = nullptr;
    const QnTexture<KvVec2, KvVec2>* level = nullptr;
    double scale = 1.0;
};

void refineOnWorker(void** args, int)
{
    RefineRun& r = *static_cast<RefineRun*>(args[0]);
    int begin, end;
    FeatureRefiner::shareOf(r.threader.getThreadIndex(), r.threader.getNumThreads(),
                            static_cast<int>(r.features->size()), begin, end);
    r.refiner->refineRange(*r.features, begin, end, *r.level, r.scale);
}

// Rounds down to a whole level: ratio 5 gives 2 and 0.7 gives 0. Zero, negative and NaN ratios
// give 0 as well.
int coarsestLevel(double ratio)
{
    if (!(ratio > 0.0))
        return 0;
    return std::max(0, static_cast<int>(std::floor(std::log2(ratio))));
}

} // namespace

// The end of one share is computed by the same expression as the start of the next, so shares meet
// without gap or overlap. Ten features on four workers give [0, 2), [2, 5), [5, 7) and [7, 10).
void FeatureRefiner::shareOf(int index, int workers, int count, int& begin, int& end)
{
    const float n = static_cast<float>(count), m = static_cast<float>(workers);
    begin = static_cast<int>(static_cast<float>(index) * n / m);
    end = static_cast<int>(static_cast<float>(index + 1) * n / m);
}

void FeatureRefiner::run(const std::vector<Feature*>& features, const QnTexture<KvVec2, KvVec2>& level, double s) const
{
    RefineRun r;
    r.refiner = this;
    r.features = &features;
    r.level = &level;
    r.scale = s;
    r.threader.run(&refineOnWorker, std::vector<void*>{&r});
}

void FeatureRefiner::refineRange(const std::vector<Feature*>& features, int begin, int end,
                                 const QnTexture<KvVec2, KvVec2>& g, double s) const
{
    if (!g.pixels)
        return;
    const int X0 = g.x.origin, X1 = g.x.origin + g.width() - 1;
    const int Y0 = g.y.origin, Y1 = g.y.origin + g.height() - 1;
    const int r = windowRadius;
    for (int i = begin; i < end; ++i) {
        Feature* f = features[static_cast<std::size_t>(i)];
        if (!f)
            continue;
        const FeaturePosition p = f->getPosition();
        double dx = 0.0, dy = 0.0;
        for (int it = 0; it < 25; ++it) {
            // p stays fixed while dx and dy gather the total move in level pixels; the window
            // follows the moving point.
            const double x = p.x * s + dx, y = p.y * s + dy;
            const int tx = static_cast<int>(x), ty = static_cast<int>(y);
            double a = 0, c = 0, e = 0, b0 = 0, b1 = 0;
            // The window is cut at the texture border. With radius 3 it has 49 pixels inside the
            // image; wholly outside it sums to zero and gives no move.
            for (int j = std::max(ty - r, Y0); j <= std::min(ty + r, Y1); ++j)
                for (int k = std::max(tx - r, X0); k <= std::min(tx + r, X1); ++k) {
                    const KvVec2 d = g.texel(k, j);
                    // Offsets run to pixel centres, hence the 0.5. Each pixel stands for a line
                    // through its centre at right angles to (d.x, -d.y), and the solution is the
                    // offset that fits all these lines best, strong gradients weighing more.
                    const double P = k + 0.5 - x, J = j + 0.5 - y;
                    const float xx = d.x * d.x, yy = d.y * d.y, xy = -(d.x * d.y);
                    a += xx;
                    c += yy;
                    e += xy;
                    b0 += xx * P + xy * J;
                    b1 += xy * P + yy * J;
                }
            vnl_matrix<double> A(2, 2);
            A(0, 0) = a;
            A(0, 1) = e;
            A(1, 0) = e;
            A(1, 1) = c;
            vnl_vector<double> b(2);
            b[0] = b0;
            b[1] = b1;
            vnl_svd<double> svd(A, 0.0);
            const vnl_vector<double> u = svd.solve(b);
            const double u0 = std::isfinite(u[0]) ? u[0] : 0.0, u1 = std::isfinite(u[1]) ? u[1] : 0.0;
            dx += u0;
            dy += u1;
            // Stops once both steps are below 0.05 level pixels, or after 25 rounds.
            if (std::max(std::fabs(u0), std::fabs(u1)) < 0.05)
                break;
        }
        // The limit applies to the total move on this level, and a refused feature keeps its
        // position for the next. Dividing by s returns to box units: at s = 0.25 a move of 2
        // becomes 8.
        if (std::fabs(dx) < 7.0 && std::fabs(dy) < 7.0)
            f->setPosition(static_cast<float>(p.x + dx / s), static_cast<float>(p.y + dy / s));
    }
}

bool FeatureRefiner::refineFeatures(const std::vector<Feature*>& features, QnMipTex<KvVec2, KvVec2>& pyramid,
                                    double s0) const
{
    const double w0 = pyramid.width(), h0 = pyramid.height();
    // Starts near 720 x 576. A 2880 x 1152 pyramid gives min(0.25, 0.5) = 0.25, ratio 4 and level
    // 2, if that many levels exist.
    const int L = std::min(coarsestLevel(1.0 / std::min(720.0 / w0, 576.0 / h0)), std::max(pyramid.levelCount - 1, 0));
    for (int n = L; n >= 0; --n)
        run(features, *pyramid.getLevel(n), s0 / std::ldexp(1.0, n));
    return true;
}

bool FeatureRefiner::refineFeatures(const std::vector<Feature*>& features,
                                    const QnTexture<KvVec2, KvVec2>& gradient) const
{
    run(features, gradient, 1.0);
    return true;
}

bool FeatureRefiner::refineCamera(Camera& camera) const
{
    if (!camera.image.pixels)
        return false;
    // The scale comes from the image pyramid but is used on the gradient pyramid, so their base
    // levels must have the same size.
    const double s0 = static_cast<double>(camera.imagePyramid.width()) / camera.box.width();
    if (!(s0 > 0.0))
        return true;
    const int L =
        std::min(coarsestLevel(s0 / camera.analysisScale), std::max(camera.gradientPyramid.levelCount - 1, 0));
    // Each level halves the scale, so level 2 works at s0 / 4.
    for (int n = L; n >= 0; --n)
        run(camera.features, *camera.gradientPyramid.getLevel(n), s0 / std::ldexp(1.0, n));
    return true;
}

} // namespace MultiView
} // namespace Quennel
