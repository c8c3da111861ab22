/*
 * Finds one keypoint, a blob or a corner, in a float image and reports its sub-pixel position if
 * it falls inside a given box. The public entry turns the pixels to grey, sizes or clears the
 * buffers held as members, then runs the subclass's detect step followed by its locate step.
 * Detection tests a ring of samples round each cell and writes responses into full-resolution
 * maps. Location picks the strongest response after weighting towards the image centre, then
 * refines it from the surrounding pixels. The maps and the grey image are shared by these steps
 * and rewritten on each accepted call, so one finder object cannot serve two calls at once.
 */
#include <Tracker/KeypointFinder.h>

#include <algorithm>
#include <cmath>
#include <deque>

namespace Quennel {
namespace Research {

namespace {

struct Offset {
    int dx, dy;
};

// Read in this order; a cell is a candidate when 33 of them lie on one side.
constexpr Offset kBlobRing[40] = {{-5, -2}, {-5, -1}, {-5, 0}, {-5, 1},  {-5, 2}, {-4, -4}, {-4, -3}, {-4, -2},
                                  {-4, 2},  {-4, 3},  {-4, 4}, {-3, -4}, {-3, 4}, {-2, -5}, {-2, -4}, {-2, 4},
                                  {-2, 5},  {-1, -5}, {-1, 5}, {0, -5},  {0, 5},  {1, -5},  {1, 5},   {2, -5},
                                  {2, -4},  {2, 4},   {2, 5},  {3, -4},  {3, 4},  {4, -4},  {4, -3},  {4, -2},
                                  {4, 2},   {4, 3},   {4, 4},  {5, -2},  {5, -1}, {5, 0},   {5, 1},   {5, 2}};
// Leaves room for 7 misses out of 40; the eighth miss on a side rules that side out.
constexpr int kBlobRingNeeded = 33;
// An absolute difference in grey value, like the corner contrast below, so rescaling the input
// pixels changes what is detected.
constexpr float kBlobContrast = 0.075f;

// Circular order: the arc test follows runs round the ring.
constexpr Offset kCornerRing[28] = {{-5, -2}, {-5, -1}, {-5, 0}, {-5, 1},  {-5, 2},  {-4, 3},  {-3, 4},
                                    {-2, 5},  {-1, 5},  {0, 5},  {1, 5},   {2, 5},   {3, 4},   {4, 3},
                                    {5, 2},   {5, 1},   {5, 0},  {5, -1},  {5, -2},  {4, -3},  {3, -4},
                                    {2, -5},  {1, -5},  {0, -5}, {-1, -5}, {-2, -5}, {-3, -4}, {-4, -3}};
constexpr float kCornerContrast = 0.05f;

constexpr int kBlobSide = 13;
constexpr int kBlobCells = kBlobSide * kBlobSide;

// Per template row (dy = -6 first): the first and last column set, or -1.
struct RowSpan {
    int first, last;
};
// A 13 by 13 template in compact form: cells inside the row spans weigh `on`, the others `off`.
// The two weights depend on how many cells are set, so changing a span means working them out
// again. For the round shape 45 cells are on and 124 off: 45 * 0.127691 and 124 * 0.04634 are both
// about 5.746, so the sum is zero, and the squares add up to about 1.
struct BlobShape {
    RowSpan rows[kBlobSide];
    float on, off; // zero-mean, unit-energy weights, rounded as stored
};
// No column equals -1, so the span test in the template constructor fails for the whole row and
// each cell gets the `off` weight.
constexpr RowSpan kNone = {-1, -1};
constexpr BlobShape kBlobShapes[5] = {
    // round
    {{kNone, kNone, kNone, {4, 8}, {3, 9}, {3, 9}, {3, 9}, {3, 9}, {3, 9}, {4, 8}, kNone, kNone, kNone},
     0.127691f,
     -0.04634f},
    // diagonal ellipse
    {{kNone, kNone, kNone, {3, 6}, {3, 7}, {3, 8}, {3, 9}, {4, 9}, {5, 9}, {6, 9}, kNone, kNone, kNone},
     0.145292f,
     -0.040726f},
    // the other diagonal
    {{kNone, kNone, kNone, {6, 9}, {5, 9}, {4, 9}, {3, 9}, {3, 8}, {3, 7}, {3, 6}, kNone, kNone, kNone},
     0.145292f,
     -0.040726f},
    // upright ellipse
    {{kNone, kNone, {5, 7}, {5, 7}, {4, 8}, {4, 8}, {4, 8}, {4, 8}, {4, 8}, {5, 7}, {5, 7}, kNone, kNone},
     0.145292f,
     -0.040726f},
    // lying ellipse
    {{kNone, kNone, kNone, kNone, {4, 8}, {2, 10}, {2, 10}, {2, 10}, {4, 8}, kNone, kNone, kNone, kNone},
     0.145292f,
     -0.040726f},
};

// The shapes expanded to one weight per cell, row by row, in the same layout as the patch in blob
// detection, so a correlation is a plain dot product over one index.
struct BlobTemplates {
    float weights[5][kBlobCells];
    BlobTemplates()
    {
        for (int t = 0; t < 5; ++t)
            for (int row = 0; row < kBlobSide; ++row)
                for (int col = 0; col < kBlobSide; ++col) {
                    const RowSpan s = kBlobShapes[t].rows[row];
                    const bool on = col >= s.first && col <= s.last;
                    weights[t][row * kBlobSide + col] = on ? kBlobShapes[t].on : kBlobShapes[t].off;
                }
    }
};

const BlobTemplates& blobTemplates()
{
    // Built on the first call and shared by all finders afterwards; the language makes this
    // initialisation happen once even with several threads.
    static const BlobTemplates templates;
    return templates;
}

// Whether 20 neighbouring samples of the 28-sample ring, crossing its start
// or not, are all set: the ring twice over, then runs of 2, 4, 8, 16 and 20.
bool hasRunOfTwenty(std::uint64_t ring)
{
    // Doubling the ring makes a run across the start contiguous: samples 20 to 27 followed by 0 to
    // 11 become bits 20 to 39. Only the low 28 bits of the argument may be set.
    std::uint64_t x = ring | ring << 28;
    x &= x >> 1;
    x &= x >> 2;
    x &= x >> 4;
    x &= x >> 8;
    // Bit k now stands for a run of 16 from k. Joining it with the one from k + 4 covers k to k +
    // 19, which is exactly 20.
    x &= x >> 4;
    return x != 0;
}

// The edges belong to the box: a point lying on one is not outside.
bool outsideBox(const float point[2], float x0, float y0, float x1, float y1)
{
    return point[0] < x0 || point[0] > x1 || point[1] < y0 || point[1] > y1;
}

} // namespace

KeypointFinder::KeypointFinder(std::uint64_t windowSize_, std::uint64_t radius_, std::uint64_t maximumLevels_)
    : windowSize(windowSize_), radius(radius_), maximumLevels(maximumLevels_)
{}

KeypointFinder::~KeypointFinder() = default;

// Returns false without touching `point` when the input is unusable or nothing is detected. A
// false result can also come from the final box test, after `point` has been written, so callers
// should rely on the return value. Pixels are interleaved, row by row, and the result is in pixel
// coordinates of the input.
bool KeypointFinder::find(float point[2], const float* pixels, std::uint64_t h, std::uint64_t w, std::uint64_t channels,
                          float x0, float y0, float x1, float y1)
{
    // Gives a minimum side of 26 for blobs and 22 for corners, which leaves the detection loops
    // room for their borders.
    const std::uint64_t least = 2 * windowSize;
    if (!pixels || channels == 0 || w < least || h < least)
        return false;

    const auto log2Floor = [](std::uint64_t v) {
        return static_cast<std::uint64_t>(std::log(static_cast<double>(v)) / std::log(2.0));
    };
    // Levels are dropped until the coarsest one still measures `least` on both sides. For blobs in
    // a 60 by 60 image, three levels would end at 60 >> 2 = 15, below 26, so two remain, the
    // second being 30 cells wide.
    std::uint64_t n = std::min({log2Floor(w), log2Floor(h), maximumLevels});
    while (n > 1 && ((w >> (n - 1)) < least || (h >> (n - 1)) < least))
        --n;
    n = std::max<std::uint64_t>(n, 1);

    const std::uint64_t count = w * h;
    if (w != width || h != height || n != levels) {
        width = w;
        height = h;
        levels = n;
        greyImage.assign(count, 0.f);
        responseMap.assign(count, 0.f);
        levelResponseMaps.assign(count * levels, 0.f);
        bestLevelMap.assign(count, 0);
    } else {
        // Old responses must go, since a new one is kept only if it beats what the map holds. The
        // grey image needs no clearing because the loop below overwrites all of it.
        std::fill(responseMap.begin(), responseMap.end(), 0.f);
        std::fill(levelResponseMaps.begin(), levelResponseMaps.end(), 0.f);
        std::fill(bestLevelMap.begin(), bestLevelMap.end(), 0);
    }

    for (std::uint64_t i = 0; i < count; ++i) {
        const float* p = pixels + i * channels;
        // The usual luma weights for red, green and blue, so three channels are taken in that
        // order. With any other channel count only the first channel is used.
        greyImage[i] = channels == 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0];
    }

