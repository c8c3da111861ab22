// Six views cut from a generated lat-long at known poses are stitched back
// and compared with the original.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <Norv/Image/Thread.h>

#include "FakeFetcher.h"
#include "Panorama/ImageProjection.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageOpsFill.h"
#include "StitchTestSupport.h"
#include "Base/qnAngles.h"

namespace {

using namespace stitchtest;
using namespace Qir::ImageStitcher;
using namespace Qir::ImageProjection;

constexpr int kW = 2048, kH = 1024;
constexpr int kView = 512;
using Quennel::Base::kPiF;
constexpr float kTexture = 30.f;

// A smooth function of the viewing direction, so that the panorama is
// continuous across its seam and at the poles.
Image generatePanorama()
{
    return make(Box(0, 0, kW, kH), 3, [](int x, int y, int c) {
        const float lambda = (x - (kW - 1) / 2.f) * 2.f * kPiF / kW;
        const float phi = (y - (kH - 1) / 2.f) * kPiF / kH;
        const float dx = std::cos(phi) * std::sin(lambda), dy = std::sin(phi), dz = -std::cos(phi) * std::cos(lambda);
        const float f[3] = {std::sin(5.f * dx + 2.f * dy), std::cos(4.f * dz - 3.f * dx),
                            std::sin(6.f * dy + 4.f * dz)};
        // Texture a few degrees across, so that misplaced views show.
        const float t =
            std::sin(kTexture * dx + 0.7f * kTexture * dy) * std::cos(0.8f * kTexture * dz - 0.5f * kTexture * dy);
        return 0.5f + 0.25f * f[c] + 0.2f * t;
    });
}

CameraParameters view(float yaw, float pitch)
{
    CameraParameters c;
    c.setProjectionType(eFisheye);
    c.setFisheyeModel(eEquidistant);
    c.setFocalLength(0.4f);
    c.setSensorSize(1.f, 1.f);
    c.setRotation(pitch, yaw, 0.f);
    return c;
}

Image cut(const Image& pano, const CameraParameters& camera)
{
    CameraParameters source;
    source.setProjectionType(eLatLong);
    return reprojected(pano, source, camera, kView, kView, eBicubicFilter);
}

// Block matching over the masked overlap: the best integer shift d of the
// target against the reference (reference(x) = target(x + d)); the first
// camera moves by d towards the second, the second by -d.
class BlockMatcher : public PairMotionEstimator {
public:
    int calls = 0;
    void estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target, const ImagePtr& mask,
                                  const ImagePtr&, const ImagePtr& vectors) override
    {
        ++calls;
        const Box b = reference->box();
        float best = 1e30f;
        int bx = 0, by = 0;
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                double sum = 0.0;
                long n = 0;
                for (int y = b.y0 + 3; y < b.y1 - 3; ++y)
                    for (int x = b.x0 + 3; x < b.x1 - 3; ++x) {
                        if (at(*mask, x, y) == 0.f || at(*mask, x + dx, y + dy) == 0.f)
                            continue;
                        const float d = at(*reference, x, y) - at(*target, x + dx, y + dy);
                        sum += d * d;
                        ++n;
                    }
                const float mse = n > 100 ? static_cast<float>(sum / n) : 1e30f;
                if (mse < best) {
                    best = mse;
                    bx = dx;
                    by = dy;
                }
            }
        shifts.push_back({bx, by});
        const float v[4] = {-float(bx), -float(by), float(bx), float(by)};
        for (int c = 0; c < 4; ++c)
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x)
                    at(*vectors, x, y, c) = v[c];
    }
    std::vector<std::pair<int, int>> shifts;
};

struct Pose {
    float yaw, pitch;
};
const Pose kPoses[6] = {{0.f, 0.f}, {90.f, 0.f}, {180.f, 0.f}, {270.f, 0.f}, {0.f, 90.f}, {0.f, -90.f}};

class StitchEndToEnd : public StitchTest {
protected:
    static const Image& panorama()
    {
        static const Image pano = generatePanorama();
        return pano;
    }

