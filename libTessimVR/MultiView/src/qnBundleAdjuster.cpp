#include "libTessimVR/MultiView/qnBundleAdjuster.h"

#include "libTessimVR/Base/qnHostAdaptor.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "qnMultiViewConstants.h"
#include "libTessimVR/MultiView/qnSequence.h"

#include <vnl/algo/vnl_cholesky.h>
#include <vnl/algo/vnl_qr.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

namespace Quennel {
namespace MultiView {

namespace {

constexpr double kTiny = 4.70197740328915e-38; // 2^-124
constexpr double kReportScale = 643.987548828125;
constexpr unsigned kMaxIterations = 10;

struct Projected {
    float x, y;
};

// y = P X for a row-major 3 x 4 matrix.
inline void transform(const double* P, const double* X, double* y)
{
    for (int r = 0; r < 3; ++r)
        y[r] = P[4 * r] * X[0] + P[4 * r + 1] * X[1] + P[4 * r + 2] * X[2] + P[4 * r + 3] * X[3];
}

inline void widen(const HomogeneousPoint& X, double* x)
{
    x[0] = static_cast<double>(X.X);
    x[1] = static_cast<double>(X.Y);
    x[2] = static_cast<double>(X.Z);
    x[3] = static_cast<double>(X.W);
}

inline Projected rounded(const double* y)
{
    return Projected{static_cast<float>(y[0] / y[2]), static_cast<float>(y[1] / y[2])};
}

inline Projected projectPoint(const Matrix34& P, const HomogeneousPoint& X)
{
    double x[4], y[3];
    widen(X, x);
    transform(P.data_block(), x, y);
    return rounded(y);
}

// Rows of the projection's derivative from the derivatives dy of y = P X, by the quotient
// rule: (dy0 - x dy2) s and (dy1 - y dy2) s with (x, y) the projection and s = weight / y2.
struct QuotientRule {
    double x = 0.0, y = 0.0, s = 0.0;
    QuotientRule() = default;
    QuotientRule(const double* v, double weight) : x(v[0] / v[2]), y(v[1] / v[2]), s(weight / v[2]) {}
    void apply(const double* dy, double& dx, double& dyRow) const
    {
        dx = (dy[0] - x * dy[2]) * s;
        dyRow = (dy[1] - y * dy[2]) * s;
    }
};

inline float squaredError(Projected p, const float* o)
{
    const float dx = p.x - o[0], dy = p.y - o[1];
    return dx * dx + dy * dy;
}

// 1 for free points, 10 for held ones; free points above the threshold take the Huber factor.
inline double residualWeight(float g, bool freePoint)
{
    if (!freePoint)
        return kSurveyWeight;
    if (g > kRobustThresholdSquared) {
        const float q = kRobustThresholdSquared / g;
        return std::sqrt(std::sqrt(static_cast<double>(q)));
    }
    return 1.0;
}

inline double derivativeEntry(float difference, double weight, double h)
{
    const double n = static_cast<double>(difference) * weight;
    return std::fabs(n) < kTiny ? 0.0 : n / h;
}

// Inverse through the adjugate; a zero determinant leaves the adjugate itself.
void invert3(const double* M, double* inv)
{
    const double c00 = M[4] * M[8] - M[5] * M[7];
    const double c01 = M[5] * M[6] - M[3] * M[8];
    const double c02 = M[3] * M[7] - M[4] * M[6];
    double det = M[0] * c00 + M[1] * c01 + M[2] * c02;
    if (det == 0.0)
        det = 1.0;
    inv[0] = c00 / det;
    inv[1] = (M[2] * M[7] - M[1] * M[8]) / det;
    inv[2] = (M[1] * M[5] - M[2] * M[4]) / det;
    inv[3] = c01 / det;
    inv[4] = (M[0] * M[8] - M[2] * M[6]) / det;
    inv[5] = (M[2] * M[3] - M[0] * M[5]) / det;
    inv[6] = c02 / det;
    inv[7] = (M[1] * M[6] - M[0] * M[7]) / det;
    inv[8] = (M[0] * M[4] - M[1] * M[3]) / det;
}

// Rows of Y and of the block sums are padded to a whole number of four-double vectors.
inline unsigned paddedRow(unsigned P) { return (P + 3) / 4 * 4; }

// The points two cameras k and j see, ascending, and the numbers of their first pairs: the
// pairs are numbered camera-major with the points in order, so the pair of a camera's n-th
// point is its first pair plus n.
struct CameraPairPoints {
    const std::vector<unsigned>* k;
    const std::vector<unsigned>* j;
    std::size_t firstK, firstJ;
};

// block -= W_ki Y_ji^T over the points both cameras see, in point order (W P rows of 3, Y 3
// rows of Q = paddedRow(P), zero beyond P). With the size known when compiled the sums stay
// in a local copy and the rows are summed whole vectors at a time; each entry's sum keeps
// its order either way.
template <unsigned Fixed>
inline __attribute__((always_inline)) void subtractProducts(unsigned runtimeP, const CameraPairPoints& shared,
                                                            const double* W, const double* Y, double* block)
{
    const unsigned P = Fixed ? Fixed : runtimeP;
    constexpr unsigned FixedQ = (Fixed + 3) / 4 * 4;
    const unsigned Q = Fixed ? FixedQ : paddedRow(runtimeP);
    const unsigned stride = Fixed ? FixedQ : P; // of the sums
    double local[Fixed ? Fixed * FixedQ : 1];
    double* acc = Fixed ? local : block;
    if (Fixed)
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < Q; ++c)
                acc[r * Q + c] = c < P ? block[r * P + c] : 0.0;
    const unsigned columns = Fixed ? Q : P;
    const std::vector<unsigned>& seenByK = *shared.k;
    const std::vector<unsigned>& seenByJ = *shared.j;
    for (std::size_t a = 0, b = 0; a < seenByK.size() && b < seenByJ.size();) {
        if (seenByK[a] != seenByJ[b]) {
            seenByK[a] < seenByJ[b] ? ++a : ++b;
            continue;
        }
        const double* Wki = W + (shared.firstK + a) * P * 3;
        const double* Yji = Y + (shared.firstJ + b) * Q * 3;
        for (unsigned r = 0; r < P; ++r) {
            const double w0 = Wki[r * 3], w1 = Wki[r * 3 + 1], w2 = Wki[r * 3 + 2];
            for (unsigned c = 0; c < columns; ++c)
                acc[r * stride + c] -= w0 * Yji[c] + w1 * Yji[Q + c] + w2 * Yji[2 * Q + c];
        }
        ++a;
        ++b;
    }
    if (Fixed)
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < P; ++c)
                block[r * P + c] = acc[r * Q + c];
}

// The thread sanitiser instruments the clone resolver, which the loader runs before the
// sanitiser's runtime is up: such builds keep the baseline only. No fused multiply-add in
// the wide clone, so both give the same bits.
#if defined(__SANITIZE_THREAD__)
#define QN_PRODUCT_CLONES
#else
#define QN_PRODUCT_CLONES __attribute__((target_clones("avx2", "default")))
#endif

QN_PRODUCT_CLONES
void subtractBlockProducts(unsigned P, const CameraPairPoints& shared, const double* W, const double* Y, double* block)
{
    switch (P) {
    case 3:
        return subtractProducts<3>(P, shared, W, Y, block);
    case 4:
        return subtractProducts<4>(P, shared, W, Y, block);
    case 6:
        return subtractProducts<6>(P, shared, W, Y, block);
    case 7:
        return subtractProducts<7>(P, shared, W, Y, block);
    case 8:
        return subtractProducts<8>(P, shared, W, Y, block);
    case 11:
        return subtractProducts<11>(P, shared, W, Y, block);
    default:
        return subtractProducts<0>(P, shared, W, Y, block);
    }
}

} // namespace