    if (!detect())
        return false;
    return locate(point, x0, y0, x1, y1);
}

// Averages 2 by 2 cells of the level below, in place: each mean goes into the top-left pixel of
// its block. At level 2, cell (1, 1) reads rows and columns 4 and 6 and writes to (4, 4). Levels
// must therefore be built in ascending order, and a level can no longer be read in full once the
// next has been built.
void KeypointFinder::reduceLevel(std::uint64_t level)
{
    const std::uint64_t rows = height >> level, cols = width >> level;
    const std::uint64_t half = std::uint64_t(1) << (level - 1);
    for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t j = 0; j < cols; ++j) {
            const std::uint64_t y = i << level, x = j << level;
            const float sum = greyImage[y * width + x] + greyImage[y * width + x + half] +
                              greyImage[(y + half) * width + x] + greyImage[(y + half) * width + x + half];
            greyImage[y * width + x] = 0.25f * sum;
        }
}

// Spreads one cell's response over the 2^level by 2^level pixels it covers, so that all levels
// share pixel coordinates. The level map takes the value of the latest call. The combined map
// changes only for a strictly larger value, so ties keep the earlier level and zero or negative
// responses never enter it.
void KeypointFinder::recordResponse(std::uint64_t level, std::uint64_t i, std::uint64_t j, float r)
{
    const std::uint64_t c = std::uint64_t(1) << level;
    float* levelMap = levelResponseMaps.data() + level * width * height;
    for (std::uint64_t y = i * c; y < i * c + c; ++y)
        for (std::uint64_t x = j * c; x < j * c + c; ++x) {
            const std::uint64_t k = y * width + x;
            levelMap[k] = r;
            if (r > responseMap[k]) {
                responseMap[k] = r;
                bestLevelMap[k] = static_cast<std::int64_t>(level);
            }
        }
}