    // Views cut at the poses, the first one `offset` degrees off its stated yaw.
    void build(float offset)
    {
        cutViews(offset, std::vector<Pose>(std::begin(kPoses), std::end(kPoses)));
        std::vector<StitchCameraPair> pairs;
        for (int i = 0; i < 4; ++i) {
            pairs.emplace_back(i, (i + 1) % 4, eLatLong);
            pairs.emplace_back(i, 4, eLatLong);
            pairs.emplace_back(i, 5, eLatLong);
        }
        stitcher.setCameraPairs(pairs);
        configure();
    }

    // Four views 60 degrees apart round the horizon: three views see the
    // parts between them, and every splat round runs its pairs one by one.
    void buildRing(float offset)
    {
        cutViews(offset, {{0.f, 0.f}, {60.f, 0.f}, {120.f, 0.f}, {180.f, 0.f}});
        stitcher.setCameraPairs({StitchCameraPair(0, 1, eLatLong), StitchCameraPair(0, 2, eLatLong),
                                 StitchCameraPair(1, 2, eLatLong), StitchCameraPair(1, 3, eLatLong),
                                 StitchCameraPair(2, 3, eLatLong)});
        configure();
    }

    void cutViews(float offset, const std::vector<Pose>& poses)
    {
        std::vector<StitchCamera> cameras;
        for (int i = 0; i < static_cast<int>(poses.size()); ++i) {
            const Pose& pose = poses[std::size_t(i)];
            const CameraParameters stated = view(pose.yaw, pose.pitch);
            const CameraParameters actual = view(pose.yaw + (i == 0 ? offset : 0.f), pose.pitch);
            fetcher.cameras[i] = {cut(panorama(), actual), filled(Box(0, 0, kView, kView), 1, 1.f)};
            StitchCamera camera(i, eLatLong);
            camera.setCameraParameters(stated);
            camera.setInputSize(kView, kView);
            cameras.push_back(camera);
        }
        stitcher.setCameras(cameras);
    }

    // Output the size of the panorama, analysis at a quarter, bicubic warps.
    void configure()
    {
        stitcher.setOutputRegion(Box(0, 0, kW, kH));
        stitcher.setVectorDetail(0.25f);
        stitcher.setResampleType(eBicubicFilter);
        stitcher.setProcessingDevice(cpu());
        stitcher.setOutputDevice(cpu());
        stitcher.setImageFetcher(&fetcher);
    }

    // PSNR of the colour against the original over the pixels of the mask.
    static double psnr(const Image& out, const std::vector<char>& mask)
    {
        double sum = 0.0;
        long n = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                if (!mask[static_cast<std::size_t>(y) * kW + x])
                    continue;
                for (int c = 0; c < 3; ++c) {
                    const double d = at(out, x, y, c) - at(panorama(), x, y, c);
                    sum += d * d;
                }
                ++n;
            }
        return n ? 10.0 * std::log10(1.0 / (sum / (3.0 * n))) : 0.0;
    }
    static std::vector<char> maskWhere(const Image& out, float minAlpha)
    {
        std::vector<char> m(static_cast<std::size_t>(kW) * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                m[static_cast<std::size_t>(y) * kW + x] = at(out, x, y, 3) > minAlpha;
        return m;
    }

    // How well cameras 0 and 1, each stitched alone, agree where both are seen.
    double agreement()
    {
        Image a = blank(Box(0, 0, kW, kH), 4), b = blank(Box(0, 0, kW, kH), 4);
        EXPECT_TRUE(stitcher.stitch({0}, a));
        EXPECT_TRUE(stitcher.stitch({1}, b));
        double sum = 0.0;
        long n = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                if (at(a, x, y, 3) < 0.01f || at(b, x, y, 3) < 0.01f)
                    continue;
                for (int c = 0; c < 3; ++c) {
                    const double d = at(a, x, y, c) - at(b, x, y, c);
                    sum += d * d;
                }
                ++n;
            }
        return n ? 10.0 * std::log10(3.0 * n / sum) : 0.0;
    }

    Stitcher stitcher;
    FakeFetcher fetcher;
};

const CameraSet kAll{0, 1, 2, 3, 4, 5};

