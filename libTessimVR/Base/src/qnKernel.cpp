/*
 * Builds normalised filter taps for resampling and works out how many sub-pixel phases to
 * tabulate. QnKernelManager fills a slot's x and y kernels from a position's fractional part,
 * either by evaluating the kernel function directly or, once precalculate() has run, by blending
 * two neighbouring phase tables. The tables come from a cache keyed by phase count and emptied
 * when a radius changes. The free functions at the end derive a phase count from steps and offsets
 * through rational approximation and a common divisor.
 */
#include <libTessimVR/Base/qnKernel.h>

#include <algorithm>
#include <cstdint>

float QnKernelFunctionSinc::value(float distance, float radius) const
{
    // The limit at distance 0 is 1; returning it here avoids 0 / 0 below, and the radius test
    // avoids dividing by zero.
    if (distance == 0.0f || radius == 0.0f)
        return 1.0f;
    if (std::fabs(distance) > radius)
        return 0.0f;
    // Pi stays a float literal here: the filter's weights are computed in single precision and
    // the resampled images are pinned to them.
    const float a = 3.1415927f * distance;
    const float b = a / radius;
    const float s1 = static_cast<float>(std::sin(static_cast<double>(a)));
    const float s2 = std::sin(b);
    // A sinc windowed by a wider sinc that reaches zero at the radius. Distance 0.5 with radius 2
    // gives (1 / 1.5708) * (0.7071 / 0.7854), about 0.573.
    return (s1 / a) * (s2 / b);
}

void QnKernel1D::fill(const QnKernelFunctionI& f, float offset)
{
    const int r = tapRadius(radius);
    float sum = 0.0f;
    for (int k = 0; k < tapCount(); ++k) {
        // Tap r is the centre. With r = 2 and offset 0.25, tap 2 is evaluated at -0.25 and tap 3
        // at 0.75. The radius has to be set before this call, as the callers here do.
        taps[k] = f.value(static_cast<float>(k - r) - offset, radius);
        sum += taps[k];
    }
    // Scaling the taps to a sum of 1 keeps flat areas at their brightness; a zero sum leaves them
    // unscaled.
    if (sum != 0.0f)
        for (float& t : taps)
            t /= sum;
}

bool QnPrecalculatedKernel::compute(int n, float rx, float ry)
{
    if (!kernelFunction || (n == phaseCount && rx == radiusX && ry == radiusY))
        return false;
    phaseCount = n;
    radiusX = rx;
    radiusY = ry;
    // One table more than there are phases, because blend() also reads the table after the chosen
    // one.
    xKernels.assign(static_cast<std::size_t>(n) + 1, QnKernel1D());
    yKernels.assign(static_cast<std::size_t>(n) + 1, QnKernel1D());
    const float step = 1.0f / static_cast<float>(n);
    float offset = 0.0f;
    for (int k = 0; k <= n; ++k) {
        // The last table sits just below 1, since taking the fraction of 1 would wrap to 0 and
        // repeat the first table. For n = 4 the offsets are 0, 0.25, 0.5, 0.75 and 0.99999.
        const float o = (k == n) ? 0.99999f : offset - std::floor(offset);
        xKernels[k].setRadius(rx);
        xKernels[k].fill(*kernelFunction, o);
        yKernels[k].setRadius(ry);
        yKernels[k].fill(*kernelFunction, o);
        offset += step;
    }
    return true;
}

void QnCachedPrecalculatedKernels::clear()
{
    entries.clear();
    keys.clear();
    // These point into the entries just destroyed, so they must be reset together with them.
    currentX = currentY = nullptr;
}