// Weights the combined map with a Gaussian centred on the image, its variance being the squared
// side over `divisor`, and returns the index of the best pixel. Ties go to the first in row order.
// If nothing responded, the result is index 0 with a score of 0, so the index alone does not prove
// a find.
std::uint64_t KeypointFinder::preferCentre(float divisor, float& score) const
{
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float vx = W * W / divisor, vy = H * H / divisor;
    // Does not affect which pixel wins, but scales the score by image area: for 100 by 100 pixels
    // and a divisor of 3 it is about 4.8e-5. Thresholds on the score depend on it.
    const float norm = 1.f / (2.f * 3.14159265358979f * std::sqrt(vx * vy));
    std::uint64_t best = 0;
    score = -1.f;
    for (std::uint64_t y = 0; y < height; ++y) {
        const float ey = (static_cast<float>(y) - H / 2) * (static_cast<float>(y) - H / 2) / vy;
        for (std::uint64_t x = 0; x < width; ++x) {
            const float ex = (static_cast<float>(x) - W / 2) * (static_cast<float>(x) - W / 2) / vx;
            // Most pixels never responded: no weight to work out.
            const float r = responseMap[y * width + x];
            const float s = r > 0.f ? r * (std::exp(-0.5f * (ex + ey)) * norm) : 0.f;
            if (s > score) {
                score = s;
                best = y * width + x;
            }
        }
    }
    return best;
}

// The window of 13 and radius of 6 must agree with kBlobSide and the -6 to 6 loops in detect,
// which are written out as constants.
BlobKeypointFinder::BlobKeypointFinder() : KeypointFinder(13, 6, 3) {}

