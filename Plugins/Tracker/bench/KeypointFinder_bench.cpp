// The marker finders on 200 x 200 zoom images cut from the footage (a
// generated texture when it is missing), each with a drawn dark dot or a
// drawn corner marker at a known sub-pixel position near the middle, beside
// OpenCV on the same images: SimpleBlobDetector (dark blobs) against the
// blob finder, cornerHarris with cornerSubPix at the strongest response
// against the corner finder. Both sides start from the zoom window's 8-bit
// RGB pixels (ours as floats over 255, as the zoom window hands them on) and
// accept a marker inside the same pattern box; OpenCV runs on one thread,
// as the finders do, and picks its point as they do: the one nearest the
// middle, or the response weighted towards it. After the times, how many
// markers each side hit (within two pixels), their mean error, and ratios.

#include <TestSupport/RatioReport.h>

#include <Tracker/KeypointFinder.h>

#include <OpenImageIO/imageio.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Quennel::Research::BlobKeypointFinder;
using Quennel::Research::CornerKeypointFinder;

constexpr int kSide = 200;
constexpr float kBoxLow = 60, kBoxHigh = 140; // the pattern box
const char* const kFootage[] = {"courtyard", "city", "forest", "interior", "night", "studio", "sunrise", "sunset"};

struct Zoom {
    std::vector<unsigned char> rgb; // kSide x kSide x 3
    std::vector<float> floats;      // rgb / 255
    float truthX, truthY;
};

// Linear footage values shown through a 2.2 gamma, as 8 bits.
unsigned char toByte(float v)
{
    return static_cast<unsigned char>(std::lround(255.f * std::pow(std::clamp(v, 0.f, 1.f), 1.f / 2.2f)));
}

// Patches of the footage at a few places (two per picture).
std::vector<std::vector<unsigned char>> loadPatches()
{
    std::vector<std::vector<unsigned char>> patches;
    for (const char* name : kFootage) {
        const std::string file = std::string(TESSIM_SOURCE_DIR) + "/.cache/footage/" + name + ".exr";
        auto in = OIIO::ImageInput::open(file);
        if (!in)
            continue;
        const OIIO::ImageSpec spec = in->spec();
        std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
        if (spec.width < 2 * kSide || spec.height < kSide ||
            !in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
            continue;
        for (int k = 0; k < 2; ++k) {
            const int x0 = (spec.width / 2 - kSide) * k + spec.width / 8, y0 = (spec.height - kSide) / 2;
            std::vector<unsigned char> patch(kSide * kSide * 3);
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    for (int c = 0; c < 3; ++c)
                        patch[(y * kSide + x) * 3 + c] =
                            toByte(pixels[(static_cast<std::size_t>(y0 + y) * spec.width + x0 + x) * spec.nchannels +
                                          std::min(c, spec.nchannels - 1)]);
            patches.push_back(std::move(patch));
        }
    }
    if (!patches.empty()) {
        std::printf("zoom images: %zu cut from .cache/footage\n", patches.size());
        return patches;
    }
    for (int k = 0; k < 16; ++k) {
        std::vector<unsigned char> patch(kSide * kSide * 3);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                for (int c = 0; c < 3; ++c)
                    patch[(y * kSide + x) * 3 + c] =
                        toByte(0.5f + 0.3f * std::sin(0.09f * x + k + c) * std::cos(0.07f * y - k));
        patches.push_back(std::move(patch));
    }
    std::printf("zoom images: %zu generated textures (no footage in .cache/footage)\n", patches.size());
    return patches;
}

// Paint of one value over a share of the picture.
struct Ink {
    float value, alpha;
};

// Paints over each pixel the mean of `paint` over its 8 x 8 samples.
template <class Paint> void draw(Zoom& z, const Paint& paint)
{
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c) {
                unsigned char& v = z.rgb[(y * kSide + x) * 3 + c];
                float sum = 0;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) {
                        const Ink ink = paint(x - 0.4375f + 0.125f * i, y - 0.4375f + 0.125f * j);
                        sum += ink.alpha * ink.value + (1 - ink.alpha) * v;
                    }
                v = static_cast<unsigned char>(std::lround(sum / 64));
            }
    z.floats.resize(z.rgb.size());
    for (std::size_t i = 0; i < z.rgb.size(); ++i)
        z.floats[i] = z.rgb[i] / 255.f;
}

// Truth positions within six pixels of the middle, sub-pixel.
float jitter(int k, int axis) { return 6.f * std::sin(12.9898f * k + 78.233f * axis); }