struct BundleAdjuster::Work {
    unsigned P = 0;
    std::vector<double> cameraParams, cameraScale;
    std::vector<int> cameraTag;
    std::vector<double> pointParams, pointScale;
    std::vector<int> pointTag;
    std::vector<std::uint8_t> visible; // j * pointCount + i
    std::vector<int> pairSlot;         // compact index of a visible pair, -1 elsewhere
    std::vector<float> observations;   // two per visible pair
    std::vector<std::vector<unsigned>> pointsOfCamera, camerasOfPoint;
    std::vector<double> U, Ustar, ea; // per camera
    std::vector<double> V, Vinv, eb;  // per point
    std::vector<double> W;            // per visible pair, P x 3
    std::vector<double> B, residual;  // per visible pair, 2 x 3 and 2, until V and eb are summed
    std::vector<Matrix34> perturbed;  // per camera, P matrices one difference step away, or the
                                      // matrix's derivatives when the camera has them
    std::vector<std::uint8_t> analyticCamera, analyticPoint;
    std::vector<double> pointDerivative; // per point, 3 x 4 when analyticPoint
    std::vector<double> Y;               // per visible pair, stored transposed (3 rows of paddedRow(P))
    std::vector<std::size_t> firstPair;  // per camera, the number of its first pair
    // Blocks (k, j) with k <= j of the reduced system that share a point.
    std::vector<std::pair<unsigned, unsigned>> blocks;
    vnl_matrix<double> S;
    vnl_vector<double> e;
    std::vector<double> da, db, scratch;
    std::vector<HomogeneousPoint> unpackedPoints;
    std::vector<Matrix34> unpackedCameras;