// Scans each pyramid level for cells whose ring is mostly brighter or mostly darker, then scores
// the patch round each candidate against the five shapes. Returns whether there was any candidate.
bool BlobKeypointFinder::detect()
{
    const BlobTemplates& templates = blobTemplates();
    const std::uint64_t border = radius + 1;
    bool any = false;
    float patch[kBlobCells];
    for (std::uint64_t level = 0; level < levels; ++level) {
        // Reducing overwrites pixels of the previous level, so it has to wait until that level has
        // been scanned.
        if (level > 0)
            reduceLevel(level);
        const std::uint64_t rows = height >> level, cols = width >> level;
        // Written as a sum because the sizes are unsigned and a subtraction could wrap. The border
        // of 7 keeps the patch, which reaches 6 cells, inside the level.
        for (std::uint64_t a = border; a + border + 1 <= rows; ++a)
            for (std::uint64_t b = border; b + border + 1 <= cols; ++b) {
                const float v = cell(level, a, b);
                int brighter = 0, darker = 0, read = 0;
                float ringSum = 0.f;
                for (const Offset& o : kBlobRing) {
                    const float s = cell(level, a + o.dy, b + o.dx);
                    ringSum += s;
                    brighter += s > v + kBlobContrast;
                    darker += s < v - kBlobContrast;
                    const int left = 40 - ++read;
                    // Stops once neither side can still reach 33. The partial ring sum this leaves
                    // is never used, because such a cell is skipped just below.
                    if (brighter + left < kBlobRingNeeded && darker + left < kBlobRingNeeded)
                        break;
                }
                if (brighter < kBlobRingNeeded && darker < kBlobRingNeeded)
                    continue;
                any = true;

                // A ring brighter than the centre marks a dark blob.
                const bool darkBlob = brighter >= kBlobRingNeeded;
                const float mu = ringSum / 40.f;
                float mean = 0.f;
                for (int dy = -6; dy <= 6; ++dy)
                    for (int dx = -6; dx <= 6; ++dx) {
                        const float s = cell(level, a + dy, b + dx);
                        // Set cells are those on the blob's side of the ring mean, so dark and
                        // bright blobs both match the same templates.
                        const float on = darkBlob ? (s < mu ? 1.f : 0.f) : (s >= mu ? 1.f : 0.f);
                        patch[(dy + 6) * kBlobSide + dx + 6] = on;
                        mean += on;
                    }
                mean /= kBlobCells;
                float energy = 0.f;
                for (float& p : patch) {
                    p -= mean;
                    energy += p * p;
                }
                const float norm = std::sqrt(energy);
                for (int t = 0; t < 5; ++t) {
                    float dot = 0.f;
                    for (int k = 0; k < kBlobCells; ++k)
                        dot += patch[k] * templates.weights[t][k];
                    // A patch all on one side (a bright dot on a flat ground)
                    // has no shape to compare: no correlation, not NaN.
                    const float rho = norm > 0.f ? dot / norm : 0.f;
                    // Maps the correlation from -1..1 to 0..1; a patch without shape therefore
                    // records 0.5 rather than nothing.
                    recordResponse(level, a, b, (rho + 1.f) / 2.f);
                }
            }
    }
    return any;
}