struct Sets {
    std::vector<Zoom> dots, corners;
    Sets()
    {
        const auto patches = loadPatches();
        for (std::size_t k = 0; k < patches.size(); ++k) {
            Zoom dot{patches[k], {}, 100 + jitter(int(k), 0), 100 + jitter(int(k), 1)};
            draw(dot, [&](float x, float y) {
                const float d2 = (x - dot.truthX) * (x - dot.truthX) + (y - dot.truthY) * (y - dot.truthY);
                return Ink{12.f, d2 <= 16.f ? 1.f : 0.f};
            });
            dots.push_back(std::move(dot));

            // A corner painted with a soft brush: a white patch turned by up
            // to 40 degrees, black in one quarter, whose corner is the
            // patch's middle; the patch fades into the picture from 24 to 40
            // pixels out, so the corner is its only one.
            Zoom corner{patches[k], {}, 100 + jitter(int(k), 2), 100 + jitter(int(k), 3)};
            const float turn = 0.7f * std::sin(3.7f * k), c = std::cos(turn), s = std::sin(turn);
            draw(corner, [&](float x, float y) {
                const float u = c * (x - corner.truthX) + s * (y - corner.truthY);
                const float v = -s * (x - corner.truthX) + c * (y - corner.truthY);
                const float fade = std::clamp((40.f - std::max(std::fabs(u), std::fabs(v))) / 16.f, 0.f, 1.f);
                return Ink{u >= 0 && v >= 0 ? 12.f : 245.f, fade};
            });
            corners.push_back(std::move(corner));
        }
        cv::setNumThreads(1);
    }
};

Sets& sets()
{
    static Sets s;
    return s;
}

bool inBox(float x, float y) { return x >= kBoxLow && x <= kBoxHigh && y >= kBoxLow && y <= kBoxHigh; }

bool ourBlob(BlobKeypointFinder& finder, const Zoom& z, float point[2])
{
    return finder.find(point, z.floats.data(), kSide, kSide, 3, kBoxLow, kBoxLow, kBoxHigh, kBoxHigh);
}

bool ourCorner(CornerKeypointFinder& finder, const Zoom& z, float point[2])
{
    // As the zoom window sets them before every corner search.
    finder.harrisK = 0.04f;
    finder.centreWeightDivisor = 3.0f;
    return finder.find(point, z.floats.data(), kSide, kSide, 3, kBoxLow, kBoxLow, kBoxHigh, kBoxHigh);
}

cv::Ptr<cv::SimpleBlobDetector> openCVBlobDetector()
{
    cv::SimpleBlobDetector::Params params;
    params.filterByColor = true;
    params.blobColor = 0;
    params.minArea = 12;
    params.maxArea = 400;
    params.filterByInertia = false;
    params.filterByConvexity = false;
    params.filterByCircularity = false;
    return cv::SimpleBlobDetector::create(params);
}

// The keypoint nearest the middle, refused outside the box.
bool openCVBlob(cv::SimpleBlobDetector& detector, const Zoom& z, float point[2])
{
    cv::Mat rgb(kSide, kSide, CV_8UC3, const_cast<unsigned char*>(z.rgb.data())), grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    std::vector<cv::KeyPoint> points;
    detector.detect(grey, points);
    float best = -1;
    for (const cv::KeyPoint& p : points) {
        const float d = std::hypot(p.pt.x - kSide / 2.f, p.pt.y - kSide / 2.f);
        if (best < 0 || d < best) {
            best = d;
            point[0] = p.pt.x;
            point[1] = p.pt.y;
        }
    }
    return best >= 0 && inBox(point[0], point[1]);
}

