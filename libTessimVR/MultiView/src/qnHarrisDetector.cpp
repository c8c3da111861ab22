/*
 * Finds Harris corners over a scale space and turns them into scored, spaced, oriented and
 * described keypoints. findFeatures drives the search: detectCorners fills a candidate list sorted
 * by score, selectFeatures thins it on an occupancy map, orientKeypoint sets angles and adds
 * copies for secondary peaks, and the chosen keypoints pass to the camera. Positions are in
 * level-0 pixels until that hand-over and in input-image coordinates after it, which is what the
 * descriptor code expects. With several workers, gradient angles and magnitudes are cached in the
 * scale space's sharedPolar, so descriptors can reuse what the orientation computed.
 */
#include "libTessimVR/MultiView/qnHarrisDetector.h"

#include "Base/qnAngles.h"
#include "qnGaussianBlur.h"
#include "qnWideClones.h"

#include <libTessimVR/Base/qnBoxblurSampler.h>
#include <libTessimVR/Base/qnMultiThreader.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace Quennel {
namespace MultiView {

namespace {

constexpr float kTwoPi = Quennel::Base::kTwoPiF;

// Keypoints per block of the per-keypoint loops: small enough that the workers stay busy to
// the end whatever the mix of levels.
constexpr int kKeypointGrain = 32;
// Keypoints per refinement task: each walks down every finer level.
constexpr int kRefineGrain = 128;

// sqrt((1 - k^(2n)) / (1 - k^2)) in double.
double sigmaGrowth(double k, int n) { return std::sqrt((1.0 - std::pow(k, 2.0 * n)) / (1.0 - k * k)); }

// ((i % n) + n) % n; without the divisions for the bins a turn within [0, 2 pi] gives.
template <int n> inline int wrapBin(int i)
{
    // One subtraction covers [0, 2n); anything else takes the general form. With n = 36, bin 36
    // becomes 0 and bin -1 becomes 35.
    if (i >= 0 && i < 2 * n)
        return i >= n ? i - n : i;
    return ((i % n) + n) % n;
}

// Deletes the keypoints the lists still hold on every way out.
struct KeypointListsGuard {
    // Code that hands keypoints on must clear the inner lists afterwards, as detectCorners and
    // findFeatures do, or they are deleted here as well. Slots that are still null after an
    // interrupted run do no harm.
    std::vector<std::vector<Keypoint*>>& lists;
    ~KeypointListsGuard()
    {
        for (auto& v : lists)
            for (Keypoint* k : v)
                delete k;
    }
};

// The texels a keypoint's loop visits on its level, bounds included.
struct TexelWindow {
    // The default is empty, with the last index below the first, so loops over it do nothing.
    int xa = 0, xb = -1, ya = 0, yb = -1;
};

// The square of half-side R about texel (cx, cy), within the level.
TexelWindow squareOnLevel(const QnTexture<KvVec2, KvVec2>& g, int cx, int cy, int R)
{
    // With the origin at 0 and 100 columns, cx = 2 and R = 5 give columns 0 to 7. A centre more
    // than R outside the level leaves an empty window.
    TexelWindow w;
    w.xa = std::max(cx - R, g.x.origin);
    w.xb = std::min(cx + R, g.x.origin + g.x.size - 1);
    w.ya = std::max(cy - R, g.y.origin);
    w.yb = std::min(cy + R, g.y.origin + g.y.size - 1);
    return w;
}

// Angle (atan2, unreduced) and magnitude of the gradient texels of one level that some keypoint's
// window visits, computed once for all keypoints of the level: the same float operations the
// per-texel path makes.
struct GradientPolar {
    int width = 0, height = 0, ox = 0, oy = 0;
    // Left uninitialised outside the wanted texels, which are written once, by the worker that
    // owns their row.
    std::unique_ptr<float[]> angle, magnitude;
    // Set by want() for all windows before buildRows runs; a texel without the flag holds no
    // usable angle or magnitude.
    std::unique_ptr<unsigned char[]> wanted;
    bool empty() const { return !angle; }
    void allocate(const QnTexture<KvVec2, KvVec2>& g);
    void want(const TexelWindow& w);
    void buildRows(const QnTexture<KvVec2, KvVec2>& g, int begin, int end);
    std::size_t index(int x, int y) const
    {
        // No range check: x and y are level coordinates, origin included, and must lie on the
        // level.
        return static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x - ox);
    }
};

// The gradient's angle and magnitude at a pixel of the level box; false for a zero magnitude,
// whose samples add nothing.
inline bool polarAt(const QnTexture<KvVec2, KvVec2>& g, const GradientPolar* polar, int x, int y, float& angle,
                    float& magnitude)
{
    // A texel outside every window the map was made for is computed here, the same way.
    if (polar && !polar->empty() && polar->wanted[polar->index(x, y)]) {
        const std::size_t i = polar->index(x, y);
        magnitude = polar->magnitude[i];
        angle = polar->angle[i];
        return magnitude != 0.0f;
    }
    const KvVec2 d = g.texel(x, y);
    magnitude = std::sqrt(d.x * d.x + d.y * d.y);
    // Leaves angle unset, so callers must test the result before using it.
    if (magnitude == 0.0f)
        return false;
    angle = std::atan2(d.y, d.x);
    return true;
}

} // namespace

// One level's angles and magnitudes, each texel made when first read: a texel that several
// workers read at once is made by each of them, to the same bits, before its flag says so.
struct HarrisScaleSpace::SharedPolar {
    // The values are atomics because several workers may write the same texel at once. They write
    // equal bits, so it does not matter whose store lands last.
    struct Level {
        int width = 0, height = 0, ox = 0, oy = 0;
        std::unique_ptr<std::atomic<float>[]> angle, magnitude;
        std::unique_ptr<std::atomic<unsigned char>[]> made;
        bool empty() const { return !made; }
        // Flags cleared here unless every row's are cleared before anything reads them.
        void allocate(const QnTexture<KvVec2, KvVec2>& g, bool clearFlags)
        {
            width = g.width();
            height = g.height();
            ox = g.x.origin;
            oy = g.y.origin;
            const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
            angle.reset(new std::atomic<float>[n]);
            magnitude.reset(new std::atomic<float>[n]);
            // The trailing () zeroes the flags. With clearFlags false, the caller has to store
            // every flag before the first at(), as SharedBands::make does.
            made.reset(clearFlags ? new std::atomic<unsigned char>[n]() : new std::atomic<unsigned char>[n]);
        }
        std::size_t index(int x, int y) const
        {
            return static_cast<std::size_t>(y - oy) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(x - ox);
        }
        // Stores the values but not the flag. Setting the flag is left to the caller, because at()
        // needs a release store while SharedBands::make can use a relaxed one.
        void make(const QnTexture<KvVec2, KvVec2>& g, int x, int y, std::size_t i, float& a, float& m)
        {
            // at() counts texels from 0, hence the origin is subtracted; x and y themselves are
            // level coordinates.
            const KvVec2 d = g.at(x - ox, y - oy);
            m = std::sqrt(d.x * d.x + d.y * d.y);
            a = m != 0.0f ? std::atan2(d.y, d.x) : 0.0f;
            magnitude[i].store(m, std::memory_order_relaxed);
            angle[i].store(a, std::memory_order_relaxed);
        }
        // The same float operations as GradientPolar::buildRows.
        bool at(const QnTexture<KvVec2, KvVec2>& g, int x, int y, float& a, float& m)
        {
            const std::size_t i = index(x, y);
            // Pairs with the release store below: a worker that sees the flag set also sees both
            // values. A worker that sees it clear computes the texel itself instead of waiting.
            if (made[i].load(std::memory_order_acquire)) {
                m = magnitude[i].load(std::memory_order_relaxed);
                a = angle[i].load(std::memory_order_relaxed);
                return m != 0.0f;
            }
            make(g, x, y, i, a, m);
            made[i].store(1, std::memory_order_release);
            return m != 0.0f;
        }
    };
    std::vector<Level> levels;
};

namespace {

// Where a keypoint's loop finds the angle and magnitude of its level's gradient texels: the
// level's shared map, or a map made for a list of windows, or neither (each computed in place).
struct PolarSource {
    const GradientPolar* map = nullptr;
    HarrisScaleSpace::SharedPolar::Level* shared = nullptr;
};

inline bool polarAt(const QnTexture<KvVec2, KvVec2>& g, PolarSource source, int x, int y, float& angle,
                    float& magnitude)
{
    // The shared map takes precedence; the window-based map is consulted only when there is none.
    if (source.shared)
        return source.shared->at(g, x, y, angle, magnitude);
    return polarAt(g, source.map, x, y, angle, magnitude);
}

// The texel loops' two sources as call operators, each loop made for one.
struct MapTexels {
    // May be null, in which case polarAt computes each texel from the gradient.
    const GradientPolar* map;
    bool operator()(const QnTexture<KvVec2, KvVec2>& g, int x, int y, float& a, float& m) const
    {
        return polarAt(g, map, x, y, a, m);
    }
};

struct SharedTexels {
    HarrisScaleSpace::SharedPolar::Level* level;
    bool operator()(const QnTexture<KvVec2, KvVec2>& g, int x, int y, float& a, float& m) const
    {
        return level->at(g, x, y, a, m);
    }
};

// The shared maps of the levels the keypoints lie on, allocated here, on the calling thread.
HarrisScaleSpace::SharedPolar& sharedPolarFor(const HarrisScaleSpace& ss, const std::vector<Keypoint*>& list)
{
    // Existing maps are kept, so texels made by the orientation are found again. This must finish
    // before workers start, since it resizes the level list and allocates maps without any
    // locking.
    if (!ss.sharedPolar)
        ss.sharedPolar = std::make_shared<HarrisScaleSpace::SharedPolar>();
    HarrisScaleSpace::SharedPolar& shared = *ss.sharedPolar;
    shared.levels.resize(static_cast<std::size_t>(std::max(ss.levelCount(), 0)));
    if (!ss.gradients)
        return shared;
    for (const Keypoint* kp : list) {
        if (!kp || kp->level < 0 || kp->level >= ss.levelCount() || !ss.gradients[kp->level].pixels)
            continue;
        HarrisScaleSpace::SharedPolar::Level& level = shared.levels[static_cast<std::size_t>(kp->level)];
        // Allocated once per level, with cleared flags; a second keypoint on the level must not
        // wipe it.
        if (level.empty())
            level.allocate(ss.gradients[kp->level], true);
    }
    return shared;
}

PolarSource sharedSourceOf(HarrisScaleSpace::SharedPolar& shared, int level)
{
    // A level that is out of range or has no map yields an empty source, and its texels are then
    // computed in place.
    PolarSource source;
    if (level >= 0 && level < static_cast<int>(shared.levels.size()) &&
        !shared.levels[static_cast<std::size_t>(level)].empty())
        source.shared = &shared.levels[static_cast<std::size_t>(level)];
    return source;
}

} // namespace