    int slot(unsigned j, unsigned i, unsigned pointCount) const
    {
        return pairSlot[static_cast<std::size_t>(j) * pointCount + i];
    }
};

BundleAdjuster::BundleAdjuster(int perCamera, int mode)
    : focalMode(mode), parametersPerCamera(static_cast<unsigned>(perCamera))
{}

BundleAdjuster::~BundleAdjuster() = default;

void BundleAdjuster::setProblem(Sequence* seq, const std::vector<Camera*>* cameraList,
                                const std::vector<Point3D*>* pointList, unsigned freeCameras, unsigned freePoints)
{
    sequence = seq;
    cameras = cameraList;
    points = pointList;
    cameraCount = cameraList ? static_cast<unsigned>(cameraList->size()) : 0;
    pointCount = pointList ? static_cast<unsigned>(pointList->size()) : 0;
    freeCameraCount = freeCameras;
    freePointCount = freePoints;
}

void BundleAdjuster::adjust()
{
    if (!sequence || freeCameraCount == 0 || pointCount == 0)
        return;
    allocateProblem();
    minimise();
    storeResults();
    releaseProblem();
}

double BundleAdjuster::derivativeStep(double v) { return std::max(1e-8, std::fabs(1e-4 * v)); }

float BundleAdjuster::costContribution(float g, bool freePoint)
{
    if (!freePoint)
        return 100.0f * g;
    if (g <= kRobustThresholdSquared)
        return g;
    const float q = kRobustThresholdSquared / g;
    return static_cast<float>(2.0 * g * std::sqrt(static_cast<double>(q)) - kRobustThresholdSquared);
}

int largestEntryIndex(const double* values, int count)
{
    int best = 0;
    double magnitude = 0.0;
    for (int k = 0; k < count; ++k)
        if (std::fabs(values[k]) >= magnitude) {
            magnitude = std::fabs(values[k]);
            best = k;
        }
    return best;
}

int BundleAdjuster::packPoint(double params[3], double& scale, int& tag, const HomogeneousPoint& X) const
{
    const double v[4] = {X.X, X.Y, X.Z, X.W};
    tag = largestEntryIndex(v, 4);
    scale = v[tag];
    int n = 0;
    for (int k = 0; k < 4; ++k)
        if (k != tag)
            params[n++] = v[k] / scale;
    return 3;
}

HomogeneousPoint BundleAdjuster::unpackPoint(const double params[3], int tag, double scale) const
{
    float v[4];
    int n = 0;
    for (int k = 0; k < 4; ++k)
        v[k] = static_cast<float>(k == tag ? scale : params[n++] * scale);
    return HomogeneousPoint{v[0], v[1], v[2], v[3]};
}

bool BundleAdjuster::cameraDerivatives(unsigned, const double*, int, double, Matrix34*) const { return false; }

void componentDerivatives(int components, int tag, double scale, double dX[3][4])
{
    for (int k = 0; k < 3; ++k)
        std::fill(dX[k], dX[k] + 4, 0.0);
    int n = 0;
    for (int m = 0; m < components; ++m)
        if (m != tag)
            dX[n++][m] = scale;
}

bool BundleAdjuster::pointDerivatives(const double*, int tag, double scale, double dX[3][4]) const
{
    componentDerivatives(4, tag, scale, dX);
    return true;
}

