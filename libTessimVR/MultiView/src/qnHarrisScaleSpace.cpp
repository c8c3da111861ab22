#include "libTessimVR/MultiView/qnHarrisScaleSpace.h"

#include "qnGaussianBlur.h"

#include <libTessimVR/Base/qnMoveSampler.h>
#include <libTessimVR/Base/qnMultiThreader.h>
#include <libTessimVR/Base/qnPixelFunctors.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace Quennel {
namespace MultiView {

namespace {

int roundUpSize(double v) { return v > 0.0 ? static_cast<int>(std::ceil(v)) : static_cast<int>(v); }

template <class T> void takeGeometry(T& t, const QnTexture<float>& from)
{
    t.releaseData();
    t.x = from.x;
    t.y = from.y;
}

struct TaskRun {
    Thread::MultiThreader threader;
    const std::function<void(int)>* task = nullptr;
    QnInterruptHook* hook = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    std::mutex pollLock;
};

void runTasks(void** args, int)
{
    TaskRun& r = *static_cast<TaskRun*>(args[0]);
    while (!r.stopped.load(std::memory_order_relaxed) && !r.failed.load(std::memory_order_relaxed)) {
        const int i = r.next.fetch_add(1);
        if (i >= r.count)
            return;
        if (r.hook) {
            std::lock_guard<std::mutex> lock(r.pollLock);
            if (r.stopped.load() || qnPollInterrupt(r.hook)) {
                r.stopped.store(true);
                return;
            }
        }
        try {
            (*r.task)(i);
        } catch (...) {
            // The others stop taking tasks; the threader reports the failure.
            r.failed.store(true);
            throw;
        }
    }
}

// Central differences with small components zeroed, as the gradient sampler makes them with
// options 2, no turn and no scale: the same rows fetched through the level's edge modes, the
// same differences and tests, in a plain loop on the calling thread.
void makeGradient(QnTexture<float>& level, QnTexture<KvVec2, KvVec2>& g)
{
    const int w = g.x.size, h = g.y.size;
    if (!g.pixels || w <= 0 || h <= 0 || g.x.start != 0 || g.y.start != 0 || level.x.origin != 0 ||
        level.y.origin != 0) {
        TrivialGradientSampler<float> sampler;
        sampler.scale = 1.0f;
        sampler.angle = 0.0f;
        sampler.options = 2; // zero small components, no normalisation
        sampler.process(&level, reinterpret_cast<QnTexture<KvVec2>*>(&g));
        return;
    }
    std::vector<float> above(static_cast<std::size_t>(w)), middle(static_cast<std::size_t>(w) + 2), below(above.size());
    auto small = [](float v) { return !(std::fabs(static_cast<double>(v)) > 0.001); };
    for (int y = 0; y < h; ++y) {
        level.fetchRow(y - 1, 0, w, above.data());
        level.fetchRow(y, -1, w + 2, middle.data());
        level.fetchRow(y + 1, 0, w, below.data());
        KvVec2* out = g.row(y);
        for (int i = 0; i < w; ++i) {
            float dx = middle[static_cast<std::size_t>(i) + 2] - middle[static_cast<std::size_t>(i)];
            float dy = below[static_cast<std::size_t>(i)] - above[static_cast<std::size_t>(i)];
            if (small(dx))
                dx = 0.0f;
            if (small(dy))
                dy = 0.0f;
            out[i] = KvVec2(dx, dy);
        }
    }
}

// The move sampler's bilinear pass for the transform scale(k, k) made inline: the same
// positions, stepped along the row as the sampler steps them, and the same blends; samples
// that need the edges go through the texture's own bilinear lookup.
// Destination rows [firstRow, endRow); false (and nothing done) unless the destination starts
// at stored index 0 and both hold pixels.
bool shrinkRowsOnThisThread(const QnTexture<float>& source, QnTexture<float>& destination, float k, int firstRow,
                            int endRow)
{
    if (destination.x.start != 0 || destination.y.start != 0 || !destination.pixels || !source.pixels ||
        source.x.size < 2 || source.y.size < 2)
        return false;
    QnMatrix3 m = QnMatrix3::identity();
    m.scale(k, k);
    const int w = destination.x.size;
    const int sw = source.x.size, sh = source.y.size;
    for (int y = std::max(firstRow, 0); y < std::min(endRow, destination.y.size); ++y) {
        float* out = destination.row(y);
        const float fx = 0.5f, fy = y + 0.5f;
        float px = m(0, 0) * fx + m(0, 1) * fy + m(0, 2), py = m(1, 0) * fx + m(1, 1) * fy + m(1, 2);
        const float dx = m(0, 0), dy = m(1, 0);
        for (int i = 0; i < w; ++i, px += dx, py += dy) {
            const float u = px - 0.5f - source.x.origin, v = py - 0.5f - source.y.origin;
            const int a = QnTextureDetail::floorToInt(u), b = QnTextureDetail::floorToInt(v);
            if (a >= 0 && a < sw - 1 && b >= 0 && b < sh - 1) {
                const float tx = u - static_cast<float>(a), ty = v - static_cast<float>(b);
                const float* r0 = source.row(b) + a;
                const float* r1 = source.row(b + 1) + a;
                const float top = qnLerp(r0[0], r0[1], tx);
                const float bottom = qnLerp(r1[0], r1[1], tx);
                out[i] = qnLerp(top, bottom, ty);
            } else {
                out[i] = source.bilinearAtIndex(u, v);
            }
        }
    }
    return true;
}

void shrinkOnThisThread(QnTexture<float>& source, QnTexture<float>& destination, float k)
{
    if (shrinkRowsOnThisThread(source, destination, k, 0, destination.y.size))
        return;
    QnMoveSampler<float> move;
    move.transform.scale(k, k);
    move.filterType = Bilinear;
    move.process(&source, &destination);
}

// Two workers meeting between the steps of a level; false once either has left.
struct Meeting {
    std::mutex mutex;
    std::condition_variable met;
    int waiting = 0, round = 0;
    bool left = false;
    bool meet()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (left)
            return false;
        if (++waiting == 2) {
            waiting = 0;
            ++round;
            met.notify_all();
            return true;
        }
        const int r = round;
        met.wait(lock, [&] { return round != r || left; });
        // A round completed before the other left still counts.
        return round != r;
    }
    void leave()
    {
        std::lock_guard<std::mutex> lock(mutex);
        left = true;
        met.notify_all();
    }
};

} // namespace