// Harris responses weighted towards the middle as the corner finder weighs
// its own (variances W^2 / 3 and H^2 / 3), the best refined by cornerSubPix.
bool openCVCorner(const Zoom& z, float point[2])
{
    cv::Mat rgb(kSide, kSide, CV_8UC3, const_cast<unsigned char*>(z.rgb.data())), grey, floats, response;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    grey.convertTo(floats, CV_32F, 1.0 / 255);
    cv::cornerHarris(floats, response, 3, 3, 0.04);
    const float variance = kSide * kSide / 3.f;
    float best = 0;
    cv::Point2f at;
    for (int y = 0; y < kSide; ++y) {
        const float* row = response.ptr<float>(y);
        for (int x = 0; x < kSide; ++x) {
            if (row[x] <= 0)
                continue;
            const float dx = x - kSide / 2.f, dy = y - kSide / 2.f;
            const float score = row[x] * std::exp(-0.5f * (dx * dx + dy * dy) / variance);
            if (score > best) {
                best = score;
                at = cv::Point2f(float(x), float(y));
            }
        }
    }
    if (best <= 0)
        return false;
    std::vector<cv::Point2f> corners = {at};
    cv::cornerSubPix(floats, corners, cv::Size(5, 5), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
    point[0] = corners[0].x;
    point[1] = corners[0].y;
    return inBox(point[0], point[1]);
}

template <class Find> void runOver(benchmark::State& state, const std::vector<Zoom>& set, const Find& find)
{
    float point[2];
    for (auto _ : state)
        for (const Zoom& z : set)
            benchmark::DoNotOptimize(find(z, point));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(set.size()));
}

void BM_BlobFinder(benchmark::State& state)
{
    BlobKeypointFinder finder;
    runOver(state, sets().dots, [&](const Zoom& z, float* p) { return ourBlob(finder, z, p); });
}

void BM_OpenCVSimpleBlobDetector(benchmark::State& state)
{
    auto detector = openCVBlobDetector();
    runOver(state, sets().dots, [&](const Zoom& z, float* p) { return openCVBlob(*detector, z, p); });
}

void BM_CornerFinder(benchmark::State& state)
{
    CornerKeypointFinder finder;
    runOver(state, sets().corners, [&](const Zoom& z, float* p) { return ourCorner(finder, z, p); });
}

void BM_OpenCVHarrisSubPix(benchmark::State& state)
{
    runOver(state, sets().corners, [&](const Zoom& z, float* p) { return openCVCorner(z, p); });
}

BENCHMARK(BM_BlobFinder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVSimpleBlobDetector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CornerFinder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVHarrisSubPix)->Unit(benchmark::kMillisecond)->UseRealTime();

// A marker counts as hit when the point lies within two pixels of the drawn
// one; the error is averaged over the hits.
constexpr float kHitDistance = 2.f;

struct Accuracy {
    int found = 0, hits = 0;
    double error = 0; // summed over the hits
    double mean() const { return hits ? error / hits : 0; }
};

template <class Find> Accuracy measure(const std::vector<Zoom>& set, const Find& find)
{
    Accuracy a;
    for (const Zoom& z : set) {
        float point[2];
        if (!find(z, point))
            continue;
        ++a.found;
        const float e = std::hypot(point[0] - z.truthX, point[1] - z.truthY);
        if (e <= kHitDistance) {
            ++a.hits;
            a.error += e;
        }
    }
    return a;
}

void reportAccuracy(const char* what, const Accuracy& ours, const Accuracy& theirs, std::size_t count)
{
    std::printf("%s of %zu: ours found %d, %d at the marker, mean error %.3f px; OpenCV found %d, %d at the marker, "
                "mean error %.3f px\n",
                what, count, ours.found, ours.hits, ours.mean(), theirs.found, theirs.hits, theirs.mean());
    if (theirs.hits && theirs.mean() > 0)
        std::printf("ratio %s position error ours / OpenCV = %.2f\n", what, ours.mean() / theirs.mean());
    if (theirs.hits)
        std::printf("ratio %s markers hit ours / OpenCV = %.2f\n", what, double(ours.hits) / theirs.hits);
}

} // namespace

int main(int argc, char** argv)
{
    const int result = benchratio::runWithRatios(argc, argv,
                                                 {{"BM_BlobFinder/real_time", "BM_OpenCVSimpleBlobDetector/real_time"},
                                                  {"BM_CornerFinder/real_time", "BM_OpenCVHarrisSubPix/real_time"}});
    Sets& s = sets();
    BlobKeypointFinder blobs;
    CornerKeypointFinder corners;
    auto detector = openCVBlobDetector();
    reportAccuracy("dots", measure(s.dots, [&](const Zoom& z, float* p) { return ourBlob(blobs, z, p); }),
                   measure(s.dots, [&](const Zoom& z, float* p) { return openCVBlob(*detector, z, p); }),
                   s.dots.size());
    reportAccuracy("corners", measure(s.corners, [&](const Zoom& z, float* p) { return ourCorner(corners, z, p); }),
                   measure(s.corners, [&](const Zoom& z, float* p) { return openCVCorner(z, p); }), s.corners.size());
    return result;
}