TEST_F(StitchEndToEnd, GeometricStitchRebuildsThePanorama)
{
    build(0.f);
    ASSERT_TRUE(stitcher.prepareCameras(kAll));
    Image plain = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(stitcher.stitch(kAll, plain));
    const std::vector<char> covered = maskWhere(plain, 0.f);
    long count = 0;
    for (char c : covered)
        count += c;
    EXPECT_GT(count, long(kW) * kH * 99 / 100);
    const double plainDb = psnr(plain, covered);
    std::printf("geometric stitch: %.2f dB (plain)\n", plainDb);
    EXPECT_GE(plainDb, 30.0);

    stitcher.setBlendType(1);
    Image bands = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(stitcher.stitch(kAll, bands));
    const double bandsDb = psnr(bands, covered);
    std::printf("geometric stitch: %.2f dB (multi-band)\n", bandsDb);
    // Views that agree everywhere make the plain blend nearly exact; the
    // pyramid blend's fill of the unseen parts of each camera sets a floor
    // near 43 dB. Where the plain blend is not exact (views that disagree,
    // below) the two are within 1 dB.
    EXPECT_GE(bandsDb, 40.0);
}

TEST_F(StitchEndToEnd, VectorsMendAViewOffItsStatedYaw)
{
    build(1.f);
    ASSERT_TRUE(stitcher.prepareCameras(kAll));
    Image geometric = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(stitcher.stitch(kAll, geometric));
    // Overlap pixels: seen by two cameras or more, each stitched alone (the
    // stitched alpha is coverage, at most 1).
    std::vector<int> seenBy(static_cast<std::size_t>(kW) * kH, 0);
    for (int i : kAll) {
        Image alone = blank(Box(0, 0, kW, kH), 4);
        ASSERT_TRUE(stitcher.stitch({i}, alone));
        const std::vector<char> seen = maskWhere(alone, 0.5f);
        for (std::size_t p = 0; p < seen.size(); ++p)
            seenBy[p] += seen[p];
    }
    std::vector<char> overlap(seenBy.size());
    for (std::size_t p = 0; p < seenBy.size(); ++p)
        overlap[p] = seenBy[p] >= 2;
    const double before = psnr(geometric, overlap);
    const double agreedBefore = agreement();
    {
        Stitcher bands = stitcher;
        bands.setBlendType(1);
        Image b = blank(Box(0, 0, kW, kH), 4);
        ASSERT_TRUE(bands.stitch(kAll, b));
        const double bandsDb = psnr(b, overlap);
        std::printf("overlap PSNR of views that disagree: plain %.2f dB, multi-band %.2f dB\n", before, bandsDb);
        EXPECT_GE(bandsDb, before - 1.0);
    }

    // The same seam weights without vectors, for comparison.
    struct Still : PairMotionEstimator {
        void estimateVectorsWithMasks(const ImagePtr&, const ImagePtr&, const ImagePtr&, const ImagePtr&,
                                      const ImagePtr& v) override
        {
            Qir::ImageOps::clear(*v);
        }
    } still;
    Stitcher weightsOnly = stitcher;
    weightsOnly.setMotionEstimator(&still);
    weightsOnly.setKeyFrames({1});
    weightsOnly.setFrame(1);
    ASSERT_TRUE(weightsOnly.computeVectors(kAll, kAll));
    Image seams = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(weightsOnly.stitch(kAll, seams));
    const double seamsDb = psnr(seams, overlap);

    BlockMatcher matcher;
    stitcher.setMotionEstimator(&matcher);
    stitcher.setKeyFrames({1});
    stitcher.setFrame(1);
    ASSERT_TRUE(stitcher.computeVectors(kAll, kAll));
    EXPECT_GT(matcher.calls, 0);
    Image corrected = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(stitcher.stitch(kAll, corrected));
    const double after = psnr(corrected, overlap);
    const double agreedAfter = agreement();
    std::printf("overlap PSNR: geometric %.2f dB, seam weights %.2f dB, seam weights and vectors %.2f dB\n", before,
                seamsDb, after);
    std::printf("views 0 and 1 agree: %.2f dB before, %.2f dB after the vectors\n", agreedBefore, agreedAfter);
    // The off view and its neighbour meet: both are warped towards each other.
    EXPECT_GT(agreedAfter, agreedBefore + 3.0);
    // The first pass finds camera 0's offset in each of its four pairs; the
    // second pass, through projectors corrected by the first, finds none left.
    ASSERT_EQ(matcher.shifts.size(), 24u);
    int found = 0;
    for (int i = 0; i < 4; ++i)
        found += matcher.shifts[static_cast<std::size_t>(i)] != std::make_pair(0, 0);
    EXPECT_EQ(found, 4);
    for (std::size_t i = 12; i < 16; ++i)
        EXPECT_EQ(matcher.shifts[i], std::make_pair(0, 0)) << i;
    for (std::size_t i = 4; i < 12; ++i)
        EXPECT_EQ(matcher.shifts[i], std::make_pair(0, 0)) << i;
    EXPECT_GT(after, seamsDb);
}