void BundleAdjuster::allocateProblem()
{
    work_ = std::make_unique<Work>();
    Work& w = *work_;
    const unsigned P = parametersPerCamera;
    w.P = P;
    w.cameraParams.assign(static_cast<std::size_t>(cameraCount) * P, 0.0);
    w.cameraScale.assign(cameraCount, 1.0);
    w.cameraTag.assign(cameraCount, 0);
    for (unsigned j = 0; j < cameraCount; ++j)
        packCamera(j, (*cameras)[j]->normalisedMatrix.P, &w.cameraParams[static_cast<std::size_t>(j) * P],
                   w.cameraScale[j], w.cameraTag[j]);

    w.pointParams.assign(3 * static_cast<std::size_t>(pointCount), 0.0);
    w.pointScale.assign(pointCount, 1.0);
    w.pointTag.assign(pointCount, 0);
    w.visible.assign(static_cast<std::size_t>(cameraCount) * pointCount, 0);
    w.pairSlot.assign(static_cast<std::size_t>(cameraCount) * pointCount, -1);
    w.pointsOfCamera.assign(cameraCount, {});
    w.camerasOfPoint.assign(pointCount, {});
    std::vector<FeaturePosition> seen(static_cast<std::size_t>(cameraCount) * pointCount);
    // The problem's indices of each camera, so that one walk over a track finds its features in
    // every camera: the first feature of the track in a camera is the one observed there.
    std::vector<std::pair<const Camera*, unsigned>> indexOf(cameraCount);
    for (unsigned j = 0; j < cameraCount; ++j)
        indexOf[j] = {(*cameras)[j], j};
    std::sort(indexOf.begin(), indexOf.end());
    for (unsigned i = 0; i < pointCount; ++i) {
        const Point3D* point = (*points)[i];
        packPoint(&w.pointParams[3 * static_cast<std::size_t>(i)], w.pointScale[i], w.pointTag[i],
                  point->getPosition());
        const Track* track = point->getTrack();
        if (!track)
            continue;
        for (const Feature* f : track->getFeatures()) {
            const std::pair<const Camera*, unsigned> key{f->getCamera(), 0u};
            for (auto at = std::lower_bound(indexOf.begin(), indexOf.end(), key);
                 at != indexOf.end() && at->first == key.first; ++at) {
                const std::size_t k = static_cast<std::size_t>(at->second) * pointCount + i;
                if (w.visible[k])
                    continue;
                w.visible[k] = 255;
                seen[k] = f->getNormalisedPosition();
            }
        }
    }
    // Pairs numbered camera-major, points in order within a camera.
    int pairs = 0;
    w.firstPair.assign(cameraCount, 0);
    for (unsigned j = 0; j < cameraCount; ++j) {
        w.firstPair[j] = static_cast<std::size_t>(pairs);
        for (unsigned i = 0; i < pointCount; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * pointCount + i;
            if (!w.visible[k])
                continue;
            w.pairSlot[k] = pairs++;
            w.observations.push_back(seen[k].x);
            w.observations.push_back(seen[k].y);
            w.pointsOfCamera[j].push_back(i);
            w.camerasOfPoint[i].push_back(j);
        }
    }

    w.U.assign(static_cast<std::size_t>(cameraCount) * P * P, 0.0);
    w.Ustar = w.U;
    w.ea.assign(static_cast<std::size_t>(cameraCount) * P, 0.0);
    w.V.assign(9 * static_cast<std::size_t>(pointCount), 0.0);
    w.Vinv = w.V;
    w.eb.assign(3 * static_cast<std::size_t>(pointCount), 0.0);
    w.W.assign(static_cast<std::size_t>(pairs) * P * 3, 0.0);
    w.B.assign(6 * static_cast<std::size_t>(pairs), 0.0);
    w.residual.assign(2 * static_cast<std::size_t>(pairs), 0.0);
    w.perturbed.resize(static_cast<std::size_t>(cameraCount) * P);
    w.analyticCamera.assign(cameraCount, 0);
    w.analyticPoint.assign(pointCount, 0);
    w.pointDerivative.assign(12 * static_cast<std::size_t>(pointCount), 0.0);
    w.Y.assign(static_cast<std::size_t>(pairs) * paddedRow(P) * 3, 0.0);
    {
        std::vector<std::uint8_t> shares(static_cast<std::size_t>(cameraCount) * cameraCount, 0);
        for (unsigned i = 0; i < pointCount; ++i) {
            const std::vector<unsigned>& seenBy = w.camerasOfPoint[i];
            for (std::size_t a = 0; a < seenBy.size(); ++a)
                for (std::size_t b = a; b < seenBy.size(); ++b)
                    shares[static_cast<std::size_t>(seenBy[a]) * cameraCount + seenBy[b]] = 1;
        }
        for (unsigned k = 0; k < cameraCount; ++k)
            for (unsigned j = k; j < cameraCount; ++j)
                if (shares[static_cast<std::size_t>(k) * cameraCount + j])
                    w.blocks.emplace_back(k, j);
    }
    w.S.set_size(cameraCount * P, cameraCount * P);
    w.e.set_size(cameraCount * P);
    w.da.assign(static_cast<std::size_t>(cameraCount) * P, 0.0);
    w.db.assign(3 * static_cast<std::size_t>(pointCount), 0.0);
    w.scratch.assign(P, 0.0);
    w.unpackedPoints.resize(pointCount);
    w.unpackedCameras.resize(cameraCount);
}

void BundleAdjuster::releaseProblem() { work_.reset(); }