void QnCachedPrecalculatedKernels::precalculate(int n, float rx, float ry)
{
    if (!kernelFunction)
        return;
    if (n == phaseCount && rx == radiusX && ry == radiusY)
        return;
    // Keys hold the phase count alone, so tables for other radii have to go before the search. The
    // comparison must come before the new radii are stored.
    if (rx != radiusX || ry != radiusY)
        clear();
    phaseCount = n;
    radiusX = rx;
    radiusY = ry;
    QnPrecalculatedKernel* entry = nullptr;
    const auto found = std::find(keys.begin(), keys.end(), n);
    if (found != keys.end()) {
        entry = entries[static_cast<std::size_t>(found - keys.begin())].get();
        entry->kernelFunction = kernelFunction;
    } else {
        keys.push_back(n);
        // Each entry is allocated on its own, so currentX and currentY stay valid when the vector
        // grows.
        entries.push_back(std::make_unique<QnPrecalculatedKernel>());
        entry = entries.back().get();
        entry->kernelFunction = kernelFunction;
        if (entry->compute(n, rx, ry))
            ++computeCount;
    }
    currentX = &entry->xKernels;
    currentY = &entry->yKernels;
}

QnKernelManager::QnKernelManager(int slots)
    : slotCount_(slots), xKernels_(static_cast<std::size_t>(std::max(slots, 0))),
      yKernels_(static_cast<std::size_t>(std::max(slots, 0)))
{}

QnKernelManager::~QnKernelManager() { cache_.clear(); }

void QnKernelManager::setRadius(float rx, float ry)
{
    radiusX_ = rx;
    radiusY_ = ry;
    for (QnKernel1D& k : xKernels_)
        k.setRadius(rx);
    for (QnKernel1D& k : yKernels_)
        k.setRadius(ry);
}

void QnKernelManager::precalculate(int n)
{
    cache_.kernelFunction = kernelFunction_;
    precalculated_ = 1;
    // Reapplies the radii to the slots, so that their taps are set up for the tables about to be
    // selected.
    setRadius(radiusX_, radiusY_);
    cache_.precalculate(n, radiusX_, radiusY_);
}

// The phase index is clamped: a fraction that rounds to 1.0f after scaling by n would
// otherwise select table n + 1, past the end.
void QnKernelManager::blend(const std::vector<QnKernel1D>& tables, int phases, float fraction, QnKernel1D& out)
{
    // With 4 phases and fraction 0.3, p is 1.2, so the result is 0.8 of table 1 plus 0.2 of table
    // 2.
    const float p = fraction * static_cast<float>(phases);
    int i = static_cast<int>(std::floor(p));
    i = std::clamp(i, 0, phases - 1);
    const float w = std::clamp(p - static_cast<float>(i), 0.0f, 1.0f);
    const QnKernel1D& a = tables[static_cast<std::size_t>(i)];
    const QnKernel1D& b = tables[static_cast<std::size_t>(i) + 1];
    // Slot and tables can differ in tap count if the radius changed after precalculation; the
    // surplus slot taps become zero.
    const int n = std::min({out.tapCount(), a.tapCount(), b.tapCount()});
    for (int t = 0; t < n; ++t)
        out.taps[t] = a.taps[t] * (1.0f - w) + b.taps[t] * w;
    for (int t = n; t < out.tapCount(); ++t)
        out.taps[t] = 0.0f;
}

void QnKernelManager::getKernels(int slot, float x, float y)
{
    QnKernel1D& kx = xKernels_[static_cast<std::size_t>(slot)];
    QnKernel1D& ky = yKernels_[static_cast<std::size_t>(slot)];
    // Subtracting the floor keeps the fraction in the positive direction for negative positions
    // too: -0.25 gives 0.75.
    const float fx = x - std::floor(x), fy = y - std::floor(y);
    if (precalculated_) {
        // Without tables (no function at precalculation) the taps are zero.
        if (!cache_.currentX || cache_.phaseCount < 1) {
            std::fill(kx.taps.begin(), kx.taps.end(), 0.0f);
            std::fill(ky.taps.begin(), ky.taps.end(), 0.0f);
            return;
        }
        blend(*cache_.currentX, cache_.phaseCount, fx, kx);
        blend(*cache_.currentY, cache_.phaseCount, fy, ky);
        return;
    }
    // Without a function the slot keeps its previous taps.
    if (!kernelFunction_)
        return;
    kx.fill(*kernelFunction_, fx);
    ky.fill(*kernelFunction_, fy);
}