bool forEachWorkerTask(int count, QnInterruptHook* hook, const std::function<void(int)>& task)
{
    if (count <= 0)
        return false;
    TaskRun r;
    r.task = &task;
    r.hook = hook;
    r.count = count;
    r.threader.run(&runTasks, std::vector<void*>{&r});
    return r.stopped.load();
}

void forEachWorkerBlock(int m, int grain, const std::function<void(int, int)>& fn)
{
    if (m <= 0)
        return;
    grain = std::max(grain, 1);
    forEachWorkerTask((m + grain - 1) / grain, nullptr,
                      [&](int b) { fn(b * grain, static_cast<int>(std::min<long long>(1LL * (b + 1) * grain, m))); });
}

// Level i's Harris response into `map`, whose geometry is the level's before its edges are
// clamped for the Laplacian.
static void makeCornerMap(HarrisScaleSpace& ss, int i, QnTexture<float>& map)
{
    HarrisCornerMapProc corner;
    corner.windowSigma = 1.0;
    corner.sigma = ss.accumulatedSigma(i);
    corner.scale = std::pow(ss.levelStep(), i);
    corner.computeCornerMap(ss.gradients[i], map);
}

static void makeLogMap(HarrisScaleSpace& ss, int i, QnTexture<float>& level, QnTexture<float>& lmap)
{
    LaplacianOfGaussianProc log;
    log.sigma = ss.accumulatedSigma(i);
    log.scale = std::pow(ss.levelStep(), i);
    log.processTextures(&level, &lmap);
}

void HarrisScaleSpace::clear()
{
    sharedPolar.reset();
    preparedCornerMaps.reset();
    preparedLogMaps.reset();
    gradients.reset();
    levels.reset();
}