double BundleAdjuster::computeCost()
{
    Work& w = *work_;
    const unsigned P = w.P;
    std::vector<double> trial(P);
    for (unsigned i = 0; i < pointCount; ++i) {
        double p[3];
        for (int k = 0; k < 3; ++k)
            p[k] = w.pointParams[3 * i + k] + w.db[3 * i + k];
        w.unpackedPoints[i] = unpackPoint(p, w.pointTag[i], w.pointScale[i]);
    }
    for (unsigned j = 0; j < cameraCount; ++j) {
        for (unsigned k = 0; k < P; ++k)
            trial[k] = w.cameraParams[j * P + k] + w.da[j * P + k];
        w.unpackedCameras[j] = unpackCamera(j, trial.data(), w.cameraTag[j], w.cameraScale[j]);
    }
    double sum = 0.0;
    std::size_t n = 0;
    for (unsigned j = 0; j < cameraCount; ++j)
        for (unsigned i : w.pointsOfCamera[j]) {
            const float* o = &w.observations[2 * static_cast<std::size_t>(w.slot(j, i, pointCount))];
            const float g = squaredError(projectPoint(w.unpackedCameras[j], w.unpackedPoints[i]), o);
            sum += costContribution(g, i < freePointCount);
            ++n;
        }
    return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n)) * kReportScale;
}

unsigned BundleAdjuster::workerCount() const
{
    if (threadCount_)
        return threadCount_;
    // Workers are started for every step, which only pays on problems of some size: one per
    // so many observations, up to the CPUs the process may use (affinity, AMBREL_NUM_CPUS).
    constexpr std::size_t kPairsPerWorker = 16384;
    const std::size_t pairs = work_ ? work_->observations.size() / 2 : 0;
    const unsigned bySize = static_cast<unsigned>(std::min<std::size_t>(1 + pairs / kPairsPerWorker, 1024));
    return std::min(bySize, static_cast<unsigned>(Thread::getHardwareWorkerCount()));
}

template <class Fn> void BundleAdjuster::forEach(unsigned count, const Fn& fn) const
{
    const unsigned threads = std::min(workerCount(), count);
    if (threads <= 1) {
        for (unsigned n = 0; n < count; ++n)
            fn(n);
        return;
    }
    // Each index is one worker's alone, so the order of the sums within it never changes.
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    const auto stripe = [&](unsigned t) {
        for (unsigned n = t; n < count; n += threads)
            fn(n);
    };
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(stripe, t);
    stripe(0);
    for (std::thread& t : pool)
        t.join();
}

void BundleAdjuster::cacheCameraMatrices(unsigned j)
{
    Work& w = *work_;
    const unsigned P = w.P;
    std::vector<double> params(w.cameraParams.begin() + static_cast<std::ptrdiff_t>(j) * P,
                               w.cameraParams.begin() + static_cast<std::ptrdiff_t>(j + 1) * P);
    for (unsigned k = 0; k < P; ++k) {
        const double v = params[k];
        params[k] = v + derivativeStep(v);
        w.perturbed[static_cast<std::size_t>(j) * P + k] =
            unpackCamera(j, params.data(), w.cameraTag[j], w.cameraScale[j]);
        params[k] = v;
    }
}

// One observation at the current parameters: the point widened to double, y = P X, the
// rounded projection and the residual weight.
struct BundleAdjuster::Seen {
    double x[4], y[3];
    Projected p0;
    double weight;
    QuotientRule rule;
};

void BundleAdjuster::observe(unsigned i, unsigned j, Seen& seen) const
{
    const Work& w = *work_;
    widen(w.unpackedPoints[i], seen.x);
    transform(w.unpackedCameras[j].data_block(), seen.x, seen.y);
    seen.p0 = rounded(seen.y);
    const float* o = &w.observations[2 * static_cast<std::size_t>(w.slot(j, i, pointCount))];
    seen.weight = residualWeight(squaredError(seen.p0, o), i < freePointCount);
    seen.rule = QuotientRule(seen.y, seen.weight);
}

void BundleAdjuster::computeCameraJacobian(unsigned, unsigned j, const Seen& seen, double* A)
{
    Work& w = *work_;
    const unsigned P = w.P;
    const Matrix34* dP = &w.perturbed[static_cast<std::size_t>(j) * P];
    if (w.analyticCamera[j]) {
        for (unsigned k = 0; k < P; ++k) {
            double dy[3];
            transform(dP[k].data_block(), seen.x, dy);
            seen.rule.apply(dy, A[k], A[P + k]);
        }
        return;
    }
    const double* params = &w.cameraParams[static_cast<std::size_t>(j) * P];
    for (unsigned k = 0; k < P; ++k) {
        const double h = derivativeStep(params[k]);
        double y1[3];
        transform(dP[k].data_block(), seen.x, y1);
        const Projected p1 = rounded(y1);
        A[k] = derivativeEntry(p1.x - seen.p0.x, seen.weight, h);
        A[P + k] = derivativeEntry(p1.y - seen.p0.y, seen.weight, h);
    }
}

