#pragma once
// Separable filter kernels: per-worker tap slots filled for a sub-pixel offset, either by
// evaluating a kernel function or by blending precalculated phase tables. Every tap set
// is normalised to sum 1.
#include <cmath>
#include <memory>
#include <vector>

class QnKernelFunctionI {
public:
    virtual ~QnKernelFunctionI() = default;
    virtual float value(float distance, float radius) const = 0;
};

// Windowed sinc: sinc(x) sinc(x / r), 1 at x = 0 or r = 0, 0 beyond the radius.
class QnKernelFunctionSinc : public QnKernelFunctionI {
public:
    float value(float distance, float radius) const override;
};

class QnMemoryArrayAllocator {
public:
    virtual ~QnMemoryArrayAllocator() = default;
};

// 2R + 1 taps, R = ceil(radius) for radius > 0, else radius truncated.
class QnKernel1D : public QnMemoryArrayAllocator {
public:
    float radius = 0.0f;
    std::vector<float> taps;

    static int tapRadius(float r) { return r > 0.0f ? static_cast<int>(std::ceil(r)) : static_cast<int>(r); }
    void setRadius(float r)
    {
        radius = r;
        taps.assign(static_cast<std::size_t>(2 * tapRadius(r) + 1), 0.0f);
    }
    int tapCount() const { return static_cast<int>(taps.size()); }
    // Taps value(t - offset, radius) for t = -R .. R, divided by their sum.
    void fill(const QnKernelFunctionI& f, float offset);
};

// Tables for the phases k / n (k < n) and, as table n, the offset 0.99999.
class QnPrecalculatedKernel : public QnMemoryArrayAllocator {
public:
    const QnKernelFunctionI* kernelFunction = nullptr;
    std::vector<QnKernel1D> xKernels;
    std::vector<QnKernel1D> yKernels;
    int phaseCount = 0;
    float radiusX = 0.0f, radiusY = 0.0f;

    // Returns whether tables were computed.
    bool compute(int n, float rx, float ry);
};

class QnCachedPrecalculatedKernels {
public:
    virtual ~QnCachedPrecalculatedKernels() = default;

    const QnKernelFunctionI* kernelFunction = nullptr;
    const std::vector<QnKernel1D>* currentX = nullptr;
    const std::vector<QnKernel1D>* currentY = nullptr;
    int phaseCount = -1;
    float radiusX = -1.0f, radiusY = -1.0f;
    std::vector<std::unique_ptr<QnPrecalculatedKernel>> entries;
    std::vector<int> keys;
    int computeCount = 0; // tables computed so far (how often compute did work)

    void precalculate(int n, float rx, float ry);
    void clear();
};

// A row-major (2 Ry + 1) x (2 Rx + 1) kernel.
struct QnKernel2D {
    float radiusX = 0.0f, radiusY = 0.0f;
    std::vector<float> values;
};

class QnKernelManager {
public:
    explicit QnKernelManager(int slots);
    virtual ~QnKernelManager();
    QnKernelManager(const QnKernelManager&) = delete;
    QnKernelManager& operator=(const QnKernelManager&) = delete;

    void setKernelFunction(const QnKernelFunctionI* f) { kernelFunction_ = f; }
    const QnKernelFunctionI* getKernelFunction() const { return kernelFunction_; }
    void setRadius(float rx, float ry);
    float getRadiusX() const { return radiusX_; }
    float getRadiusY() const { return radiusY_; }
    bool isPrecalculated() const { return precalculated_ != 0; }
    int getPhaseCount() const { return cache_.phaseCount; }
    int getSlotCount() const { return slotCount_; }
    const QnCachedPrecalculatedKernels& getCache() const { return cache_; }

    void precalculate(int n);
    // Fills the slot's taps for the fractional parts of x and y.
    void getKernels(int slot, float x, float y);
    const QnKernel1D& getXKernel(int slot) const { return xKernels_[slot]; }
    const QnKernel1D& getYKernel(int slot) const { return yKernels_[slot]; }
    void getKernel2D(QnKernel2D& kernel, float ox, float oy) const;

    // The separable filtered value of `texture` at (x, y) with the slot's taps; 0 without
    // a kernel function or texture.
    template <class Texture, class Pixel>
    void filterPixel(Pixel& out, const Texture* texture, int slot, float x, float y);

private:
    static void blend(const std::vector<QnKernel1D>& tables, int phases, float fraction, QnKernel1D& out);

    QnCachedPrecalculatedKernels cache_;
    int slotCount_;
    std::vector<QnKernel1D> xKernels_;
    std::vector<QnKernel1D> yKernels_;
    const QnKernelFunctionI* kernelFunction_ = nullptr;
    int precalculated_ = 0;
    float radiusX_ = 0.0f, radiusY_ = 0.0f;
};

class QnKernelManagerFiltered : public QnKernelManager {
public:
    using QnKernelManager::QnKernelManager;
};

// A manager that owns its kernel function and is complete once constructed.
template <class F> class QnKernelPackage : public QnKernelManagerFiltered {
public:
    QnKernelPackage(int slots, float rx, float ry, int phases) : QnKernelManagerFiltered(slots)
    {
        setKernelFunction(&function_);
        setRadius(rx, ry);
        precalculate(phases);
    }

private:
    F function_;
};

class QnKernelPackageSinc : public QnKernelPackage<QnKernelFunctionSinc> {
public:
    explicit QnKernelPackageSinc(int slots) : QnKernelPackage<QnKernelFunctionSinc>(slots, 10.0f, 10.0f, 10) {}
};

// Phase counts of regular resamplings.
void qnRationalApproximation(double x, double tolerance, double& numerator, double& denominator);
double qnKernelPhaseStep(double v);
double qnStepGcd(double a, double b);
double qnStepGcdOfArray(const double* values, int count);
double qnKernelPhaseCount(double a, double b, double c, double d, double e, double f);

template <class Texture, class Pixel>
void QnKernelManager::filterPixel(Pixel& out, const Texture* texture, int slot, float x, float y)
{
    out = Pixel{};
    if (!kernelFunction_ || !texture)
        return;
    getKernels(slot, x - 0.5f, y - 0.5f);
    const QnKernel1D& kx = xKernels_[slot];
    const QnKernel1D& ky = yKernels_[slot];
    const int rx = QnKernel1D::tapRadius(kx.radius), ry = QnKernel1D::tapRadius(ky.radius);
    const int ix = static_cast<int>(std::floor(x - 0.5f)) - rx;
    const int iy = static_cast<int>(std::floor(y - 0.5f)) - ry;
    const int nx = kx.tapCount(), ny = ky.tapCount();
    for (int j = 0; j < ny; ++j) {
        int rowStep = 0, rowCount = 0;
        const int sj = texture->y.getRun(iy + j, rowStep, rowCount);
        Pixel rowSum{};
        // Walk the row in runs so that inner pixels need no edge test.
        int i = 0;
        while (i < nx) {
            int step = 0, count = 0;
            const int si = texture->x.getRun(ix + i, step, count);
            const int n = count < nx - i ? count : nx - i;
            if (si < 0 || sj < 0) {
                for (int k = 0; k < n; ++k)
                    rowSum = rowSum + texture->borderValue * kx.taps[i + k];
            } else {
                const auto* p = texture->row(sj) + si;
                for (int k = 0; k < n; ++k)
                    rowSum = rowSum + p[k * step] * kx.taps[i + k];
            }
            i += n;
        }
        out = out + rowSum * ky.taps[j];
    }
}