// ---- corner detector ----

void MultiScaleHarrisCornerDetector::onSetup()
{
    // One list per worker, so processRows can append without a lock.
    workerCorners.assign(static_cast<std::size_t>(std::max(1, getNumThreads())), {});
}

void MultiScaleHarrisCornerDetector::processRows()
{
    int r0, r1;
    getThreadRowRange(r0, r1);
    detectRows(r0, r1, workerCorners[static_cast<std::size_t>(getThreadIndex())]);
}

// Walks 2 x 2 blocks, takes each block's largest response and keeps it if it is a strict peak
// among its eight neighbours and also a peak across scale. Two strict peaks cannot share a block,
// so one candidate per block loses none. The method writes to out alone, which lets detectCorners
// run several row ranges at once.
void MultiScaleHarrisCornerDetector::detectRows(int r0, int r1, std::vector<HarrisCorner>& out) const
{
    int wx0, wx1, wy0, wy1;
    getBounds(wx0, wx1, wy0, wy1);
    // At least 1, because the peak test reads one pixel on every side.
    const int b = border > 0 ? border : 1;
    // The block grid starts at the window's first row whatever the share, so that every
    // worker count sees the same blocks: a worker takes the blocks whose first row is its own,
    // and a block may reach one row into the next share.
    const int firstRow = wy0 + b, rowEnd = wy1 - b;
    int rowBegin = std::max(r0, firstRow);
    // Moves up to the next block row of the common grid. With firstRow 3 and a share starting at
    // 10, blocks start at 3, 5, 7, 9 and 11, so this share begins at 11 and row 10 belongs to the
    // block at 9.
    rowBegin += (rowBegin - firstRow) & 1;
    const int blockEnd = std::min(r1, rowEnd);
    const int colBegin = wx0 + b, colEnd = wx1 - b;
    const QnTexture<float>& M = *input;
    auto m = [&](int c, int r) { return *M.processingPixel(c, r); };
    const float k = levelStep;
    for (int r = rowBegin; r < blockEnd; r += 2) {
        for (int c = colBegin; c < colEnd; c += 2) {
            int C = c, R = r;
            float g = m(c, r);
            const int members[3][2] = {{c, r + 1}, {c + 1, r}, {c + 1, r + 1}};
            for (const auto& p : members) {
                // With an odd number of rows or columns the last block is cut, and members in the
                // border are passed over.
                if (p[0] >= colEnd || p[1] >= rowEnd)
                    continue;
                const float v = m(p[0], p[1]);
                if (v > g) {
                    g = v;
                    C = p[0];
                    R = p[1];
                }
            }
            // The comparison is strict and negated, so plateaus fail, and so does a NaN.
            bool peak = true;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && !(g > m(C + dx, R + dy))) {
                        peak = false;
                        break;
                    }
            if (!peak)
                continue;
            const float mL = m(C - 1, R), mR = m(C + 1, R), mU = m(C, R - 1), mD = m(C, R + 1);
            // Vertex of the parabola through three samples, measured from the pixel's centre. With
            // mL = 4, g = 10 and mR = 8 the offset is -4 / -16 = 0.25, towards the larger
            // neighbour. As g exceeds both, the denominator is not zero and the offset stays
            // within half a pixel.
            const float x = static_cast<float>(C) + 0.5f + (mL - mR) / ((mL - g - g + mR) * 2.0f);
            const float y = static_cast<float>(R) + 0.5f + (mU - mD) / ((mU - g - g + mD) * 2.0f);
            const float l0 = logMap->interpolateBilinear(x, y);
            // One level finer has k times the resolution, so the position is multiplied by k there
            // and divided by k on the coarser level.
            const float lm = finerLogMap->interpolateBilinear(x * k, y * k);
            const float lp = coarserLogMap->interpolateBilinear(x / k, y / k);
            // Strictly above both neighbours, which also keeps the parabola's denominator in the
            // next line from being zero. The scale offset is the vertex in levels, within half a
            // level either way.
            if (l0 > lm && l0 > lp)
                out.push_back({x, y, (lm - lp) / ((lm - l0 - l0 + lp) * 2.0f)});
        }
    }
}

void MultiScaleHarrisCornerDetector::onFinish()
{
    // Lists are joined in worker order, whichever worker finished first.
    corners.clear();
    for (auto& list : workerCorners)
        corners.insert(corners.end(), list.begin(), list.end());
    workerCorners.clear();
}

// ---- strength ----

void MultiScaleHarrisStrengthCalculator::makeLocalMean(QnTexture<float>& M)
{
    localMean.releaseData();
    localMean.x = M.x;
    localMean.y = M.y;
    localMean.borderValue = M.borderValue;
    localMean.allocate();
    BoxblurSampler<float> box(2.0f * border, 2.0f * border, 1);
    box.process(&M, &localMean);
    // Lets onSetup skip this step when detectCorners has already made the mean beside the
    // refinement.
    localMeanMade = true;
}

void MultiScaleHarrisStrengthCalculator::onSetup()
{
    QnTexture<float>& M = *input;
    M.setEdgeModes(2, 2);
    if (!localMeanMade)
        makeLocalMean(M);
}

// The split is over keypoints, not image rows; the texture merely drives the worker run. Each
// worker writes the scores of its own keypoints.
void MultiScaleHarrisStrengthCalculator::processRows()
{
    std::vector<Keypoint*>& list = *keypoints;
    const int m = static_cast<int>(list.size());
    const int T = getNumThreads(), t = getThreadIndex();
    // Shares differ by at most one keypoint and leave no gaps: 10 keypoints on 4 workers split at
    // 0, 2, 5, 7 and 10. The product is taken in long long so that it cannot overflow an int.
    const int begin = static_cast<int>(static_cast<long long>(t) * m / T);
    const int end = static_cast<int>(static_cast<long long>(t + 1) * m / T);
    const QnTexture<float>& M = *input;
    const int bw = std::abs(static_cast<int>(border));
    // Texels at least bw from the level's edge are rated; others keep a strength of 0. The max
    // keeps the upper bound from falling below the lower one on a tiny level.
    const int cx0 = M.x.origin + bw, cx1 = std::max(M.x.origin + M.x.size - 1 - bw, cx0);
    const int cy0 = M.y.origin + bw, cy1 = std::max(M.y.origin + M.y.size - 1 - bw, cy0);
    for (int i = begin; i < end; ++i) {
        Keypoint& kp = *list[static_cast<std::size_t>(i)];
        float strength = 0.0f;
        const FeaturePosition p = kp.getPosition();
        const int X = static_cast<int>(p.x / scale), Y = static_cast<int>(p.y / scale);
        if (X >= cx0 && X <= cx1 && Y >= cy0 && Y <= cy1) {
            const float R = M.texel(X, Y);
            const float mean = localMean.texel(X, Y);
            // Blends the raw response with the response relative to its surroundings: weight 0
            // gives R, weight 1 gives R / mean. R = 6, mean = 2 and weight 0.5 give 6 + (3 - 6) *
            // 0.5 = 4.5.
            strength = R + (R / mean - R) * weight;
            // A zero local mean gives inf or NaN, which no sort can rank.
            if (!std::isfinite(strength))
                strength = 0.0f;
        }
        kp.setScore(strength);
    }
}

void MultiScaleHarrisStrengthCalculator::onFinish()
{
    localMean.releaseData();
    // Cleared so that a later run on another map makes its own mean.
    localMeanMade = false;
}

// ---- refinement ----