void BundleAdjuster::computePointJacobian(unsigned i, unsigned j, const Seen& seen, double* B)
{
    Work& w = *work_;
    const Matrix34& P0 = w.unpackedCameras[j];
    if (w.analyticPoint[i]) {
        const double* dX = &w.pointDerivative[12 * static_cast<std::size_t>(i)];
        for (int k = 0; k < 3; ++k) {
            double dy[3];
            transform(P0.data_block(), dX + 4 * k, dy);
            seen.rule.apply(dy, B[k], B[3 + k]);
        }
        return;
    }
    double q[3] = {w.pointParams[3 * i], w.pointParams[3 * i + 1], w.pointParams[3 * i + 2]};
    for (int k = 0; k < 3; ++k) {
        const double v = q[k];
        const double h = derivativeStep(v);
        q[k] = v + h;
        const Projected p1 = projectPoint(P0, unpackPoint(q, w.pointTag[i], w.pointScale[i]));
        B[k] = derivativeEntry(p1.x - seen.p0.x, seen.weight, h);
        B[3 + k] = derivativeEntry(p1.y - seen.p0.y, seen.weight, h);
        q[k] = v;
    }
}

void BundleAdjuster::accumulate()
{
    Work& w = *work_;
    const unsigned P = w.P;
    std::fill(w.U.begin(), w.U.end(), 0.0);
    std::fill(w.ea.begin(), w.ea.end(), 0.0);
    std::fill(w.V.begin(), w.V.end(), 0.0);
    std::fill(w.eb.begin(), w.eb.end(), 0.0);
    // A few multiplications a point: not worth a worker's start.
    for (unsigned i = 0; i < pointCount; ++i) {
        double dX[3][4];
        const std::size_t q = 3 * static_cast<std::size_t>(i);
        w.analyticPoint[i] = pointDerivatives(&w.pointParams[q], w.pointTag[i], w.pointScale[i], dX) ? 1 : 0;
        std::copy(&dX[0][0], &dX[0][0] + 12, &w.pointDerivative[4 * q]);
    }
    // Camera-local sums here; the point blocks are summed after, over the cameras in order.
    forEach(cameraCount, [&](unsigned j) {
        Matrix34* dP = &w.perturbed[static_cast<std::size_t>(j) * P];
        w.analyticCamera[j] =
            cameraDerivatives(j, &w.cameraParams[static_cast<std::size_t>(j) * P], w.cameraTag[j], w.cameraScale[j], dP)
                ? 1
                : 0;
        if (!w.analyticCamera[j])
            cacheCameraMatrices(j);
        std::vector<double> A(2 * P);
        double* U = &w.U[static_cast<std::size_t>(j) * P * P];
        double* ea = &w.ea[static_cast<std::size_t>(j) * P];
        for (unsigned i : w.pointsOfCamera[j]) {
            const int s = w.slot(j, i, pointCount);
            const float* o = &w.observations[2 * static_cast<std::size_t>(s)];
            Seen seen;
            observe(i, j, seen);
            computeCameraJacobian(i, j, seen, A.data());
            double* B = &w.B[6 * static_cast<std::size_t>(s)];
            computePointJacobian(i, j, seen, B);
            double* e = &w.residual[2 * static_cast<std::size_t>(s)];
            e[0] = static_cast<double>(o[0] - seen.p0.x) * seen.weight;
            e[1] = static_cast<double>(o[1] - seen.p0.y) * seen.weight;
            // U is symmetric: its upper triangle here, the lower one mirrored after.
            for (unsigned r = 0; r < P; ++r) {
                const double a0 = A[r], a1 = A[P + r];
                for (unsigned c = r; c < P; ++c)
                    U[r * P + c] += a0 * A[c] + a1 * A[P + c];
                ea[r] += a0 * e[0] + a1 * e[1];
            }
            // A pair has one observation, so its W is this one product.
            double* Wji = &w.W[static_cast<std::size_t>(s) * P * 3];
            for (unsigned r = 0; r < P; ++r)
                for (int c = 0; c < 3; ++c)
                    Wji[r * 3 + c] = A[r] * B[c] + A[P + r] * B[3 + c];
        }
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < r; ++c)
                U[r * P + c] = U[c * P + r];
    });
    forEach(pointCount, [&](unsigned i) {
        double* V = &w.V[9 * static_cast<std::size_t>(i)];
        double* eb = &w.eb[3 * static_cast<std::size_t>(i)];
        for (unsigned j : w.camerasOfPoint[i]) {
            const std::size_t s = static_cast<std::size_t>(w.slot(j, i, pointCount));
            const double* B = &w.B[6 * s];
            const double* e = &w.residual[2 * s];
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c)
                    V[r * 3 + c] += B[r] * B[c] + B[3 + r] * B[3 + c];
                eb[r] += B[r] * e[0] + B[3 + r] * e[1];
            }
        }
    });
}