void QnKernelManager::getKernel2D(QnKernel2D& kernel, float ox, float oy) const
{
    if (!kernelFunction_)
        return;
    QnKernel1D kx, ky;
    kx.setRadius(radiusX_);
    ky.setRadius(radiusY_);
    kx.fill(*kernelFunction_, ox - std::floor(ox));
    ky.fill(*kernelFunction_, oy - std::floor(oy));
    kernel.radiusX = radiusX_;
    kernel.radiusY = radiusY_;
    const int nx = kx.tapCount(), ny = ky.tapCount();
    kernel.values.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0.0f);
    // The outer product of both kernels, stored row by row with y as the row. Since each factor is
    // normalised, the product sums to 1 as well, unless a factor's sum was zero.
    for (int i = 0; i < ny; ++i)
        for (int j = 0; j < nx; ++j)
            kernel.values[static_cast<std::size_t>(i) * nx + j] = ky.taps[i] * kx.taps[j];
}

void qnRationalApproximation(double x, double tolerance, double& numerator, double& denominator)
{
    const double c = std::floor(x);
    if (x == c) {
        numerator = c;
        denominator = 1.0;
        return;
    }
    if (x < 1e-8) {
        numerator = 1.0;
        denominator = 99999999.0;
        return;
    }
    if (x > 999999999.9) {
        numerator = 99999999.0;
        denominator = 1.0;
        return;
    }
    double qPrev = 0.0, q = 1.0;
    double complete = x;
    double a = std::floor(complete);
    double num = std::floor(x * q + 0.5);
    for (int iter = 0; iter < 64; ++iter) {
        // The second test stops once the expansion is exact, because the next step would divide by
        // zero.
        if (std::fabs(x - num / q) <= tolerance || complete == a)
            break;
        complete = 1.0 / (complete - a);
        a = std::floor(complete);
        const double qNext = a * q + qPrev;
        qPrev = q;
        q = qNext;
        num = std::floor(x * q + 0.5);
    }
    numerator = std::floor(num);
    denominator = std::floor(q);
}

double qnKernelPhaseStep(double v)
{
    const double f = v - std::floor(v);
    // A nearly whole offset needs no sub-pixel phases, so the step is a full pixel.
    if (std::fabs(f) < 1e-6)
        return 1.0;
    double num = 0.0, q = 1.0;
    qnRationalApproximation(f, 1e-6, num, q);
    // This reduces to 1 / q: a fraction of 0.4 is 2 / 5 and gives a step of 0.2. The clamp limits
    // the result to at least 0.001.
    const double step = std::fabs(f / (q * f));
    return std::clamp(step, 0.001, 1.0);
}

double qnStepGcd(double a, double b)
{
    // Euclid's algorithm on whole ten-thousandths: 0.25 and 0.2 become 2500 and 2000, whose
    // divisor 500 is 0.05. Inputs must not be negative, as they are cast to unsigned.
    std::uint64_t m = static_cast<std::uint64_t>(a * 10000.0);
    std::uint64_t n = static_cast<std::uint64_t>(b * 10000.0);
    while (n != 0) {
        const std::uint64_t t = m % n;
        m = n;
        n = t;
    }
    return static_cast<double>(m) / 10000.0;
}

double qnStepGcdOfArray(const double* values, int count)
{
    if (!values || count <= 0)
        return static_cast<double>(0.01f);
    double g = values[0];
    for (int i = 1; i < count; ++i)
        g = qnStepGcd(g, values[i]);
    return g;
}

double qnKernelPhaseCount(double a, double b, double c, double d, double e, double f)
{
    // The first two values enter as steps already; the four differences are offsets and are turned
    // into steps first.
    const double values[6] = {
        a, b, qnKernelPhaseStep(c - a), qnKernelPhaseStep(d - b), qnKernelPhaseStep(e - a), qnKernelPhaseStep(f - b)};
    const double g = qnStepGcdOfArray(values, 6);
    // The limits keep the count between 1 and 1000, also when the divisor is 0. A common step of
    // 0.05 gives 20 phases.
    return 1.0 / std::min(1.0, std::max(0.001, std::fabs(g)));
}