void HarrisResponseMaps::refineCornerPositions(std::vector<Keypoint*>& list, int n, bool search) const
{
    // Moves keypoints to the sub-pixel peak of level n's map. Positions go in and out in level-0
    // pixels, and s converts them to this level. With search the nearest peak is looked for first;
    // without it the keypoint's own texel is taken as the peak. Each keypoint's position is
    // written by the one worker that owns its block.
    const HarrisScaleSpace& ss = *scaleSpace;
    const float k = static_cast<float>(ss.levelStep());
    const float B = static_cast<float>(ss.baseScale * ss.inputScale);
    const QnTexture<float>& M = cornerMaps[n];
    const float s = std::pow(k, static_cast<float>(n));
    // findFeatures divides level-0 positions by B to get input coordinates, so a level with s
    // below B has pixels smaller than the input's. With B = 2, levels whose s is under 2 are
    // passed over.
    if (B / s > 1.0f)
        return;
    // One texel in from the edges, so that the neighbours read in the parabola fit exist.
    const int bx0 = M.x.origin + 1, bx1 = M.x.origin + M.x.size - 2;
    const int by0 = M.y.origin + 1, by1 = M.y.origin + M.y.size - 2;
    auto at = [&](int x, int y) { return M.texel(x, y); };
    forEachWorkerBlock(static_cast<int>(list.size()), kKeypointGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            Keypoint& kp = *list[static_cast<std::size_t>(i)];
            // Searching may take up to three rounds, each starting from the position the last one
            // stored.
            for (int it = 0; it < (search ? 3 : 1); ++it) {
                const FeaturePosition p = kp.getPosition();
                int X = static_cast<int>(p.x / s), Y = static_cast<int>(p.y / s);
                if (search) {
                    const int xa = std::max(X - 1, bx0), xb = std::min(X + 1, bx1);
                    const int ya = std::max(Y - 1, by0), yb = std::min(Y + 1, by1);
                    // The keypoint lies too far outside the level's interior to have a texel here,
                    // and keeps its position.
                    if (xa > xb || ya > yb)
                        break;
                    int mx = xa, my = ya;
                    float best = at(xa, ya);
                    for (int y = ya; y <= yb; ++y)
                        for (int x = xa; x <= xb; ++x)
                            if (at(x, y) > best) {
                                best = at(x, y);
                                mx = x;
                                my = y;
                            }
                    X = mx;
                    Y = my;
                }
                const float c = at(X, Y);
                const float nx = at(X + 1, Y) - at(X - 1, Y), sx = at(X + 1, Y) + at(X - 1, Y);
                const float ny = at(X, Y + 1) - at(X, Y - 1), sy = at(X, Y + 1) + at(X, Y - 1);
                // The same parabola vertex as in detectRows with the sign turned, so it is
                // subtracted below: neighbours 4 and 8 around 10 give 4 * 0.5 / (12 - 20) = -0.25,
                // and the position moves 0.25 to the right.
                const float dx =
                    static_cast<float>(static_cast<double>(nx) * 0.5 / (static_cast<double>(sx) - 2.0 * c));
                const float dy =
                    static_cast<float>(static_cast<double>(ny) * 0.5 / (static_cast<double>(sy) - 2.0 * c));
                // A flat neighbourhood divides by zero; the resulting infinity or NaN fails this
                // test, and that axis falls back to the texel's centre.
                const bool okx = std::fabs(dx) < 1.0f, oky = std::fabs(dy) < 1.0f;
                kp.setPosition((static_cast<float>(X) + 0.5f - (okx ? dx : 0.0f)) * s,
                               (static_cast<float>(Y) + 0.5f - (oky ? dy : 0.0f)) * s);
                // An offset of a texel or more means the fit is not at a peak, so another search
                // round follows if one is left.
                if (okx && oky)
                    break;
            }
        }
    });
}

void HarrisResponseMaps::refineCornersDownward(std::vector<Keypoint*>& list, int n) const
{
    // Goes from the keypoints' own level to level 0, each finer map starting from the position the
    // coarser one gave. At level n itself no search is needed, as detection already put the
    // keypoint on a peak there. The maps of all levels up to n must be blurred by now.
    for (int m = n; m >= 0; --m)
        refineCornerPositions(list, m, m != n);
}

// Finds corners on the raw maps, blurs the maps with sigma 1, makes keypoints, refines them, rates
// them at their refined positions and sorts them. An interruption between stages returns with the
// candidate list empty, and the guard deletes the keypoints made so far.
void HarrisResponseMaps::detectCorners()
{
    HarrisScaleSpace& ss = *scaleSpace;
    const int N = ss.levelCount();
    const double kd = ss.levelStep();
    const float k = static_cast<float>(kd);
    const float B = static_cast<float>(ss.baseScale * ss.inputScale);
    candidates->clear();
    auto borderOf = [&](int j) {
        // The radius formula is the one orientationFrameOf uses, rounded up here, so the
        // orientation square of a corner found inside the border fits on its level. The result is
        // at least 2.
        const float sj = std::pow(k, static_cast<float>(j));
        const float Rj = static_cast<float>(sigmaGrowth(kd, j) * 1.5 * ss.levelSigma * 2.0 * ss.baseSigma) / sj;
        return std::max(Rj > 0.0f ? static_cast<int>(std::ceil(Rj)) : static_cast<int>(Rj), 1) + 1;
    };
    // Each level's corners come from its map before the blur; level 0 is only blurred. The
    // refinement reads the blurred maps of its level and all finer ones, so it waits for all.
    const int searched = std::max(N - 2, 0);
    std::vector<std::vector<HarrisCorner>> corners(static_cast<std::size_t>(searched + 1));
    // Owned here until handed to the candidate list.
    std::vector<std::vector<Keypoint*>> levels(static_cast<std::size_t>(searched + 1));
    const KeypointListsGuard guard{levels};
    auto S = [&](int n) { return sigmaGrowth(kd, n) * 3.0 * ss.baseSigma * ss.levelSigma; };
    // Level j's keypoints [begin, end) from its corners, into slots made for all.
    auto makeKeypoints = [&](int j, std::size_t begin, std::size_t end) {
        const float sj = std::pow(k, static_cast<float>(j));
        const std::vector<HarrisCorner>& found = corners[static_cast<std::size_t>(j)];
        std::vector<Keypoint*>& level = levels[static_cast<std::size_t>(j)];
        for (std::size_t i = begin; i < end; ++i) {
            const HarrisCorner& c = found[i];
            auto* kp = new Keypoint();
            // Stored at once, so the guard deletes the keypoint if anything later fails.
            level[i] = kp;
            kp->setPosition(c.x * sj, c.y * sj);
            kp->level = j;
            // Interpolates the size between whole levels. Level 3 with offset -0.25 gives W = 2.75
            // and a = 2, so the size is S(2) plus three quarters of the step to S(3). Dividing by
            // B brings it to input pixels, while the position stays in level-0 pixels.
            const float W = static_cast<float>(j) + c.scaleOffset;
            const double a = std::floor(static_cast<double>(W));
            const int ai = static_cast<int>(a);
            kp->scale = static_cast<float>((S(ai) + (W - a) * (S(ai + 1) - S(ai))) / B);
        }
    };
    // Gives each corner a null slot, so workers can fill separate ranges without the vectors
    // growing. The corner lists must be complete before this runs.
    auto sizeLevels = [&] {
        for (int j = 1; j <= searched; ++j)
            if (cornerMaps[j].pixels)
                levels[static_cast<std::size_t>(j)].assign(corners[static_cast<std::size_t>(j)].size(), nullptr);
    };
    auto detectorOf = [&](int j, MultiScaleHarrisCornerDetector& detector) {
        detector.levelStep = k;
        detector.border = borderOf(j);
        // Level j needs its neighbours j - 1 and j + 1, which exist for 1 to searched.
        detector.logMap = &logMaps[j];
        detector.finerLogMap = &logMaps[j - 1];
        detector.coarserLogMap = &logMaps[j + 1];
    };
    const bool several = Thread::MultiThreader().getNumThreads() >= 2;
    if (several) {
        // On several workers the maps in bands of rows: first every level's corners beside level
        // 0's blur, then the other levels' blurs, in place.
        constexpr int kBandTexels = 32768;
        // About equal work per band whatever the width: 1024 columns give 32 rows and 8192 columns
        // give the minimum of 8.
        auto bandRows = [&](int j) { return std::max(8, kBandTexels / std::max(cornerMaps[j].width(), 1)); };
        std::vector<std::unique_ptr<MultiViewUtilities::BandedBlur>> blurs(static_cast<std::size_t>(searched + 1));
        std::vector<MultiScaleHarrisCornerDetector> detectors(static_cast<std::size_t>(searched + 1));
        struct Band {
            int level, begin, end;
        };
        std::vector<Band> searches, firstBlurs, laterBlurs;
        std::vector<std::vector<std::vector<HarrisCorner>>> found(static_cast<std::size_t>(searched + 1));
        for (int j = 0; j <= searched; ++j) {
            QnTexture<float>& map = cornerMaps[j];
            if (!map.pixels)
                continue;
            auto& blur = blurs[static_cast<std::size_t>(j)];
            // Made before any worker starts, so each BandedBlur keeps rows of the unblurred map.
            blur = std::make_unique<MultiViewUtilities::BandedBlur>(map, 1.0, bandRows(j));
            // Level 0 is not searched, so its blur can run in the first round. The other levels
            // have to stay unblurred until their search is over.
            for (int b = 0; b < blur->bandCount(); ++b)
                (j == 0 ? firstBlurs : laterBlurs).push_back({j, b, b + 1});
            if (j == 0)
                continue;
            MultiScaleHarrisCornerDetector& detector = detectors[static_cast<std::size_t>(j)];
            detectorOf(j, detector);
            detector.setMap(&map);
            // Rows here are window coordinates, so h is the end row, not the height.
            const int rows = bandRows(j), h = map.y.start + map.height();
            for (int r = map.y.start; r < h; r += rows)
                searches.push_back({j, r, std::min(r + rows, h)});
            found[static_cast<std::size_t>(j)].resize(static_cast<std::size_t>((map.height() + rows - 1) / rows));
        }
        // Tasks below searches.size() are searches; the remaining numbers index the blur bands.
        const int firstCount = static_cast<int>(searches.size() + firstBlurs.size());
        if (forEachWorkerTask(firstCount, interruptHook, [&](int task) {
                if (task < static_cast<int>(searches.size())) {
                    const Band& b = searches[static_cast<std::size_t>(task)];
                    const int rows = bandRows(b.level);
                    // The band's number is recovered from its first row, and each band fills its
                    // own list. Blocks may read rows of the next band, which is fine while nobody
                    // writes this map.
                    detectors[static_cast<std::size_t>(b.level)].detectRows(
                        b.begin, b.end,
                        found[static_cast<std::size_t>(b.level)]
                             [static_cast<std::size_t>((b.begin - cornerMaps[b.level].y.start) / rows)]);
                    return;
                }
                const Band& b = firstBlurs[static_cast<std::size_t>(task) - searches.size()];
                blurs[static_cast<std::size_t>(b.level)]->blurBand(b.begin);
            }))
            return;
        // Joining in band order makes the corner order independent of which task ended first.
        for (int j = 1; j <= searched; ++j)
            for (auto& part : found[static_cast<std::size_t>(j)])
                corners[static_cast<std::size_t>(j)].insert(corners[static_cast<std::size_t>(j)].end(), part.begin(),
                                                            part.end());
        // The keypoints beside the other levels' blurs, which they do not read.
        sizeLevels();
        // Ranges of keypoints to create, each writing its own slots.
        std::vector<Band> made;
        for (int j = 1; j <= searched; ++j) {
            const int m = static_cast<int>(levels[static_cast<std::size_t>(j)].size());
            for (int b = 0; b < m; b += kRefineGrain)
                made.push_back({j, b, std::min(b + kRefineGrain, m)});
        }
        if (forEachWorkerTask(static_cast<int>(laterBlurs.size() + made.size()), interruptHook, [&](int task) {
                if (task < static_cast<int>(made.size())) {
                    const Band& b = made[static_cast<std::size_t>(task)];
                    makeKeypoints(b.level, static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.end));
                    return;
                }
                const Band& b = laterBlurs[static_cast<std::size_t>(task) - made.size()];
                blurs[static_cast<std::size_t>(b.level)]->blurBand(b.begin);
            }))
            return;
    } else if (forEachWorkerTask(searched + 1, interruptHook, [&](int j) {
                   // With one worker a level is searched and then blurred in the same task. The
                   // order matters: the search must see the unblurred map.
                   QnTexture<float>& map = cornerMaps[j];
                   if (!map.pixels)
                       return;
                   if (j > 0) {
                       MultiScaleHarrisCornerDetector detector;
                       detectorOf(j, detector);
                       detector.processTextures(&map);
                       corners[static_cast<std::size_t>(j)] = std::move(detector.corners);
                   }
                   MultiViewUtilities::gaussianBlurOnThisThread(map, map, 1.0);
               })) {
        return;
    }

    for (int j = 1; j <= searched; ++j) {
        // The strength's mirrored edges, set before any level reads the map.
        if (cornerMaps[j].pixels)
            cornerMaps[j].setEdgeModes(2, 2);
    }
    // The keypoints of every level first; then the box means of the maps the strength divides
    // by, beside the refinement in blocks of keypoints of one level (a keypoint's refinement
    // reads only its own position, and the coarse levels, refined through every finer map,
    // would hold up a task per level); the strength itself is a lookup per keypoint.
    std::vector<std::unique_ptr<MultiScaleHarrisStrengthCalculator>> strengths(static_cast<std::size_t>(searched + 1));
    for (int j = 1; j <= searched; ++j) {
        auto& strength = strengths[static_cast<std::size_t>(j)];
        strength = std::make_unique<MultiScaleHarrisStrengthCalculator>();
        strength->border = static_cast<float>(borderOf(j));
        // Converts level-0 positions to this level's texels when the strength is looked up.
        strength->scale = std::pow(k, static_cast<float>(j));
        strength->weight = strengthWeight;
        // Points at the level's list itself, so neither levels nor the list may be moved before
        // the strengths have run.
        strength->keypoints = &levels[static_cast<std::size_t>(j)];
    }
    // With several workers the keypoints were already made beside the blurs.
    if (!several) {
        sizeLevels();
        if (forEachWorkerTask(searched, interruptHook, [&](int task) {
                const int j = task + 1;
                if (cornerMaps[j].pixels)
                    makeKeypoints(j, 0, levels[static_cast<std::size_t>(j)].size());
            }))
            return;
    }
    struct RefineBlock {
        int level, begin, end;
    };
    std::vector<RefineBlock> blocks;
    for (int j = 1; j <= searched; ++j) {
        const int m = static_cast<int>(levels[static_cast<std::size_t>(j)].size());
        for (int b = 0; b < m; b += kRefineGrain)
            blocks.push_back({j, b, std::min(b + kRefineGrain, m)});
    }
    // The first tasks make box means and the rest refine blocks. Both read the blurred maps, and
    // refinement writes keypoint positions alone, so they can overlap.
    if (forEachWorkerTask(searched + static_cast<int>(blocks.size()), interruptHook, [&](int task) {
            if (task < searched) {
                const int j = task + 1;
                if (cornerMaps[j].pixels)
                    strengths[static_cast<std::size_t>(j)]->makeLocalMean(cornerMaps[j]);
                return;
            }
            const RefineBlock& b = blocks[static_cast<std::size_t>(task - searched)];
            const std::vector<Keypoint*>& level = levels[static_cast<std::size_t>(b.level)];
            // A copy of pointers: the refinement changes the keypoints that levels holds.
            std::vector<Keypoint*> part(level.begin() + b.begin, level.begin() + b.end);
            refineCornersDownward(part, b.level);
        }))
        return;
    // Runs after the refinement because the strength is read at the refined position. It takes no
    // interrupt hook.
    forEachWorkerTask(searched, nullptr, [&](int task) {
        const int j = task + 1;
        if (cornerMaps[j].pixels)
            strengths[static_cast<std::size_t>(j)]->processTextures(&cornerMaps[j]);
    });
    std::size_t total = 0;
    for (const auto& v : levels)
        total += v.size();
    // Reserving the whole size first means no insert below can fail while keypoints are half
    // handed over.
    candidates->reserve(total);
    for (auto& v : levels) {
        candidates->insert(candidates->end(), v.begin(), v.end());
        v.clear();
    }
    // selectFeatures takes candidates from the front, so this order is what favours strong
    // corners.
    std::sort(candidates->begin(), candidates->end(),
              [](const Keypoint* a, const Keypoint* b) { return a->getScore() > b->getScore(); });
}