void BundleAdjuster::reduce()
{
    Work& w = *work_;
    const unsigned P = w.P, Q = paddedRow(P);
    const double damp = 1.0 + lambda_;
    w.Ustar = w.U;
    for (unsigned j = 0; j < cameraCount; ++j)
        for (unsigned r = 0; r < P; ++r)
            w.Ustar[(static_cast<std::size_t>(j) * P + r) * P + r] *= damp;
    for (unsigned i = 0; i < pointCount; ++i) {
        double Vs[9];
        for (int k = 0; k < 9; ++k)
            Vs[k] = w.V[9 * i + k];
        Vs[0] *= damp;
        Vs[4] *= damp;
        Vs[8] *= damp;
        invert3(Vs, &w.Vinv[9 * i]);
    }
    forEach(cameraCount, [&](unsigned j) {
        const std::vector<unsigned>& seen = w.pointsOfCamera[j];
        for (std::size_t n = 0; n < seen.size(); ++n) {
            const std::size_t s = w.firstPair[j] + n;
            const double* Wji = &w.W[s * P * 3];
            const double* Vi = &w.Vinv[9 * static_cast<std::size_t>(seen[n])];
            double* Yji = &w.Y[s * Q * 3];
            for (unsigned r = 0; r < P; ++r)
                for (int c = 0; c < 3; ++c)
                    Yji[c * Q + r] = Wji[r * 3] * Vi[c] + Wji[r * 3 + 1] * Vi[3 + c] + Wji[r * 3 + 2] * Vi[6 + c];
        }
        // e_j = ea_j - sum of Y_ji eb_i over its points, in point order.
        for (unsigned r = 0; r < P; ++r) {
            double v = w.ea[j * P + r];
            for (std::size_t n = 0; n < seen.size(); ++n) {
                const double* Yji = &w.Y[(w.firstPair[j] + n) * Q * 3];
                const double* eb = &w.eb[3 * static_cast<std::size_t>(seen[n])];
                v -= Yji[r] * eb[0] + Yji[Q + r] * eb[1] + Yji[2 * Q + r] * eb[2];
            }
            w.e[j * P + r] = v;
        }
    });
    w.S.fill(0.0);
    double* S = w.S.data_block();
    const std::size_t N = static_cast<std::size_t>(cameraCount) * P;
    for (unsigned j = 0; j < cameraCount; ++j)
        for (unsigned r = 0; r < P; ++r)
            std::copy(&w.Ustar[(static_cast<std::size_t>(j) * P + r) * P],
                      &w.Ustar[(static_cast<std::size_t>(j) * P + r + 1) * P], S + (j * P + r) * N + j * P);
    // Block (k, j) -= W_ki Y_ji^T over the points both see, in point order; held cameras and
    // held points take part like the others. S is symmetric, so the blocks below the diagonal
    // are the transposes of those above.
    forEach(static_cast<unsigned>(w.blocks.size()), [&](unsigned b) {
        const unsigned k = w.blocks[b].first, j = w.blocks[b].second;
        std::vector<double> sums(static_cast<std::size_t>(P) * P);
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < P; ++c)
                sums[r * P + c] = S[(k * P + r) * N + j * P + c];
        const CameraPairPoints shared{&w.pointsOfCamera[k], &w.pointsOfCamera[j], w.firstPair[k], w.firstPair[j]};
        subtractBlockProducts(P, shared, w.W.data(), w.Y.data(), sums.data());
        for (unsigned r = 0; r < P; ++r)
            for (unsigned c = 0; c < P; ++c) {
                S[(k * P + r) * N + j * P + c] = sums[r * P + c];
                if (k != j)
                    S[(j * P + c) * N + k * P + r] = sums[r * P + c];
            }
    });
}