// Takes the winning pixel's level, opens a window round its cell in that level's map and returns
// the response-weighted centroid of the connected region at the window's middle.
bool BlobKeypointFinder::locate(float point[2], float x0, float y0, float x1, float y1)
{
    float score;
    const std::uint64_t best = preferCentre(3.f, score);
    const std::int64_t W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
    const std::int64_t bx = static_cast<std::int64_t>(best % width), by = static_cast<std::int64_t>(best / width);
    const std::int64_t level = bestLevelMap[best];
    const std::int64_t c = std::int64_t(1) << level;
    // Snaps to the middle of the level's cell, since all pixels of a cell carry the same response.
    // At level 1, bx = 41 gives 2 * 20 + 1 = 41, and bx = 40 gives 41 too.
    const std::int64_t cx = c * (bx / c) + c / 2, cy = c * (by / c) + c / 2;
    // Half the window, growing with the level: 6 (6.5 cut down), 13 and 26 pixels for levels 0, 1
    // and 2.
    const std::int64_t hs = static_cast<std::int64_t>(13.0 * std::pow(2.0, static_cast<double>(level - 1)));

    const std::int64_t rx0 = std::max<std::int64_t>(0, cx - hs), rx1 = std::min(W, cx + hs + 1) - 1;
    const std::int64_t ry0 = std::max<std::int64_t>(0, cy - hs), ry1 = std::min(H, cy + hs + 1) - 1;
    const std::int64_t rw = rx1 - rx0 + 1, rh = ry1 - ry0 + 1;
    if (rw <= 0 || rh <= 0)
        return false;
    const float* levelMap = levelResponseMaps.data() + level * width * height;
    const auto value = [&](std::int64_t x, std::int64_t y) { return levelMap[y * W + x]; };

    // The mask: every responding pixel and its eight neighbours.
    std::vector<int> label(static_cast<std::size_t>(rw * rh), 0);
    std::vector<char> mask(label.size(), 0);
    for (std::int64_t y = 0; y < rh; ++y)
        for (std::int64_t x = 0; x < rw; ++x)
            if (value(rx0 + x, ry0 + y) > 0.f)
                for (std::int64_t j = std::max<std::int64_t>(0, y - 1); j <= std::min(rh - 1, y + 1); ++j)
                    for (std::int64_t i = std::max<std::int64_t>(0, x - 1); i <= std::min(rw - 1, x + 1); ++i)
                        mask[j * rw + i] = 1;

    // 8-connected components in row order, breadth first.
    constexpr Offset kNeighbours[8] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    int next = 0;
    std::deque<std::int64_t> queue;
    for (std::int64_t k = 0; k < rw * rh; ++k) {
        if (!mask[k] || label[k])
            continue;
        label[k] = ++next;
        queue.push_back(k);
        while (!queue.empty()) {
            const std::int64_t q = queue.front();
            queue.pop_front();
            const std::int64_t qx = q % rw, qy = q / rw;
            for (const Offset& o : kNeighbours) {
                const std::int64_t nx = qx + o.dx, ny = qy + o.dy;
                if (nx < 0 || ny < 0 || nx >= rw || ny >= rh)
                    continue;
                const std::int64_t n = ny * rw + nx;
                if (mask[n] && !label[n]) {
                    // Labelled when queued, not when taken out, so no pixel enters the queue
                    // twice.
                    label[n] = next;
                    queue.push_back(n);
                }
            }
        }
    }

    // Label 0 means the middle lies outside the mask. The sums then cover only pixels without a
    // positive response, so the weight test below rejects the result.
    const int marker = label[(rh / 2) * rw + rw / 2];
    double S = 0, X = 0, Y = 0;
    for (std::int64_t y = 0; y < rh; ++y)
        for (std::int64_t x = 0; x < rw; ++x)
            if (label[y * rw + x] == marker) {
                const double wgt = value(rx0 + x, ry0 + y);
                S += wgt;
                X += wgt * static_cast<double>(rx0 + x);
                Y += wgt * static_cast<double>(ry0 + y);
            }
    // Without any weight there is no position to report.
    if (S <= 0)
        return false;
    point[0] = static_cast<float>(X / S);
    point[1] = static_cast<float>(Y / S);
    return S > 0.0001 && !outsideBox(point, x0, y0, x1, y1);
}

// A single level, so the grey image is never reduced and locate can still read it at full
// resolution.
CornerKeypointFinder::CornerKeypointFinder() : KeypointFinder(11, 5, 1) {}

// Applies the ring test at full resolution and records a Harris response for each candidate.
// Returns true for any candidate, even one whose response is negative; locate sorts those out by
// score.
bool CornerKeypointFinder::detect()
{
    const std::ptrdiff_t W = static_cast<std::ptrdiff_t>(width);
    std::ptrdiff_t ring[28];
    for (int k = 0; k < 28; ++k)
        ring[k] = kCornerRing[k].dy * W + kCornerRing[k].dx;
    // Forward-difference weights by |u| + |v|: centre, edge, corner.
    constexpr float kWeight[3] = {0.04023f, 0.0355f, 0.03133f};
    bool any = false;
    // The margin of 6 covers the ring's reach of 5 and the gradient's reach of 2, so the raw
    // pointer offsets stay inside the image.
    for (std::uint64_t y = 6; y + 7 <= height; ++y)
        for (std::uint64_t x = 6; x + 7 <= width; ++x) {
            const float* centre = greyImage.data() + y * width + x;
            const float bright = *centre + kCornerContrast, dark = *centre - kCornerContrast;
            // A run of 20 of the 28 covers at least two of every seventh
            // sample: without two of them on one side there is none.
            int brighterCompass = 0, darkerCompass = 0;
            // These four samples lie a quarter turn apart, which makes this a cheap rejection
            // before all 28 are read.
            for (int k = 0; k < 28; k += 7) {
                brighterCompass += centre[ring[k]] > bright;
                darkerCompass += centre[ring[k]] < dark;
            }
            if (brighterCompass < 2 && darkerCompass < 2)
                continue;
            std::uint64_t brighter = 0, darker = 0;
            for (int k = 0; k < 28; ++k) {
                brighter |= std::uint64_t(centre[ring[k]] > bright) << k;
                darker |= std::uint64_t(centre[ring[k]] < dark) << k;
            }
            const bool candidate = hasRunOfTwenty(brighter) || hasRunOfTwenty(darker);
            if (!candidate)
                continue;
            any = true;
            float A = 0, B = 0, D = 0;
            for (int dv = -1; dv <= 1; ++dv)
                for (int du = -1; du <= 1; ++du) {
                    const float* q = centre + dv * W + du;
                    const float gx = q[1] - q[0], gy = q[W] - q[0];
                    const float wgt = kWeight[std::abs(du) + std::abs(dv)];
                    A += wgt * gx * gx;
                    B += wgt * gy * gy;
                    D += wgt * gx * gy;
                }
            // Determinant minus harrisK times the squared trace: large when the gradient varies in
            // two directions, negative along a straight edge.
            const float R = A * B - D * D - harrisK * (A + B) * (A + B);
            recordResponse(0, y, x, R);
        }
    return any;
}