// A field that follows what the estimator is given: the difference of the
// two greys' means over the mask, scaled per channel.
class MeanDifference : public PairMotionEstimator {
public:
    explicit MeanDifference(bool copies) : copies_(copies ? std::make_shared<std::atomic<int>>(0) : nullptr) {}
    void estimateVectorsWithMasks(const ImagePtr& reference, const ImagePtr& target, const ImagePtr& mask,
                                  const ImagePtr&, const ImagePtr& vectors) override
    {
        ++(*estimates_);
        const Box b = reference->box();
        double difference = 0.0, n = 0.0;
        for (int y = b.y0; y < b.y1; ++y)
            for (int x = b.x0; x < b.x1; ++x) {
                difference += at(*mask, x, y) * (at(*reference, x, y) - at(*target, x, y));
                n += at(*mask, x, y);
            }
        const float d = n > 0.0 ? static_cast<float>(difference / n) : 0.f;
        const float v[4] = {20.f * d, -10.f * d, -20.f * d, 10.f * d};
        for (int c = 0; c < 4; ++c)
            for (int y = b.y0; y < b.y1; ++y)
                for (int x = b.x0; x < b.x1; ++x)
                    at(*vectors, x, y, c) = v[c];
    }
    std::unique_ptr<PairMotionEstimator> clone() const override
    {
        if (!copies_)
            return nullptr;
        ++(*copies_);
        auto copy = std::make_unique<MeanDifference>(*this);
        return copy;
    }
    int copies() const { return copies_ ? copies_->load() : 0; }
    int estimates() const { return estimates_->load(); }

private:
    std::shared_ptr<std::atomic<int>> copies_;
    std::shared_ptr<std::atomic<int>> estimates_ = std::make_shared<std::atomic<int>>(0);
};

// Pairs estimated several at once, on copies of the estimator, give every
// camera the fields that pairs estimated one after the other give: with the
// rotation round (whose pairs all read the rig) and with two rounds of seam
// splats (whose pairs read what the pairs before them added), on the cube
// and on the ring (where three views overlap).
TEST_F(StitchEndToEnd, PairsEstimatedAtOnceGiveTheFieldsOfPairsEstimatedInTurn)
{
    struct Processors {
        int saved = Norv::Image::Thread::numCPUs;
        Processors() { Norv::Image::Thread::numCPUs = 4; }
        ~Processors() { Norv::Image::Thread::numCPUs = saved; }
    } processors;
    for (int rig = 0; rig < 4; ++rig) {
        const bool ring = rig >= 2, fit = rig % 2 == 0;
        SCOPED_TRACE(std::string(ring ? "ring, " : "cube, ") + (fit ? "rotation round" : "seam splats alone"));
        if (ring)
            buildRing(1.f);
        else
            build(1.f);
        stitcher.setKeyFrames({1});
        stitcher.setFrame(1);
        const CameraSet all = ring ? CameraSet{0, 1, 2, 3} : kAll;
        const int estimates = ring ? 10 : 24;
        Stitcher inTurn = stitcher, atOnce = stitcher;
        MeanDifference lone(false), copied(true);
        inTurn.setMotionEstimator(&lone);
        atOnce.setMotionEstimator(&copied);
        inTurn.setFitsCameraRotations(fit);
        atOnce.setFitsCameraRotations(fit);
        ASSERT_TRUE(inTurn.computeVectors(all, all));
        ASSERT_TRUE(atOnce.computeVectors(all, all));
        // The ring's splat rounds share a view between every two pairs: no
        // two are estimated at once.
        if (fit || !ring) {
            EXPECT_GT(copied.copies(), 0);
        }
        EXPECT_EQ(lone.estimates(), estimates);
        EXPECT_EQ(copied.estimates(), estimates);
        for (int i : all) {
            const StitchCamera &a = inTurn.cameras()[std::size_t(i)], &b = atOnce.cameras()[std::size_t(i)];
            EXPECT_EQ(maxAbsDifference(*a.keyFrameVectors(0), *b.keyFrameVectors(0)), 0.f) << "camera " << i;
            EXPECT_EQ(maxAbsDifference(*a.keyFrameValidity(0), *b.keyFrameValidity(0)), 0.f) << "camera " << i;
            EXPECT_EQ(maxAbsDifference(*a.vectors(), *b.vectors()), 0.f) << "camera " << i;
        }
    }
}