// ---- selection ----

namespace {

// Sets bit 1 and leaves the others, so a cell marked 2 for a feature becomes 3. The square is
// clipped to the map.
void blockSquare(QnTexture<unsigned char>& map, int x, int y, int r)
{
    const int wx0 = map.x.start, wx1 = map.x.start + map.x.size;
    const int wy0 = map.y.start, wy1 = map.y.start + map.y.size;
    for (int yy = std::max(y - r, wy0); yy <= std::min(y + r, wy1 - 1); ++yy)
        for (int xx = std::max(x - r, wx0); xx <= std::min(x + r, wx1 - 1); ++xx)
            *map.processingPixel(xx, yy) |= 1;
}

bool cellOf(const QnTexture<unsigned char>& map, float px, float py, int& x, int& y)
{
    // Converting a NaN or a value beyond int's range to int is undefined, so such positions are
    // turned away before the casts.
    if (!(std::fabs(px) < 2e9f && std::fabs(py) < 2e9f))
        return false;
    x = static_cast<int>(px);
    y = static_cast<int>(py);
    return x - map.x.start >= 0 && x - map.x.start < map.x.size && y - map.y.start >= 0 && y - map.y.start < map.y.size;
}

// A feature's own cell and its blocked square; a feature outside the map still blocks the part
// of its square inside.
void markFeature(QnTexture<unsigned char>& map, float px, float py, int r)
{
    // Repeated from cellOf because the casts for the square below are made even when the position
    // is off the map.
    if (!(std::fabs(px) < 2e9f && std::fabs(py) < 2e9f))
        return;
    int x, y;
    if (cellOf(map, px, py, x, y))
        *map.processingPixel(x, y) = 2;
    blockSquare(map, static_cast<int>(px), static_cast<int>(py), r);
}

void initialiseMap(const FeatureSelectionSettings& s, QnTexture<unsigned char>& map, int r)
{
    const int wx0 = map.x.start, wx1 = map.x.start + map.x.size;
    const int wy0 = map.y.start, wy1 = map.y.start + map.y.size;
    // The map is rebuilt from nothing for each radius; this is how cells blocked by a larger
    // radius become free again. Cells within the border start out blocked.
    for (int y = wy0; y < wy1; ++y)
        for (int x = wx0; x < wx1; ++x)
            *map.processingPixel(x, y) =
                (y < wy0 + s.border || y >= wy1 - s.border || x < wx0 + s.border || x >= wx1 - s.border) ? 1 : 0;
    for (const Keypoint* f : *s.selected)
        markFeature(map, f->getPosition().x, f->getPosition().y, r);
    if (s.existing)
        for (const Feature* f : *s.existing)
            if (f) {
                // Existing features hold input-image positions; the map is in level-0 pixels.
                const FeaturePosition p = f->getPosition();
                // The inverse of the hand-over in findFeatures. With shift 10 and factor 2, an
                // input position of 60 is level-0 pixel 100, and 100 / 2 + 10 gives 60 again.
                markFeature(map, (p.x - s.existingShift[0]) * s.existingFactor,
                            (p.y - s.existingShift[1]) * s.existingFactor, r);
            }
}

void selectionPass(const FeatureSelectionSettings& s, QnTexture<unsigned char>& map, int r, int maxCount)
{
    // Counts the keypoints chosen by earlier passes too, so the limit applies to the total.
    int count = static_cast<int>(s.selected->size());
    for (Keypoint* c : *s.candidates) {
        if (count >= maxCount)
            break;
        int x, y;
        const FeaturePosition p = c->getPosition();
        // A candidate chosen in an earlier pass sits inside its own blocked square, so it is not
        // taken twice.
        if (!cellOf(map, p.x, p.y, x, y) || (*map.processingPixel(x, y) & 1))
            continue;
        s.selected->push_back(c);
        ++count;
        *map.processingPixel(x, y) |= 2;
        // Later, weaker candidates within r cells of this one are now shut out for the rest of the
        // pass.
        blockSquare(map, x, y, r);
    }
}

} // namespace