// Refines the best pixel by least squares. Each strong gradient defines a line through its pixel,
// at right angles to the gradient, and the corner is the point closest to all of these lines,
// weighted by gradient strength.
bool CornerKeypointFinder::locate(float point[2], float x0, float y0, float x1, float y1)
{
    float score;
    const std::uint64_t best = preferCentre(centreWeightDivisor, score);
    if (!(score > 1e-8f))
        return false;
    const std::int64_t W = static_cast<std::int64_t>(width), H = static_cast<std::int64_t>(height);
    const std::int64_t cx = static_cast<std::int64_t>(best % width), cy = static_cast<std::int64_t>(best / width);
    const std::int64_t r = static_cast<std::int64_t>(radius);
    // Central differences need a neighbour on each side.
    const std::int64_t wx0 = std::max<std::int64_t>(1, cx - r), wx1 = std::min(W - 1, cx + r + 1) - 1;
    const std::int64_t wy0 = std::max<std::int64_t>(1, cy - r), wy1 = std::min(H - 1, cy + r + 1) - 1;
    const auto p = [&](std::int64_t x, std::int64_t y) { return greyImage[y * W + x]; };
    double Sxx = 0, Syy = 0, Sxy = 0, Sxc = 0, Syc = 0;
    for (std::int64_t v = wy0; v <= wy1; ++v)
        for (std::int64_t u = wx0; u <= wx1; ++u) {
            const double gx = p(u + 1, v) - p(u - 1, v), gy = p(u, v + 1) - p(u, v - 1);
            // Both components must be strong, so pixels on purely horizontal or vertical edges
            // contribute nothing.
            if (std::fabs(gx) <= 0.1 || std::fabs(gy) <= 0.1)
                continue;
            // The line is gx * x + gy * y = c. Gradient (0.5, 0.5) at (10, 5) gives c = 7.5 and
            // (0.5, -0.5) at (12, 5) gives 3.5; solving both below yields (11, 4).
            const double c = gx * static_cast<double>(u) + gy * static_cast<double>(v);
            Sxx += gx * gx;
            Syy += gy * gy;
            Sxy += gx * gy;
            Sxc += gx * c;
            Syc += gy * c;
        }
    const double det = Sxx * Syy - Sxy * Sxy;
    double X = static_cast<double>(cx), Y = static_cast<double>(cy);
    // The determinant is near zero when no pixel passed or all gradients are parallel. The lines
    // then fix no single point and the whole-pixel position stands.
    if (std::fabs(det) >= 1e-5) {
        const double rx = (Syy * Sxc - Sxy * Syc) / det, ry = (Sxx * Syc - Sxy * Sxc) / det;
        const double reach = static_cast<double>(windowSize) / 2.0;
        // A solution more than 5.5 pixels from the detected corner is dropped in favour of the
        // whole-pixel position, which is still reported.
        if ((rx - X) * (rx - X) + (ry - Y) * (ry - Y) <= reach * reach) {
            X = rx;
            Y = ry;
        }
    }
    point[0] = static_cast<float>(X);
    point[1] = static_cast<float>(Y);
    return !outsideBox(point, x0, y0, x1, y1);
}

} // namespace Research
} // namespace Quennel