void HarrisScaleSpace::allocateLevels()
{
    const int n = levelCount();
    levels.reset(new QnTexture<float>[static_cast<std::size_t>(n)]);
    gradients.reset(new QnTexture<KvVec2, KvVec2>[static_cast<std::size_t>(n)]);
}

void HarrisScaleSpace::computeLevelSigma()
{
    const int c = levelsPerOctave;
    const double k = std::exp2(1.0 / c);
    const double k2 = k * k;
    const float q = static_cast<float>((1.0 - k2) / (1.0 - std::pow(k2, c)));
    levelSigma = 2.0 * baseSigma * static_cast<double>(std::sqrt(q));
}

void HarrisScaleSpace::initialise()
{
    clear();
    allocateLevels();
    computeLevelSigma();
}

double HarrisScaleSpace::accumulatedSigma(int i) const
{
    if (i == 0)
        return 1.0;
    const double k = levelStep();
    return levelSigma * std::sqrt((1.0 - std::pow(k, 2.0 * i)) / (1.0 - k * k));
}

void HarrisScaleSpace::buildBaseLevel(QnMipTex<float>& input)
{
    const float fw = std::trunc(static_cast<float>(input.x.size) - 1.0f + static_cast<float>(input.x.origin)) -
                     std::trunc(static_cast<float>(input.x.origin)) + 1.0f;
    const float fh = std::trunc(static_cast<float>(input.y.size) - 1.0f + static_cast<float>(input.y.origin)) -
                     std::trunc(static_cast<float>(input.y.origin)) + 1.0f;
    const double W = fw, H = fh;
    baseScale = std::min(2.0, std::min(2048.0 / W, 2048.0 / H));
    const int w0 = roundUpSize(W * baseScale), h0 = roundUpSize(H * baseScale);

    inputOrigin[0] = input.x.origin;
    inputOrigin[1] = input.y.origin;
    // Sampled at origin 0 whatever the caller's frame; put back on every exit.
    struct Restore {
        QnMipTex<float>& t;
        int ox, oy, sx, sy;
        ~Restore()
        {
            t.setOrigin(ox, oy);
            t.x.start = sx;
            t.y.start = sy;
        }
    } restore{input, input.x.origin, input.y.origin, input.x.start, input.y.start};
    input.setOrigin(0, 0);
    input.x.start = input.y.start = 0;

    QnTexture<float>& level0 = levels[0];
    level0.releaseData();
    level0.x = QnTexAxis();
    level0.y = QnTexAxis();
    level0.x.size = w0;
    level0.y.size = h0;
    level0.allocate();
    if (!level0.pixels)
        return;
    const float shrink = static_cast<float>(1.0 / baseScale);
    if (baseScale >= 1.0) {
        // The bilinear resampling inline, its rows in blocks among the workers.
        bool inlineDone = true;
        std::mutex doneLock;
        forEachWorkerBlock(h0, 32, [&](int first, int end) {
            if (!shrinkRowsOnThisThread(input, level0, shrink, first, end)) {
                std::lock_guard<std::mutex> lock(doneLock);
                inlineDone = false;
            }
        });
        if (inlineDone)
            return;
    }
    QnMoveSampler<float> move;
    move.transform.scale(shrink, shrink);
    if (baseScale >= 1.0) {
        move.filterType = Bilinear;
    } else {
        move.filterType = MipMapped;
        move.sourceMip = &input;
    }
    move.process(&input, &level0);
}