void selectFeatures(const FeatureSelectionSettings& s, QnTexture<unsigned char>& map)
{
    if (!map.pixels)
        throw Exceptions::BadValue(QN_THROW_SITE("MultiView/src/qnHarrisDetector"), "Empty image set to process over!");
    const int maxCount = s.noLimit ? static_cast<int>(s.candidates->size()) : s.maxCount;
    int R = s.radius;
    // One pass at radius r: rebuild the map around the features already chosen, then fill the
    // gaps.
    auto step = [&](int r) {
        initialiseMap(s, map, r);
        selectionPass(s, map, r, maxCount);
    };
    step(R);
    // Tightens the spacing by one pixel at a time while too few are chosen. Radius 8 with minimum
    // 2 runs passes at 8, 7, 6, 5, 4 and 3, then the pass at 1 below; radius 4 runs 4, 3 and 2 and
    // returns at the minimum.
    for (int n = 0; static_cast<int>(s.selected->size()) < s.maxCount && n < 5; ++n) {
        if (R <= s.minRadius)
            return;
        --R;
        step(R);
    }
    // Without a limit this last pass runs even when maxCount has been reached.
    if (R > s.minRadius && (static_cast<int>(s.selected->size()) < s.maxCount || s.noLimit))
        step(1);
}

// ---- orientation ----

namespace {

void GradientPolar::allocate(const QnTexture<KvVec2, KvVec2>& g)
{
    width = g.width();
    height = g.height();
    ox = g.x.origin;
    oy = g.y.origin;
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    angle.reset(new float[n]);
    magnitude.reset(new float[n]);
    // Zeroed by the (), unlike the two float arrays: only flagged texels are computed and read.
    wanted.reset(new unsigned char[n]());
}

void GradientPolar::want(const TexelWindow& w)
{
    // Clipped to the level; a window wholly above or below it makes the row loop empty.
    const int xa = std::max(w.xa, ox), xb = std::min(w.xb, ox + width - 1);
    const int ya = std::max(w.ya, oy), yb = std::min(w.yb, oy + height - 1);
    if (xa > xb)
        return;
    for (int y = ya; y <= yb; ++y)
        std::fill_n(&wanted[index(xa, y)], xb - xa + 1, static_cast<unsigned char>(1));
}

void GradientPolar::buildRows(const QnTexture<KvVec2, KvVec2>& g, int begin, int end)
{
    // Most texels of a level lie in no keypoint's window; each atan2 is dear.
    for (int y = begin; y < end; ++y) {
        // Rows are counted from 0 here, as in PolarBlock, while want() and index() take
        // coordinates that include the origin.
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) {
            const std::size_t i = row + static_cast<std::size_t>(x);
            if (!wanted[i])
                continue;
            const KvVec2 d = g.at(x, y);
            magnitude[i] = std::sqrt(d.x * d.x + d.y * d.y);
            angle[i] = magnitude[i] != 0.0f ? std::atan2(d.y, d.x) : 0.0f;
        }
    }
}

struct PolarBlock {
    int level, begin, end;
};

using WindowOf = TexelWindow (*)(const Keypoint&, const HarrisScaleSpace&);

// Allocates the polar maps of the levels that hold keypoints, marks the texels of each
// keypoint's window and lists the maps' rows in blocks of about the same size on every level,
// finest level first.
std::vector<PolarBlock> allocatePolarMaps(const HarrisScaleSpace& ss, const std::vector<Keypoint*>& list,
                                          std::vector<GradientPolar>& maps, WindowOf window)
{
    maps.clear();
    maps.resize(static_cast<std::size_t>(ss.levelCount()));
    std::vector<PolarBlock> blocks;
    if (!ss.gradients)
        return blocks;
    std::vector<int> needed;
    // The windows are marked on the calling thread, before any block is built, so the workers only
    // read the flags.
    for (const Keypoint* kp : list) {
        if (!kp || kp->level < 0 || kp->level >= ss.levelCount() || !ss.gradients[kp->level].pixels)
            continue;
        GradientPolar& m = maps[static_cast<std::size_t>(kp->level)];
        if (m.empty()) {
            m.allocate(ss.gradients[kp->level]);
            // Reached once per level, when its map is first allocated, so needed holds no
            // duplicates.
            needed.push_back(kp->level);
        }
        m.want(window(*kp, ss));
    }
    std::sort(needed.begin(), needed.end());
    constexpr int kTexelsPerBlock = 16384;
    for (int level : needed) {
        const GradientPolar& m = maps[static_cast<std::size_t>(level)];
        // 640 columns give 25 rows per block; a level wider than 16384 still gets one row.
        const int rows = std::max(1, kTexelsPerBlock / std::max(m.width, 1));
        for (int y = 0; y < m.height; y += rows)
            blocks.push_back({level, y, std::min(y + rows, m.height)});
    }
    return blocks;
}

void buildPolarBlock(const HarrisScaleSpace& ss, std::vector<GradientPolar>& maps, const PolarBlock& block)
{
    maps[static_cast<std::size_t>(block.level)].buildRows(ss.gradients[block.level], block.begin, block.end);
}

// Polar maps of the levels that hold keypoints, all levels' rows in one run on the workers.
std::vector<GradientPolar> polarMapsFor(const HarrisScaleSpace& ss, const std::vector<Keypoint*>& list, WindowOf window)
{
    std::vector<GradientPolar> maps;
    const std::vector<PolarBlock> blocks = allocatePolarMaps(ss, list, maps, window);
    // Each block covers its own rows, so the workers never write the same texel. No interrupt hook
    // is passed in: the maps have to be complete when they are returned.
    forEachWorkerTask(static_cast<int>(blocks.size()), nullptr,
                      [&](int b) { buildPolarBlock(ss, maps, blocks[static_cast<std::size_t>(b)]); });
    return maps;
}

void orientKeypoint(Keypoint& kp, const HarrisScaleSpace& ss, std::vector<Keypoint*>& extras, PolarSource polar);
void describeKeypoint(Keypoint& kp, const HarrisScaleSpace& ss, PolarSource polar);

} // namespace

// With an empty source, each texel is computed in place. The keypoint's position must be in
// level-0 pixels, that is, from before findFeatures hands it to the camera. The caller owns the
// copies added to extras.
void assignKeypointOrientation(Keypoint& kp, const HarrisScaleSpace& ss, std::vector<Keypoint*>& extras)
{
    orientKeypoint(kp, ss, extras, {});
}

// Expects the position in input-image coordinates, unlike the orientation, because
// descriptorFrameOf converts from there.
void computeKeypointDescriptor(Keypoint& kp, const HarrisScaleSpace& ss) { describeKeypoint(kp, ss, {}); }

namespace {

// The orientation's square about the keypoint's texel on its level, of half-side Rd.
struct OrientationFrame {
    int X = 0, Y = 0, Rd = 0;
    TexelWindow window;
};

OrientationFrame orientationFrameOf(const Keypoint& kp, const HarrisScaleSpace& ss)
{
    OrientationFrame o;
    const int n = kp.level;
    const float k = static_cast<float>(ss.levelStep());
    const float s = std::pow(k, static_cast<float>(n));
    const FeaturePosition p = kp.getPosition();
    // Positions are in level-0 pixels, so dividing by s gives the texel on the keypoint's level.
    o.X = static_cast<int>(p.x / s);
    o.Y = static_cast<int>(p.y / s);
    // The radius depends on the level alone, so keypoints of one level share the falloff table in
    // orientWith.
    o.Rd = static_cast<int>(sigmaGrowth(ss.levelStep(), n) * 1.5 * ss.levelSigma * 2.0 * ss.baseSigma /
                            static_cast<double>(s));
    o.window = squareOnLevel(ss.gradients[n], o.X, o.Y, o.Rd);
    return o;
}

TexelWindow orientationWindow(const Keypoint& kp, const HarrisScaleSpace& ss)
{
    return orientationFrameOf(kp, ss).window;
}

// The shared maps' texels in the orientation windows of a list of keypoints, made in bands of
// rows: a band clears its rows' flags, marks the windows' texels in them and makes those.
struct SharedBands {
    struct Band {
        int level, begin, end;
    };
    std::vector<Band> bands;
    std::vector<std::vector<TexelWindow>> windows; // per level
    HarrisScaleSpace::SharedPolar* shared = nullptr;

    void prepare(const HarrisScaleSpace& ss, const std::vector<Keypoint*>& list)
    {
        // Starts from fresh maps, dropping those a previous search left in the scale space.
        ss.sharedPolar = std::make_shared<HarrisScaleSpace::SharedPolar>();
        shared = ss.sharedPolar.get();
        const int n = std::max(ss.levelCount(), 0);
        shared->levels.resize(static_cast<std::size_t>(n));
        windows.assign(static_cast<std::size_t>(n), {});
        if (!ss.gradients)
            return;
        for (const Keypoint* kp : list) {
            if (!kp || kp->level < 0 || kp->level >= n || !ss.gradients[kp->level].pixels)
                continue;
            // Taken from the candidates as they are now; the selection does not move them, so the
            // windows of those it picks are among these.
            windows[static_cast<std::size_t>(kp->level)].push_back(orientationWindow(*kp, ss));
        }
        constexpr int kTexelsPerBand = 16384;
        for (int level = 0; level < n; ++level) {
            if (windows[static_cast<std::size_t>(level)].empty())
                continue;
            HarrisScaleSpace::SharedPolar::Level& l = shared->levels[static_cast<std::size_t>(level)];
            // The flags stay unset here because the bands listed below cover every row of the
            // level, and each band writes all its flags.
            l.allocate(ss.gradients[level], false);
            const int rows = std::max(1, kTexelsPerBand / std::max(l.width, 1));
            for (int y = 0; y < l.height; y += rows)
                bands.push_back({level, y, std::min(y + rows, l.height)});
        }
    }