bool BundleAdjuster::solveReduced(vnl_vector<double>& x)
{
    Work& w = *work_;
    // The damped reduced system is symmetric positive definite unless the problem is
    // degenerate; only then does it need the QR (or the SVD).
    {
        vnl_cholesky cholesky(w.S, vnl_cholesky::quiet);
        if (cholesky.rank_deficiency() == 0) {
            x = cholesky.solve(w.e);
            bool finite = true;
            for (unsigned k = 0; k < x.size() && finite; ++k)
                finite = std::isfinite(x[k]);
            if (finite) {
                ++choleskySolves_;
                return true;
            }
        }
    }
    vnl_qr<double> qr(w.S);
    if (std::fabs(qr.determinant()) < kTiny)
        x = vnl_svd<double>(w.S, 0.0).solve(w.e);
    else
        x = qr.solve(w.e);
    return false;
}

void BundleAdjuster::minimise()
{
    Work& w = *work_;
    const unsigned P = w.P;
    const unsigned N = cameraCount * P;
    lambda_ = 0.001;
    iteration_ = 1;
    passes_ = 0;
    choleskySolves_ = 0;
    std::fill(w.da.begin(), w.da.end(), 0.0);
    std::fill(w.db.begin(), w.db.end(), 0.0);
    cost_ = computeCost();
    bool converged = false;
    while (iteration_ <= kMaxIterations && !converged) {
        ++passes_;
        // Unpacked at the current parameters (no increments).
        std::fill(w.da.begin(), w.da.end(), 0.0);
        std::fill(w.db.begin(), w.db.end(), 0.0);
        computeCost();
        accumulate();

        const double before = cost_;
        bool accepted = false, rejected = false;
        while (lambda_ < 1e6) {
            reduce();
            vnl_vector<double> x;
            solveReduced(x);
            // The held cameras were solved for with the others; their increments are dropped so
            // that they keep their matrices.
            std::fill(w.da.begin(), w.da.end(), 0.0);
            for (unsigned k = 0; k < freeCameraCount * P && k < N; ++k)
                w.da[k] = x[k];
            forEach(pointCount, [&](unsigned i) {
                double* db = &w.db[3 * i];
                db[0] = db[1] = db[2] = 0.0;
                if (i >= freePointCount)
                    return;
                double r[3] = {w.eb[3 * i], w.eb[3 * i + 1], w.eb[3 * i + 2]};
                for (unsigned j : w.camerasOfPoint[i]) {
                    const double* Wji = &w.W[static_cast<std::size_t>(w.slot(j, i, pointCount)) * P * 3];
                    const double* daj = &w.da[static_cast<std::size_t>(j) * P];
                    for (unsigned c = 0; c < P; ++c)
                        for (int m = 0; m < 3; ++m)
                            r[m] -= Wji[c * 3 + m] * daj[c];
                }
                const double* Vi = &w.Vinv[9 * i];
                for (int m = 0; m < 3; ++m)
                    db[m] = Vi[m * 3] * r[0] + Vi[m * 3 + 1] * r[1] + Vi[m * 3 + 2] * r[2];
            });
            const double trialCost = computeCost();
            // A step of NaN cost (a point sent onto a camera's principal plane) is no better.
            if (!(trialCost <= cost_ + 1e-4)) {
                lambda_ *= 10.0;
                rejected = true;
                continue;
            }
            lambda_ *= 0.1;
            ++iteration_;
            cost_ = trialCost;
            accepted = true;
            break;
        }
        if (accepted) {
            for (std::size_t k = 0; k < w.cameraParams.size(); ++k)
                w.cameraParams[k] += w.da[k];
            for (std::size_t k = 0; k < w.pointParams.size(); ++k)
                w.pointParams[k] += w.db[k];
        }
        std::fill(w.da.begin(), w.da.end(), 0.0);
        std::fill(w.db.begin(), w.db.end(), 0.0);
        converged = before - cost_ < 1e-4 || rejected;
    }
}

void BundleAdjuster::storeResults()
{
    Work& w = *work_;
    const unsigned P = w.P;
    for (unsigned j = 0; j < freeCameraCount && j < cameraCount; ++j)
        (*cameras)[j]->setNormalisedProjection(
            unpackCamera(j, &w.cameraParams[static_cast<std::size_t>(j) * P], w.cameraTag[j], w.cameraScale[j]));
    for (unsigned i = 0; i < freePointCount && i < pointCount; ++i)
        (*points)[i]->setPosition(
            unpackPoint(&w.pointParams[3 * static_cast<std::size_t>(i)], w.pointTag[i], w.pointScale[i]));
}

} // namespace MultiView
} // namespace Quennel