void HarrisScaleSpace::build(QnMipTex<float>& input)
{
    clear();
    allocateLevels();
    computeLevelSigma();
    buildBaseLevel(input);
    QnTexture<float>& level0 = levels[0];
    if (!level0.pixels)
        return;
    const bool several = Thread::MultiThreader().getNumThreads() >= 2;
    // On several workers level 0's blur is made in bands by the first tasks of the run below.
    std::unique_ptr<MultiViewUtilities::BandedBlur> blur0;
    if (several && level0.x.start == 0 && level0.y.start == 0)
        blur0 = std::make_unique<MultiViewUtilities::BandedBlur>(level0, 0.5, 64);
    else
        MultiViewUtilities::gaussianBlur(level0, level0, 0.5);
    const int pre = blur0 ? blur0->bandCount() : 0;

    const int n = levelCount();
    const double k = levelStep();
    const int w0 = level0.width(), h0 = level0.height();
    // Level i + 1 comes from level i, so the levels are made one after another on one worker
    // while the other workers take each level's gradient, and its response maps when asked
    // for, as soon as what they read is there. Level 0's blur bands come first, then the tasks
    // that make the levels; then per level: the gradient, the Laplacian, the corner map (on
    // one worker the corner map first). A task only waits for tasks of lower index, which have
    // been taken before it and finish whatever happens.
    const bool responses = prepareResponseMaps;
    const int perLevel = responses ? 3 : 1;
    if (responses) {
        preparedCornerMaps.reset(new QnTexture<float>[static_cast<std::size_t>(n)]);
        preparedLogMaps.reset(new QnTexture<float>[static_cast<std::size_t>(n)]);
    }
    // Each level's geometry as made, before the Laplacian clamps its edges.
    std::vector<std::pair<QnTexAxis, QnTexAxis>> madeGeometry(static_cast<std::size_t>(n));
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        int levels = 1;
        int bandsLeft = 0;
        std::vector<char> finished;
    } progress;
    progress.levels = pre > 0 ? 0 : 1;
    progress.bandsLeft = pre;
    progress.finished.assign(static_cast<std::size_t>(pre + 2 + perLevel * n), 0);
    auto waitFor = [&](auto ready) {
        std::unique_lock<std::mutex> lock(progress.mutex);
        progress.changed.wait(lock, ready);
    };
    // Level i is made.
    auto levelMade = [&](int i) { return progress.levels > i || progress.finished[static_cast<std::size_t>(pre)]; };
    bool stopped = false;
    // With two workers or more the levels are made by two of them, each taking half the rows of
    // every step; every level is then whole before the next step reads it.
    const bool splitRows = level0.x.start == 0 && level0.y.start == 0 && several;
    const int parts = splitRows ? 2 : 1;
    Meeting meeting;
    QnTexture<float> blurred;
    auto makeLevels = [&](int part) {
        struct Leave {
            Meeting& m;
            ~Leave() { m.leave(); }
        } leave{meeting};
        waitFor([&] { return levelMade(0); });
        auto half = [&](int rows, int& first, int& end) {
            first = parts == 1 ? 0 : part * (rows / 2);
            end = parts == 1 || part == 1 ? rows : rows / 2;
        };
        for (int i = 0; i + 1 < n; ++i) {
            QnTexture<float>& next = levels[i + 1];
            if (part == 0) {
                if (qnPollInterrupt(interruptHook)) {
                    stopped = true;
                    return;
                }
                blurred.releaseData();
                blurred.x = levels[i].x;
                blurred.y = levels[i].y;
                blurred.borderValue = levels[i].borderValue;
                blurred.allocate();
                const double f = std::pow(k, i + 1);
                next.releaseData();
                next.x = QnTexAxis();
                next.y = QnTexAxis();
                next.x.size = roundUpSize(w0 / f);
                next.y.size = roundUpSize(h0 / f);
                next.allocate();
            }
            if (parts == 1) {
                MultiViewUtilities::gaussianBlurOnThisThread(levels[i], blurred, levelSigma);
                shrinkOnThisThread(blurred, next, static_cast<float>(k));
            } else {
                int first, end;
                if (!meeting.meet())
                    return;
                half(blurred.height(), first, end);
                // Both hold pixels unless their allocation failed, which is raised as the passes would.
                if (!MultiViewUtilities::gaussianBlurRowsOnThisThread(levels[i], blurred, levelSigma, first, end))
                    qnRequireTexture(&blurred, "MultiView/src/qnHarrisScaleSpace", __LINE__);
                if (!meeting.meet())
                    return;
                half(next.height(), first, end);
                if (!shrinkRowsOnThisThread(blurred, next, static_cast<float>(k), first, end))
                    qnRequireTexture(&next, "MultiView/src/qnHarrisScaleSpace", __LINE__);
                if (!meeting.meet())
                    return;
            }
            if (part == 0) {
                std::lock_guard<std::mutex> lock(progress.mutex);
                progress.levels = i + 2;
                progress.changed.notify_all();
            }
        }
    };
    auto runTask = [&](int task) {
        if (task < pre) {
            // Counted however the band ends, so that nothing waits for ever.
            struct Counted {
                Progress& p;
                ~Counted()
                {
                    std::lock_guard<std::mutex> lock(p.mutex);
                    if (--p.bandsLeft == 0) {
                        p.levels = 1;
                        p.changed.notify_all();
                    }
                }
            } counted{progress};
            blur0->blurBand(task);
            return;
        }
        task -= pre;
        if (task < parts) {
            makeLevels(task);
            return;
        }
        const int i = (task - parts) / perLevel;
        int step = (task - parts) % perLevel;
        // Alone, the corner map follows its gradient while that is still in cache.
        if (!several && step > 0)
            step = 3 - step;
        const int gradientTask = pre + parts + perLevel * i;
        // Read under the lock: the levels' maker moves the count on beside this task.
        bool made = false;
        waitFor([&] {
            made = progress.levels > i;
            return levelMade(i) && (step != 2 || progress.finished[gradientTask]);
        });
        if (!made)
            return;
        QnTexture<float>& level = levels[i];
        QnTexture<KvVec2, KvVec2>& g = gradients[i];
        if (step == 0) {
            madeGeometry[static_cast<std::size_t>(i)] = {level.x, level.y};
            g.releaseData();
            g.x = level.x;
            g.y = level.y;
            g.allocate();
            g.borderValue = KvVec2(level.borderValue, level.borderValue);
            makeGradient(level, g);
        } else if (step == 1) {
            QnTexture<float>& lmap = preparedLogMaps[i];
            takeGeometry(lmap, level);
            lmap.allocate();
            lmap.borderValue = level.borderValue;
            if (!lmap.pixels)
                return;
            // The level's pixels through clamped edges; the level itself keeps its edges while the
            // next level and the gradient read it.
            QnTexture<float> clamped;
            clamped.x = level.x;
            clamped.y = level.y;
            clamped.pixels = level.pixels;
            clamped.rowStride = level.rowStride;
            clamped.borderValue = level.borderValue;
            clamped.setEdgeModes(1, 1);
            makeLogMap(*this, i, clamped, preparedLogMaps[i]);
        } else if (i < n - 1 && g.pixels) {
            QnTexture<float>& map = preparedCornerMaps[i];
            map.x = madeGeometry[static_cast<std::size_t>(i)].first;
            map.y = madeGeometry[static_cast<std::size_t>(i)].second;
            map.allocate();
            map.borderValue = level.borderValue;
            if (map.pixels)
                makeCornerMap(*this, i, map);
        }
    };
    forEachWorkerTask(pre + parts + perLevel * n, nullptr, [&](int task) {
        struct Finish {
            Progress& p;
            int task;
            ~Finish()
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.finished[static_cast<std::size_t>(task)] = 1;
                p.changed.notify_all();
            }
        } finish{progress, task};
        runTask(task);
    });
    if (stopped || qnPollInterrupt(interruptHook)) {
        clear();
        return;
    }
    if (responses)
        for (int i = 0; i < n; ++i)
            levels[i].setEdgeModes(1, 1);
}