    // Bands hold separate rows, so they can run at once. This must be over before at() is called
    // on these rows.
    void make(const HarrisScaleSpace& ss, const Band& band) const
    {
        HarrisScaleSpace::SharedPolar::Level& l = shared->levels[static_cast<std::size_t>(band.level)];
        const QnTexture<KvVec2, KvVec2>& g = ss.gradients[band.level];
        const int y0 = l.oy + band.begin, y1 = l.oy + band.end;
        // The windows marked in plain bytes of the band's own, then every flag set once.
        thread_local std::vector<unsigned char> marks;
        marks.assign(static_cast<std::size_t>(y1 - y0) * static_cast<std::size_t>(l.width), 0);
        for (const TexelWindow& w : windows[static_cast<std::size_t>(band.level)]) {
            const int xa = std::max(w.xa, l.ox), xb = std::min(w.xb, l.ox + l.width - 1);
            // Keeps the part of the window that falls in this band; a window across two bands is
            // marked in both.
            const int ya = std::max(w.ya, y0), yb = std::min(w.yb, y1 - 1);
            for (int y = ya; y <= yb && xa <= xb; ++y)
                std::fill_n(&marks[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(l.width) +
                                   static_cast<std::size_t>(xa - l.ox)],
                            xb - xa + 1, static_cast<unsigned char>(1));
        }
        const unsigned char* mark = marks.data();
        for (int y = y0; y < y1; ++y)
            for (int x = l.ox; x < l.ox + l.width; ++x, ++mark) {
                const std::size_t i = l.index(x, y);
                float a, m;
                if (*mark)
                    l.make(g, x, y, i, a, m);
                // A relaxed store is enough because the readers start after the worker run has
                // ended. Unmarked texels get 0 and are made by at() if they are ever read.
                l.made[i].store(*mark, std::memory_order_relaxed);
            }
    }
};

// Builds a histogram of 36 gradient directions, weighted by magnitude and distance, smooths it and
// reads the peaks. The highest peak becomes the keypoint's orientation; up to three others above
// 80 percent of it become copies appended to extras.
template <class Texels>
__attribute__((always_inline)) inline void orientWith(Keypoint& kp, const HarrisScaleSpace& ss,
                                                      std::vector<Keypoint*>& extras, const Texels& polarAt)
{
    const OrientationFrame o = orientationFrameOf(kp, ss);
    const int X = o.X, Y = o.Y, Rd = o.Rd;
    const QnTexture<KvVec2, KvVec2>& g = ss.gradients[kp.level];
    float h[36] = {};
    const int xa = o.window.xa, xb = o.window.xb, ya = o.window.ya, yb = o.window.yb;
    // Squared offsets are whole numbers, so 0.6 takes in those equal to Rd^2 and no more: with Rd
    // = 3 the limit is 9.6, so 9 counts and 10 does not.
    const float rr = static_cast<float>(Rd * Rd) + 0.6f;
    // The Gaussian falloff depends only on the squared offset: one exp per distinct value.
    thread_local std::vector<float> falloff;
    thread_local int falloffRadius = -1;
    // Each thread keeps its table until another radius comes along. 2 Rd^2 + 1 entries reach the
    // square's corners.
    if (falloffRadius != Rd) {
        falloff.resize(static_cast<std::size_t>(2 * Rd * Rd + 1));
        for (std::size_t d2 = 0; d2 < falloff.size(); ++d2)
            falloff[d2] = static_cast<float>(std::exp(-static_cast<double>(d2) / (2.0 * Rd * Rd)));
        falloffRadius = Rd;
    }
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x) {
            const int u = x - X, v = y - Y;
            if (!(rr > static_cast<float>(u * u + v * v)))
                continue;
            float a, magnitude;
            if (!polarAt(g, x, y, a, magnitude))
                continue;
            if (a < 0.0f)
                a += kTwoPi;
            // The weight is shared between two neighbouring bins. An angle of 0.3 gives pb = 1.72,
            // so bin 1 gets 28 percent and bin 2 gets 72.
            const float pb = a * 36.0f / kTwoPi;
            const int i = static_cast<int>(std::floor(pb));
            const float f = pb - static_cast<float>(i);
            const float w = magnitude * falloff[static_cast<std::size_t>(u * u + v * v)];
            // An angle rounded up to a full turn gives i = 36, which wraps to bin 0, with bin 1 as
            // its neighbour.
            h[wrapBin<36>(i)] += (1.0f - f) * w;
            h[wrapBin<36>(i + 1)] += f * w;
        }
    // Six rounds of a 1-2-1 filter around the circle. The copy is needed so that each bin sees its
    // neighbours from before the round.
    for (int pass = 0; pass < 6; ++pass) {
        float prev[36];
        std::copy(h, h + 36, prev);
        for (int b = 0; b < 36; ++b)
            h[b] = 0.5f * prev[b] + (prev[(b + 35) % 36] + prev[(b + 1) % 36]) * 0.25f;
    }
    int c = 0;
    for (int b = 1; b < 36; ++b)
        if (h[b] > h[c])
            c = b;
    const float fm = h[c];
    auto peakAngle = [&](int m) {
        const float hl = h[(m + 35) % 36], hr = h[(m + 37) % 36], hm = h[m];
        // Parabola vertex over three bins of ten degrees. Bins 4, 10 and 8 with m = 9 give 9 + 4 *
        // -0.5 / -8 = 9.25 bins, or 92.5 degrees. Around bin 0 the vertex can be negative, hence
        // the wrap into [0, 2 pi].
        float o = (static_cast<float>(m) + (hr - hl) * -0.5f / (hl - hm - hm + hr)) * kTwoPi / 36.0f;
        if (o > kTwoPi)
            o -= kTwoPi;
        if (o < 0.0f)
            o += kTwoPi;
        return o;
    };
    // An empty histogram, from a flat or wholly clipped window, has no direction; it gets 0 and no
    // copies. A NaN maximum ends here too.
    if (!(fm > 0.0f)) {
        kp.orientation = 0.0f;
        return;
    }
    kp.orientation = peakAngle(c);
    int copies = 0;
    // Bins are visited from 0 up, so when more than three qualify, the lowest angles win rather
    // than the highest peaks.
    for (int m = 0; m < 36 && copies < 3; ++m) {
        if (m == c)
            continue;
        if (static_cast<double>(h[m]) > 0.8 * static_cast<double>(fm) && h[m] > h[(m + 35) % 36] &&
            h[m] > h[(m + 1) % 36]) {
            // Copies everything the keypoint has at this point, score and position included. It
            // has no owner but extras.
            auto* copy = new Keypoint(kp);
            copy->orientation = peakAngle(m);
            extras.push_back(copy);
            ++copies;
        }
    }
}

// The choice of source is made once per keypoint, so the texel loop carries no test for it.
QN_WIDE_CLONES
void orientKeypoint(Keypoint& kp, const HarrisScaleSpace& ss, std::vector<Keypoint*>& extras, PolarSource polar)
{
    if (polar.shared)
        orientWith(kp, ss, extras, SharedTexels{polar.shared});
    else
        orientWith(kp, ss, extras, MapTexels{polar.map});
}

} // namespace

// ---- feature search ----