// The view off its yaw turns as a whole, interior included, while the
// views that agree with their neighbours stay where the rig puts them; with
// the seams alone its interior keeps the stated yaw.
TEST_F(StitchEndToEnd, AViewOffItsStatedYawTurnsAsAWhole)
{
    build(1.f);
    stitcher.setKeyFrames({1});
    stitcher.setFrame(1);
    const CameraSet& all = kAll;
    // Analysis pixels per degree, and each view's centre in camera space
    // (yaw 0 at the middle, 90 degrees a quarter further on).
    const Box a = stitcher.analysisBox();
    const float perDegree = static_cast<float>(a.width()) / 360.f;
    const int row = a.height() / 2, centre0 = a.width() / 2, centre2 = 0;
    const auto horizontal = [&](const Stitcher& s, int camera, int x) {
        return at(*s.cameras()[static_cast<std::size_t>(camera)].keyFrameVectors(0), x, row, 0);
    };
    double db[2];
    for (int fit = 0; fit < 2; ++fit) {
        Stitcher s = stitcher;
        BlockMatcher matcher;
        s.setMotionEstimator(&matcher);
        s.setFitsCameraRotations(fit == 1);
        ASSERT_TRUE(s.computeVectors(all, all));
        const float moved = std::fabs(horizontal(s, 0, centre0)), still = std::fabs(horizontal(s, 2, centre2));
        std::printf("%s: view 0 moves %.3f px at its centre (1 degree is %.3f px), view 2 %.3f px\n",
                    fit ? "rotations" : "seams alone", moved, perDegree, still);
        if (fit) {
            EXPECT_NEAR(moved, perDegree, 0.35f * perDegree);
        } else {
            EXPECT_LT(moved, 0.2f * perDegree);
        }
        EXPECT_LT(still, 0.1f * perDegree);
        Image out = blank(Box(0, 0, kW, kH), 4);
        ASSERT_TRUE(s.stitch(all, out));
        db[fit] = psnr(out, std::vector<char>(static_cast<std::size_t>(kW) * kH, 1));
    }
    std::printf("whole panorama: %.2f dB with the seams alone, %.2f dB with rotations\n", db[0], db[1]);
    EXPECT_GT(db[1], db[0] + 2.0);
}

} // namespace
namespace {

// Two lat-long cameras showing the same panorama, one over columns below
// 1200, the other above 800: each touches one side of the lat-long seam.
// The pyramids wrap round the seam, and so must the colour fill.
TEST_F(StitchEndToEnd, MultiBandAcrossTheLatLongSeam)
{
    std::vector<StitchCamera> cameras;
    for (int i = 0; i < 2; ++i) {
        const Image alpha =
            make(Box(0, 0, kW, kH), 1, [i](int x, int, int) { return (i == 0 ? x < 1200 : x > 800) ? 1.f : 0.f; });
        fetcher.cameras[i] = {panorama(), alpha};
        StitchCamera camera(i, eLatLong);
        CameraParameters p;
        p.setProjectionType(eLatLong);
        camera.setCameraParameters(p);
        camera.setInputSize(kW, kH);
        cameras.push_back(camera);
    }
    stitcher.setCameras(cameras);
    configure();
    stitcher.setBlendType(1);
    ASSERT_TRUE(stitcher.prepareCameras({0, 1}));
    Image out = blank(Box(0, 0, kW, kH), 4);
    ASSERT_TRUE(stitcher.stitch({0, 1}, out));
    const std::vector<char> all(static_cast<std::size_t>(kW) * kH, 1);
    const double db = psnr(out, all);
    std::printf("multi-band of two half views: %.2f dB\n", db);
    // 34.6 dB when the fill clamped at the seam.
    EXPECT_GE(db, 45.0);
}

} // namespace