// ---- corner map ----

// computeCornerMap's passes fused row by row on the calling thread: products, window and
// response of a row are made while its neighbours' are still in cache.
static void cornerMapOnThisThread(const QnTexture<KvVec2, KvVec2>& gradient, QnTexture<float>& out, double windowSigma,
                                  double sigma, double scale)
{
    const int w = out.x.size, h = out.y.size;
    std::vector<float> taps;
    MultiViewUtilities::makeGaussianKernel(taps, static_cast<float>(windowSigma));
    MultiViewUtilitiesImpl::RowBlur blurXX(taps, w, h), blurYY(taps, w, h), blurXY(taps, w, h);
    std::vector<float> xx(static_cast<std::size_t>(w)), yy(xx.size()), xy(xx.size());
    const double b = sigma / (scale * scale);
    const double tiny = std::ldexp(1.0, -120);
    for (int y = 0; y < h; ++y) {
        while (blurXX.wantsRow()) {
            const KvVec2* g = gradient.row(blurXX.nextSourceRow());
            for (int i = 0; i < w; ++i) {
                xx[static_cast<std::size_t>(i)] = g[i].x * g[i].x;
                yy[static_cast<std::size_t>(i)] = g[i].y * g[i].y;
                xy[static_cast<std::size_t>(i)] = g[i].x * g[i].y;
            }
            blurXX.pushRow(xx.data());
            blurYY.pushRow(yy.data());
            blurXY.pushRow(xy.data());
        }
        float* o = out.row(y);
        blurXX.popRow(xx.data());
        blurYY.popRow(yy.data());
        blurXY.popRow(o);
        for (int i = 0; i < w; ++i) {
            const double A = xx[static_cast<std::size_t>(i)] * b, B = yy[static_cast<std::size_t>(i)] * b, C = o[i] * b;
            o[i] = static_cast<float>(1000.0 * (A * B - C * C) / ((A + tiny) + B));
        }
    }
}