std::vector<Feature*> MultiScaleHarrisDetector::findFeatures(Camera& camera, HarrisScaleSpace& ss, int maxCount,
                                                             bool noLimit) const
{
    // Runs detection, selection, orientation and hand-over, in that order. Keypoints that end up
    // in the camera's feature list belong to the camera, and the result holds the same pointers.
    // An interruption returns an empty result and leaves the camera's features as they were.
    std::vector<Feature*> result;
    std::vector<Keypoint*> candidates, selected;
    // Whatever the camera did not take is deleted on every exit.
    struct Cleanup {
        std::vector<Keypoint*>& candidates;
        std::vector<Keypoint*>& selected;
        ~Cleanup()
        {
            // A candidate may be gone by the second loop: look it up before touching it, in a
            // sorted copy when there is memory for one, the lists being long.
            std::vector<Keypoint*> sorted;
            // A destructor must not throw, so a failed allocation is caught and the slower linear
            // search used instead.
            try {
                sorted = candidates;
                std::sort(sorted.begin(), sorted.end(), std::less<Keypoint*>());
            } catch (const std::bad_alloc&) {
                sorted.clear();
            }
            // After a failed copy sorted is empty, so the sizes differ and the linear search is
            // chosen.
            const bool useSorted = sorted.size() == candidates.size();
            auto isCandidate = [&](Keypoint* k) {
                return useSorted ? std::binary_search(sorted.begin(), sorted.end(), k, std::less<Keypoint*>())
                                 : std::find(candidates.begin(), candidates.end(), k) != candidates.end();
            };
            // Entries the workers already freed are null.
            for (Keypoint* k : candidates)
                if (k && !k->getCamera())
                    delete k;
            // What remains here are the extra keypoints the orientation made, which are in no
            // candidate list. The lookup compares pointers without following them, since the loop
            // above may have deleted the candidate.
            for (Keypoint* k : selected)
                if (!isCandidate(k) && !k->getCamera())
                    delete k;
        }
    } cleanup{candidates, selected};

    HarrisResponseMaps maps;
    maps.strengthWeight = strengthWeight;
    maps.scaleSpace = &ss;
    maps.candidates = &candidates;
    maps.interruptHook = interruptHook;
    if (ss.isBuilt()) {
        maps.computeResponseMaps();
        if (qnPollInterrupt(interruptHook))
            return result;
        maps.detectCorners();
        // The response maps are done with once the candidates exist, and go before the occupancy
        // map is allocated.
        maps.releaseResponseMaps();
    }
    if (!ss.levels || qnPollInterrupt(interruptHook))
        return result;
    const float B = static_cast<float>(ss.baseScale * ss.inputScale);
    // Shrinks the spacing for an analysis scale above 1 and never widens it. A radius of 4 with B
    // = 2 and analysisScale 2 gives 8 * 0.5 + 0.5, cut to 4 level-0 pixels; with analysisScale 0.5
    // it stays 8.
    const double shrink = std::min(1.0, 1.0 / camera.analysisScale);
    const int r = static_cast<int>(static_cast<double>(static_cast<float>(suppressionRadius * B)) * shrink + 0.5);
    const int rMin = static_cast<int>(static_cast<double>(static_cast<float>(minSuppressionRadius * B)) * shrink + 0.5);

    const QnTexture<float>& level0 = ss.levels[0];
    // One byte per level-0 pixel. Its contents are set by selectFeatures at the start of each
    // pass.
    QnTexture<unsigned char> map;
    map.x = level0.x;
    map.y = level0.y;
    map.borderValue = static_cast<unsigned char>(level0.borderValue);
    map.allocate();
    // Where the analysed area starts in the input image; added to positions at the hand-over and
    // subtracted from existing features.
    const float ox = static_cast<float>(ss.inputOrigin[0] / ss.inputScale);
    const float oy = static_cast<float>(ss.inputOrigin[1] / ss.inputScale);
    // The selection is serial. On several workers the shared angle maps of the candidates'
    // windows (which hold every selected keypoint's) are made beside it; on one, the maps of the
    // selected keypoints' windows only, after it.
    const bool beside = Thread::MultiThreader().getNumThreads() > 1;
    FeatureSelectionSettings s;
    s.radius = r;
    s.minRadius = rMin;
    s.maxCount = maxCount;
    s.border = edgeMargin + 1;
    s.candidates = &candidates;
    s.selected = &selected;
    s.existing = &camera.features;
    s.noLimit = noLimit;
    s.existingShift[0] = ox;
    s.existingShift[1] = oy;
    s.existingFactor = B;
    std::vector<GradientPolar> polar;
    SharedBands bands;
    if (beside)
        bands.prepare(ss, candidates);
    // Task 0 is the selection and the others make angle bands. They do not touch each other's
    // data: the selection works on the map and the selected list, the bands on the shared maps.
    // With one worker there are no bands and this is just the selection.
    forEachWorkerTask(1 + static_cast<int>(bands.bands.size()), nullptr, [&](int task) {
        if (task > 0)
            bands.make(ss, bands.bands[static_cast<std::size_t>(task - 1)]);
        else if (map.pixels)
            selectFeatures(s, map);
    });
    // By now the selection is known, so only its windows are computed.
    if (!beside)
        polar = polarMapsFor(ss, selected, &orientationWindow);

    const int m = static_cast<int>(selected.size());
    // One list per keypoint, so workers append without a lock and the final order does not depend
    // on timing.
    std::vector<std::vector<Keypoint*>> extras(static_cast<std::size_t>(m));
    const KeypointListsGuard extraGuard{extras};
    if (qnPollInterrupt(interruptHook))
        return result;
    forEachWorkerBlock(m, kKeypointGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i)
            if (Keypoint* kp = selected[static_cast<std::size_t>(i)]) {
                const PolarSource source = beside ? sharedSourceOf(*ss.sharedPolar, kp->level)
                                                  : PolarSource{&polar[static_cast<std::size_t>(kp->level)], nullptr};
                orientKeypoint(*kp, ss, extras[static_cast<std::size_t>(i)], source);
            }
    });
    // The copies join selected, where Cleanup looks after them; the clear stops the guard from
    // deleting them as well.
    for (auto& v : extras) {
        selected.insert(selected.end(), v.begin(), v.end());
        v.clear();
    }
    // Both vectors are grown before the first keypoint is tied to the camera. A push that failed
    // after setCamera would leave a keypoint that Cleanup takes for the camera's own.
    result.reserve(selected.size());
    camera.features.reserve(camera.features.size() + selected.size());
    for (Keypoint* kp : selected) {
        kp->setCamera(&camera);
        const FeaturePosition p = kp->getPosition();
        // From level-0 pixels to input-image coordinates; from here on orientKeypoint can no
        // longer be used on the keypoint.
        kp->setPosition(p.x / B + ox, p.y / B + oy);
        result.push_back(kp);
        camera.features.push_back(kp);
    }
    if (beside) {
        // The candidates left out were made on the workers: freed there, beside each other,
        // rather than one by one here.
        forEachWorkerBlock(static_cast<int>(candidates.size()), 1024, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                Keypoint*& k = candidates[static_cast<std::size_t>(i)];
                if (!k->getCamera()) {
                    delete k;
                    // Cleanup reads the entries that are left in the list, so a deleted one must
                    // not stay there.
                    k = nullptr;
                }
            }
        });
        // With the list empty, Cleanup no longer finds the selected keypoints among the
        // candidates, but leaves them alone because they have a camera.
        candidates.clear();
    }
    return result;
}

std::vector<Feature*> MultiScaleHarrisDetector::detect(Camera& camera, int maxCount, bool noLimit)
{
    // Without an image or its pyramid there is nothing to search, and the camera is left
    // unchanged.
    if (!camera.image.pixels || !camera.imagePyramid.pixels)
        return {};
    // This scale space ends with the call, and its cached angle maps with it. A caller that wants
    // descriptors from the same maps builds its own and calls findFeatures.
    HarrisScaleSpace ss;
    ss.prepareResponseMaps = true;
    ss.build(camera.imagePyramid);
    return findFeatures(camera, ss, maxCount, noLimit);
}

// ---- descriptors ----

namespace {

// An atan2 angle measured from the keypoint's orientation t, in [0, 2 pi].
inline float orientationFrame(float a, float t)
{
    // Both steps add at most one turn. For a = -1 and t = 6: 5.283, then -0.717, then 5.566.
    if (a < 0.0f)
        a += kTwoPi;
    a -= t;
    if (a < 0.0f)
        a += kTwoPi;
    return a;
}

// Unit length, values clipped at 0.2, unit length again; an all-zero vector stays zero.
void normaliseClipped(float* d, int n)
{
    // The clip limits how much a few strong gradients can dominate: (3, 4) becomes (0.6, 0.8),
    // then (0.2, 0.2), then (0.707, 0.707). Checking only the upper side is enough, as the entries
    // are sums of non-negative weights.
    auto normalise = [d, n]() {
        float sum = 0.0f;
        for (int i = 0; i < n; ++i)
            sum += d[i] * d[i];
        if (sum == 0.0f)
            return;
        const float inv = 1.0f / std::sqrt(sum);
        for (int i = 0; i < n; ++i)
            d[i] *= inv;
    };
    normalise();
    for (int i = 0; i < n; ++i)
        d[i] = std::min(d[i], 0.2f);
    normalise();
}

// The polar descriptor's disc: centre and radius on the keypoint's level, and its square.
struct DescriptorFrame {
    float kx = 0.0f, ky = 0.0f, r = 0.0f;
    TexelWindow window;
};

DescriptorFrame descriptorFrameOf(const Keypoint& kp, const HarrisScaleSpace& ss)
{
    // Takes the input-image position back to the keypoint's level: subtract the origin, then
    // multiply by b / f. With an origin shift of 10, b = 2 and f = 4, position 110 becomes 50 and
    // a scale of 6 a radius of 3.
    DescriptorFrame o;
    const float k = static_cast<float>(std::exp2(1.0 / ss.levelsPerOctave));
    const float f = std::pow(k, static_cast<float>(kp.level));
    const float b = static_cast<float>(ss.baseScale * ss.inputScale);
    const float v = b / f;
    const FeaturePosition p = kp.getPosition();
    o.kx = (p.x - static_cast<float>(ss.inputOrigin[0] / ss.inputScale)) * v;
    o.ky = (p.y - static_cast<float>(ss.inputOrigin[1] / ss.inputScale)) * v;
    o.r = kp.scale * v;
    // The centre is cut to a whole texel, so one texel more than the radius is needed to reach
    // every texel centre inside the disc.
    const int R = static_cast<int>(std::floor(static_cast<double>(o.r))) + 1;
    o.window = squareOnLevel(ss.gradients[kp.level], static_cast<int>(o.kx), static_cast<int>(o.ky), R);
    return o;
}

// Makes a plain function with the signature WindowOf from a frame function, so polarMapsFor marks
// just the texels that descriptor will read.
template <DescriptorFrame (*frameOf)(const Keypoint&, const HarrisScaleSpace&)>
TexelWindow windowOf(const Keypoint& kp, const HarrisScaleSpace& ss)
{
    return frameOf(kp, ss).window;
}

// The keypoint's descriptor of n zeros, to be summed into.
float* zeroDescriptor(Keypoint& kp, unsigned n)
{
    // The pointer refers to the keypoint's own storage and lasts until the descriptor is resized
    // again.
    kp.descriptor.set_size(n);
    kp.descriptor.fill(0.0f);
    return kp.descriptor.data_block();
}

// Sums gradients into 136 values: 8 directions for the inner disc, then two rings of 8 sectors
// with 8 directions each. Each sample is spread linearly over neighbouring rings, sectors and
// directions, all measured from the keypoint's orientation, which must therefore be set first.
template <class Texels>
__attribute__((always_inline)) inline void describeWith(Keypoint& kp, const HarrisScaleSpace& ss, const Texels& polarAt)
{
    const DescriptorFrame o = descriptorFrameOf(kp, ss);
    const float kx = o.kx, ky = o.ky, r = o.r;
    float* d = zeroDescriptor(kp, 136);
    const QnTexture<KvVec2, KvVec2>& g = ss.gradients[kp.level];
    const int xa = o.window.xa, xb = o.window.xb, ya = o.window.ya, yb = o.window.yb;
    const float r2 = r * r;
    const float t = kp.orientation;
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - kx, dy = static_cast<float>(y) + 0.5f - ky;
            const float q = (dx * dx + dy * dy) / r2;
            // Written negated so that a NaN, as from a zero radius at the centre, is left out too.
            if (!(q < 1.0f))
                continue;
            float gradientAngle, magnitude;
            if (!polarAt(g, x, y, gradientAngle, magnitude))
                continue;
            const float a = orientationFrame(std::atan2(dy, dx), t);
            const float ga = orientationFrame(gradientAngle, t);
            // Maps the distance to [0, 3), one unit per ring; half is subtracted so that ring
            // centres fall on whole numbers. q = 0.09 gives rho = 0.9, u = 0 and fr = 0.4, so 60
            // percent goes to the inner disc and 40 to the first ring.
            const float rho = 3.0f * std::sqrt(q);
            const int u = static_cast<int>(std::floor(static_cast<double>(rho - 0.5f)));
            const float fr = rho - 0.5f - static_cast<float>(u);
            // Sector centres lie on whole numbers, so angle 0 gives -0.5 and its weight is split
            // evenly between sectors 7 and 0. s0 can be -1, hence the 8 added before wrapping.
            const float sc = a * 8.0f / kTwoPi - 0.5f;
            const int s0 = static_cast<int>(std::floor(static_cast<double>(sc)));
            const float fs = sc - static_cast<float>(s0);
            const float oc = ga * 8.0f / kTwoPi - 0.5f;
            const int o0 = static_cast<int>(std::floor(static_cast<double>(oc)));
            const float fo = oc - static_cast<float>(o0);
            // The weight falls from 1 at the centre to 0.135 at the rim.
            const float w = magnitude * std::exp(-2.0f * q);
            const int sa = wrapBin<8>(s0 + 8), sb = wrapBin<8>(s0 + 9);
            const int oa = wrapBin<8>(o0 + 8), ob = wrapBin<8>(o0 + 9);
            // -1 stands for the inner disc. Ring numbers beyond the ends are clamped, so a sample
            // near the centre or the rim puts both of its shares in one ring and loses no weight.
            const int rings[2] = {std::min(std::max(u, 0), 2) - 1, std::min(std::max(u + 1, 0), 2) - 1};
            const float weights[2] = {(1.0f - fr) * w, fr * w};
            for (int e = 0; e < 2; ++e) {
                const float W = weights[e];
                // The inner disc has no sectors, so the sample is split by direction alone.
                if (rings[e] < 0) {
                    d[oa] += W * (1.0f - fo);
                    d[ob] += W * fo;
                } else {
                    // The rings start at 8 and 72; the last index used is 72 + 56 + 7 = 135.
                    const int base = 8 + 64 * rings[e];
                    d[base + 8 * sa + oa] += W * (1.0f - fs) * (1.0f - fo);
                    d[base + 8 * sa + ob] += W * (1.0f - fs) * fo;
                    d[base + 8 * sb + oa] += W * fs * (1.0f - fo);
                    d[base + 8 * sb + ob] += W * fs * fo;
                }
            }
        }
    normaliseClipped(d, 136);
}