void HarrisCornerMapProc::computeCornerMap(QnTexture<KvVec2, KvVec2>& gradient, QnTexture<float>& out)
{
    // Alone on its thread (a task of a worker, or one worker) the passes need no barriers.
    if (getNumThreads() == 1 && !isWindowSet() && gradient.pixels && out.pixels && gradient.x.size == out.x.size &&
        gradient.y.size == out.y.size && gradient.x.start == out.x.start && gradient.y.start == out.y.start &&
        out.x.size > 0 && out.y.size > 0) {
        cornerMapOnThisThread(gradient, out, windowSigma, sigma, scale);
        mode = 1;
        return;
    }
    output = &out;
    mode = 0;
    processTextures(&gradient);
    MultiViewUtilitiesImpl::GaussianBlur blur;
    blur.keepIntermediate = true;
    MultiViewUtilities::makeGaussianKernel(blur.kernelTaps, static_cast<float>(windowSigma));
    blur.processTextures(&productXX, &productXX);
    blur.processTextures(&productYY, &productYY);
    blur.processTextures(output, output);
    mode = 1;
    processTextures(&gradient);
}

void HarrisCornerMapProc::onSetup()
{
    if (mode != 0)
        return;
    int x0, x1, y0, y1;
    getBounds(x0, x1, y0, y1);
    for (QnTexture<float>* p : {&productXX, &productYY}) {
        p->releaseData();
        p->x = QnTexAxis();
        p->y = QnTexAxis();
        p->x.size = x1 - x0;
        p->y.size = y1 - y0;
        p->allocate();
        p->x.origin = p->x.start = x0;
        p->y.origin = p->y.start = y0;
    }
}

void HarrisCornerMapProc::processRows()
{
    if (mode == 0)
        computeProducts();
    else
        computeResponse();
}

void HarrisCornerMapProc::computeProducts()
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    for (int y = y0; y < y1; ++y) {
        const KvVec2* g = input->processingPixel(x0, y);
        float* xx = productXX.processingPixel(x0, y);
        float* yy = productYY.processingPixel(x0, y);
        float* xy = output->processingPixel(x0, y);
        for (int i = 0; i < x1 - x0; ++i) {
            xx[i] = g[i].x * g[i].x;
            yy[i] = g[i].y * g[i].y;
            xy[i] = g[i].x * g[i].y;
        }
    }
}

void HarrisCornerMapProc::computeResponse()
{
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    const double b = sigma / (scale * scale);
    const double tiny = std::ldexp(1.0, -120);
    for (int y = y0; y < y1; ++y) {
        const float* xx = productXX.processingPixel(x0, y);
        const float* yy = productYY.processingPixel(x0, y);
        float* out = output->processingPixel(x0, y);
        for (int i = 0; i < x1 - x0; ++i) {
            const double A = xx[i] * b, B = yy[i] * b, C = out[i] * b;
            out[i] = static_cast<float>(1000.0 * (A * B - C * C) / ((A + tiny) + B));
        }
    }
}

void HarrisCornerMapProc::onFinish()
{
    if (mode != 1)
        return;
    productXX.releaseData();
    productYY.releaseData();
}

// ---- Laplacian ----

void LaplacianOfGaussianProc::onSetup()
{
    Processor::Functor1<float, PixelFunctor::Blank> blank;
    blank.processTextures(output);
}

void LaplacianOfGaussianProc::processRows()
{
    static const float w[5][5] = {
        {2, 4, 4, 4, 2}, {4, 3, -8, 3, 4}, {4, -8, -36, -8, 4}, {4, 3, -8, 3, 4}, {2, 4, 4, 4, 2}};
    int x0, y0, x1, y1;
    getThreadBox(x0, y0, x1, y1);
    int wx0, wx1, wy0, wy1;
    getBounds(wx0, wx1, wy0, wy1);
    const double factor = sigma * sigma / (scale * scale);
    for (int y = std::max(y0, wy0 + 2); y < std::min(y1, wy1 - 2); ++y) {
        float* out = output->processingPixel(0, y);
        for (int x = wx0 + 2; x < wx1 - 2; ++x) {
            float s = 0.0f;
            for (int dx = -2; dx <= 2; ++dx)
                for (int dy = -2; dy <= 2; ++dy)
                    s += w[dy + 2][dx + 2] * *input->processingPixel(x + dx, y + dy);
            out[x] = static_cast<float>(static_cast<double>(s * s) * factor);
        }
    }
}

void LaplacianOfGaussianProc::onFinish()
{
    if (getNumThreads() == 1) {
        MultiViewUtilities::gaussianBlurOnThisThread(*output, *output, 2.0);
        return;
    }
    MultiViewUtilitiesImpl::GaussianBlur blur;
    MultiViewUtilities::makeGaussianKernel(blur.kernelTaps, 2.0f);
    blur.processTextures(output, output);
}

// ---- response maps ----

void HarrisResponseMaps::releaseResponseMaps()
{
    cornerMaps.reset();
    logMaps.reset();
}

void HarrisResponseMaps::computeResponseMaps()
{
    releaseResponseMaps();
    HarrisScaleSpace& ss = *scaleSpace;
    if (ss.preparedCornerMaps && ss.preparedLogMaps) {
        cornerMaps = std::move(ss.preparedCornerMaps);
        logMaps = std::move(ss.preparedLogMaps);
        if (qnPollInterrupt(interruptHook))
            releaseResponseMaps();
        return;
    }
    const int n = ss.levelCount();
    logMaps.reset(new QnTexture<float>[static_cast<std::size_t>(n)]);
    cornerMaps.reset(new QnTexture<float>[static_cast<std::size_t>(n)]);
    // Both maps take each level's geometry before its edges are clamped for the Laplacian.
    for (int i = 0; i < n; ++i) {
        QnTexture<float>& level = ss.levels[i];
        for (QnTexture<float>* map : {&cornerMaps[i], &logMaps[i]}) {
            if (map == &cornerMaps[i] && i == n - 1)
                continue;
            takeGeometry(*map, level);
            map->allocate();
            map->borderValue = level.borderValue;
        }
        level.setEdgeModes(1, 1);
    }
    // Task 2i is level i's corner map, 2i + 1 its Laplacian: the largest levels go first.
    const bool stopped = forEachWorkerTask(2 * n, interruptHook, [&](int task) {
        const int i = task / 2;
        if (task % 2 == 0) {
            if (i < n - 1 && cornerMaps[i].pixels)
                makeCornerMap(ss, i, cornerMaps[i]);
        } else if (logMaps[i].pixels) {
            makeLogMap(ss, i, ss.levels[i], logMaps[i]);
        }
    });
    if (stopped)
        releaseResponseMaps();
}

} // namespace MultiView
} // namespace Quennel