QN_WIDE_CLONES
void describeKeypoint(Keypoint& kp, const HarrisScaleSpace& ss, PolarSource polar)
{
    // One texel loop per source: the choice is made once, outside it.
    if (polar.shared)
        describeWith(kp, ss, SharedTexels{polar.shared});
    else
        describeWith(kp, ss, MapTexels{polar.map});
}

// The square grid's window: centre and radius on the keypoint's level, and the square holding
// the window at any turn.
DescriptorFrame squareGridFrameOf(const Keypoint& kp, const HarrisScaleSpace& ss)
{
    DescriptorFrame o;
    const float k = static_cast<float>(std::exp2(1.0 / ss.levelsPerOctave));
    const float f = std::pow(k, static_cast<float>(kp.level));
    const float v = static_cast<float>(ss.baseScale * ss.inputScale) / f;
    const FeaturePosition p = kp.getPosition();
    o.kx = p.x * v;
    o.ky = p.y * v;
    o.r = kp.scale * v;
    // A square of half-side r reaches r times the root of 2 from its centre when turned. r = 10
    // gives 14.64, cut to 14 texels.
    const int R = static_cast<int>(std::floor(static_cast<double>(1.4142135f * o.r + 0.5f)));
    o.window = squareOnLevel(ss.gradients[kp.level], static_cast<int>(o.kx), static_cast<int>(o.ky), R);
    return o;
}

// Sums gradients into 4 x 4 cells of 8 directions on a square turned with the keypoint. Samples
// are shared linearly between two rows, two columns and two directions.
void describeOnSquareGrid(Keypoint& kp, const HarrisScaleSpace& ss, PolarSource polar)
{
    const DescriptorFrame o = squareGridFrameOf(kp, ss);
    const float kx = o.kx, ky = o.ky, r = o.r;
    float* d = zeroDescriptor(kp, 128);
    const QnTexture<KvVec2, KvVec2>& g = ss.gradients[kp.level];
    const int xa = o.window.xa, xb = o.window.xb, ya = o.window.ya, yb = o.window.yb;
    const float t = kp.orientation, ct = std::cos(t), st = std::sin(t);
    auto cell = [](int c) { return std::min(std::max(c, 0), 3); };
    for (int y = ya; y <= yb; ++y)
        for (int x = xa; x <= xb; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - kx, dy = static_cast<float>(y) + 0.5f - ky;
            // Turns the offset by minus the orientation and divides by r, so the square covers -1
            // to 1 on both axes.
            const float cu = (ct * dx + st * dy) / r, cv = (-st * dx + ct * dy) / r;
            if (!(cu > -1.0f && cu < 1.0f && cv > -1.0f && cv < 1.0f))
                continue;
            float gradientAngle, magnitude;
            if (!polarAt(g, polar, x, y, gradientAngle, magnitude))
                continue;
            const float w = magnitude * std::exp(-2.0f * (cu * cu + cv * cv));
            // Cell centres fall on whole numbers: cu = 0 gives 1.5, halfway between columns 1 and
            // 2. cu = -0.9 gives -0.3, where both column indices clamp to 0 and the column
            // receives the full weight.
            const float cc = 2.0f * cu + 2.0f - 0.5f, rc = 2.0f * cv + 2.0f - 0.5f;
            const int c0 = static_cast<int>(std::floor(static_cast<double>(cc)));
            const int r0 = static_cast<int>(std::floor(static_cast<double>(rc)));
            const float fc = cc - static_cast<float>(c0), fr = rc - static_cast<float>(r0);
            const float oc = orientationFrame(gradientAngle, t) * 8.0f / kTwoPi - 0.5f;
            const int o0 = static_cast<int>(std::floor(static_cast<double>(oc)));
            const float fo = oc - static_cast<float>(o0);
            const int bins[2] = {wrapBin<8>(o0 + 8), wrapBin<8>(o0 + 9)};
            const float binWeights[2] = {1.0f - fo, fo};
            const int rows[2] = {cell(r0), cell(r0 + 1)}, cols[2] = {cell(c0), cell(c0 + 1)};
            // The index is 32 per row, 8 per column and 1 per direction, with 96 + 24 + 7 = 127 as
            // the highest.
            const float rowWeights[2] = {1.0f - fr, fr}, colWeights[2] = {1.0f - fc, fc};
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    for (int e = 0; e < 2; ++e)
                        d[32 * rows[i] + 8 * cols[j] + bins[e]] += w * rowWeights[i] * colWeights[j] * binWeights[e];
        }
    normaliseClipped(d, 128);
}

} // namespace

// Describes every Keypoint among the camera's features; features of other types are passed over.
// The keypoints must carry an orientation, a level of this scale space and input-image positions.
// Both branches apply the same float operations to a texel, so the worker count does not change a
// descriptor.
void computeKeypointDescriptors(Camera& camera, const HarrisScaleSpace& ss)
{
    std::vector<Keypoint*> list;
    for (Feature* f : camera.features)
        if (auto* kp = dynamic_cast<Keypoint*>(f))
            list.push_back(kp);
    if (Thread::MultiThreader().getNumThreads() > 1) {
        // The maps the orientation made are read again; what it did not make is made here, by
        // the workers, instead of in a pass before.
        HarrisScaleSpace::SharedPolar& shared = sharedPolarFor(ss, list);
        forEachWorkerBlock(static_cast<int>(list.size()), kKeypointGrain, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                Keypoint& kp = *list[static_cast<std::size_t>(i)];
                // Two workers may need the same texel; SharedPolar::Level::at allows for that.
                describeKeypoint(kp, ss, sharedSourceOf(shared, kp.level));
            }
        });
        return;
    }
    // On one worker the windows are marked first, and each texel they cover is then computed once.
    const std::vector<GradientPolar> polar = polarMapsFor(ss, list, &windowOf<descriptorFrameOf>);
    forEachWorkerBlock(static_cast<int>(list.size()), kKeypointGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            Keypoint& kp = *list[static_cast<std::size_t>(i)];
            describeKeypoint(kp, ss, {&polar[static_cast<std::size_t>(kp.level)], nullptr});
        }
    });
}

// Needs orientations to be set, like the polar descriptor, and replaces whatever descriptor a
// keypoint had. Null entries are skipped, both when the maps are made and here.
void computeSquareGridDescriptors(const HarrisScaleSpace& ss, const std::vector<Keypoint*>& list)
{
    const std::vector<GradientPolar> polar = polarMapsFor(ss, list, &windowOf<squareGridFrameOf>);
    forEachWorkerBlock(static_cast<int>(list.size()), kKeypointGrain, [&](int begin, int end) {
        for (int i = begin; i < end; ++i)
            if (Keypoint* kp = list[static_cast<std::size_t>(i)])
                describeOnSquareGrid(*kp, ss, {&polar[static_cast<std::size_t>(kp->level)], nullptr});
    });
}

} // namespace MultiView
} // namespace Quennel
