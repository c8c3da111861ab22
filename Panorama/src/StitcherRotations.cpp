// The first round of mono vectors: a small rotation per camera fitted to the
// pair-wise motion of all its overlaps, applied to the whole camera. The
// seam splats alone move a camera only inside its overlaps, so a camera
// that the rig turns wrongly would keep its interior where the rig puts it.

#include <array>
#include <cmath>
#include <map>
#include <vector>

#include "Base/qnAngles.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "Qir/QirLibrary.h"
#include "StitchSupport.h"
#include "StitcherJobs.h"

namespace Qir {
namespace ImageStitcher {

using detail::newImage;

namespace {

using Mat3 = std::array<double, 9>;
using Vec3 = std::array<double, 3>;

// The displacement, in pixels of a lat-long grid, that small rotations about
// the three axes give every pixel (per radian): two values per axis.
class RotationFields {
public:
    RotationFields(int width, int height) : width_(width), height_(height), fields_(std::size_t(width) * height * 6)
    {
        // Row by row, several rows at once.
        const std::size_t rows = static_cast<std::size_t>(height);
        detail::runJobs(rows, detail::jobThreads(rows),
                        [&](std::size_t, std::size_t y) { fillRow(static_cast<int>(y)); });
    }
    const float* at(int x, int y) const { return &fields_[(std::size_t(y) * width_ + x) * 6]; }
    // Residuals along the longitude count as arcs on the sphere.
    double longitudeWeight(int y) const { return std::cos(latitude(y + 0.5)); }

private:
    void fillRow(int y)
    {
        const double eps = 1e-4;
        for (int x = 0; x < width_; ++x) {
            const Vec3 d = direction(x + 0.5, y + 0.5);
            for (int axis = 0; axis < 3; ++axis) {
                const Vec3 r = turned(d, axis, eps);
                double u, v;
                position(r, u, v);
                double du = u - (x + 0.5);
                if (du > 0.5 * width_)
                    du -= width_;
                else if (du < -0.5 * width_)
                    du += width_;
                float* f = at(x, y) + 2 * axis;
                f[0] = static_cast<float>(du / eps);
                f[1] = static_cast<float>((v - (y + 0.5)) / eps);
            }
        }
    }
    float* at(int x, int y) { return &fields_[(std::size_t(y) * width_ + x) * 6]; }
    double latitude(double v) const { return Quennel::Base::kPi * (0.5 - v / height_); }
    Vec3 direction(double u, double v) const
    {
        const double lon = 2.0 * Quennel::Base::kPi * u / width_ - Quennel::Base::kPi, lat = latitude(v);
        return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
    }
    void position(const Vec3& d, double& u, double& v) const
    {
        const double lon = std::atan2(d[0], d[2]);
        const double lat = std::asin(std::max(-1.0, std::min(1.0, d[1])));
        u = (lon + Quennel::Base::kPi) * width_ / (2.0 * Quennel::Base::kPi);
        v = (0.5 - lat / Quennel::Base::kPi) * height_;
    }
    static Vec3 turned(const Vec3& d, int axis, double a)
    {
        const double c = std::cos(a), s = std::sin(a);
        const int i = (axis + 1) % 3, j = (axis + 2) % 3;
        Vec3 r = d;
        r[i] = c * d[i] - s * d[j];
        r[j] = s * d[i] + c * d[j];
        return r;
    }

    int width_, height_;
    std::vector<float> fields_;
};

// The pair's normal equations for the rotation of its second camera
// relative to its first.
struct PairEquations {
    int first, second;
    Mat3 m{};
    Vec3 r{};
};

// Solves a x = b in place (Gaussian elimination with partial pivoting);
// false when singular.
bool solve(std::vector<double>& a, std::vector<double>& b, int n)
{
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int i = c + 1; i < n; ++i)
            if (std::fabs(a[std::size_t(i) * n + c]) > std::fabs(a[std::size_t(p) * n + c]))
                p = i;
        if (std::fabs(a[std::size_t(p) * n + c]) < 1e-300)
            return false;
        if (p != c) {
            for (int k = 0; k < n; ++k)
                std::swap(a[std::size_t(p) * n + k], a[std::size_t(c) * n + k]);
            std::swap(b[std::size_t(p)], b[std::size_t(c)]);
        }
        for (int i = c + 1; i < n; ++i) {
            const double f = a[std::size_t(i) * n + c] / a[std::size_t(c) * n + c];
            for (int k = c; k < n; ++k)
                a[std::size_t(i) * n + k] -= f * a[std::size_t(c) * n + k];
            b[std::size_t(i)] -= f * b[std::size_t(c)];
        }
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[std::size_t(i)];
        for (int k = i + 1; k < n; ++k)
            s -= a[std::size_t(i) * n + k] * b[std::size_t(k)];
        b[std::size_t(i)] = s / a[std::size_t(i) * n + i];
    }
    return true;
}

// Camera rotations from the pairs' relative ones. The gauge is the sum of
// the rotations' sizes (reweighted least squares): the cameras that agree
// with their neighbours stay where the rig puts them and the one that
// disagrees with all of them turns, rather than all of them by a share.
std::map<int, Vec3> cameraRotations(const std::vector<PairEquations>& pairs)
{
    std::map<int, int> slot;
    for (const PairEquations& p : pairs)
        for (int c : {p.first, p.second})
            slot.emplace(c, static_cast<int>(slot.size()));
    const int n = 3 * static_cast<int>(slot.size());
    double scale = 0;
    for (const PairEquations& p : pairs)
        scale += (p.m[0] + p.m[4] + p.m[8]) / 3.0;
    scale /= static_cast<double>(std::max<std::size_t>(pairs.size(), 1));
    const double mu = 1e-3 * scale, floor = 1e-5;
    std::vector<double> x(std::size_t(n), 0.0);
    for (int round = 0; round < 30 && scale > 0; ++round) {
        std::vector<double> a(std::size_t(n) * n, 0.0), b(std::size_t(n), 0.0);
        for (const PairEquations& p : pairs) {
            const int f = 3 * slot[p.first], s = 3 * slot[p.second];
            for (int i = 0; i < 3; ++i) {
                for (int k = 0; k < 3; ++k) {
                    const double m = p.m[std::size_t(3 * i + k)];
                    a[std::size_t(s + i) * n + s + k] += m;
                    a[std::size_t(f + i) * n + f + k] += m;
                    a[std::size_t(s + i) * n + f + k] -= m;
                    a[std::size_t(f + i) * n + s + k] -= m;
                }
                b[std::size_t(s + i)] += p.r[std::size_t(i)];
                b[std::size_t(f + i)] -= p.r[std::size_t(i)];
            }
        }
        for (int c = 0; c < n / 3; ++c) {
            const double size = std::hypot(x[std::size_t(3 * c)], x[std::size_t(3 * c + 1)], x[std::size_t(3 * c + 2)]);
            for (int i = 0; i < 3; ++i)
                a[std::size_t(3 * c + i) * n + 3 * c + i] += mu / std::max(size, floor);
        }
        if (!solve(a, b, n))
            break;
        x = b;
    }
    std::map<int, Vec3> out;
    for (const auto& [camera, s] : slot)
        out[camera] = {x[std::size_t(3 * s)], x[std::size_t(3 * s + 1)], x[std::size_t(3 * s + 2)]};
    return out;
}

// The image's pixels in host memory, owned by the copy when they are not
// there already (no memory context is involved).
Image::Image hostCopy(const Image::Image& image, Compute::Device& cpu)
{
    return image.distributeTo(cpu, Image::eBufferKind);
}

float sample(const Image::Image& image, int x, int y, int c)
{
    return *static_cast<const float*>(image.address(x, y, c));
}

} // namespace

bool Stitcher::fitCameraRotations(int k, const CameraSet& vectorSet)
{
    Compute::Device* cpu = QirLibrary::GetCurrentCPUContext().get();
    const int w = analysisBox_.width(), h = analysisBox_.height();
    if (w < 2 || h < 2)
        return true;
    const RotationFields fields(w, h);
    // Every pair reads the cameras as the rig turns them: all pairs at once.
    struct Item {
        StitchCameraPair* pair;
        std::vector<PairSources> steps;
    };
    std::vector<Item> items;
    for (const StitchCamera& camera : cameras_) {
        if (!takesPart(camera, vectorSet))
            continue;
        const int index = camera.index();
        for (StitchCameraPair& pair : pairs_) {
            if (!pair.isValid() || !pair.involves(index) || !pair.hasRole(1))
                continue;
            const int other = pair.cameraA() == index ? pair.cameraB() : pair.cameraA();
            if (other < index || !cameraAt(pair.firstCamera()) || !cameraAt(pair.secondCamera()))
                continue;
            items.push_back({&pair, {}});
            if (!fetchPairSteps(pair, k, items.back().steps))
                return false;
        }
    }
    std::vector<PairEquations> equations(items.size());
    runPairJobs(items.size(), [&](PairMotionEstimator& estimator, std::size_t slot) {
        StitchCameraPair& pair = *items[slot].pair;
        applyCameraVectorsToPair(pair, k, true);
        applyCameraVectorsToPair(pair, k, false);
        const Box box = pair.overlapSize();
        const ImagePtr pv = newImage(processingDevice_, box, 4), pm = newImage(processingDevice_, box, 1);
        estimatePair(estimator, pair, items[slot].steps, *pv, *pm);
        const ImagePtr a = newImage(processingDevice_, box, 2), b = newImage(processingDevice_, box, 2);
        ImageOps::gatherChannels(*pv, *a, {2, 3, 0, 0});
        ImageOps::gatherChannels(*pv, *b, {0, 1, 0, 0});
        const ImagePtr va = newVectorImage(), vb = newVectorImage();
        const ImagePtr wa = newScalarImage(), wb = newScalarImage();
        rotatePairVectorsToCamera(pair, *a, *pm, *va, *wa);
        rotatePairVectorsToCamera(pair, *b, *pm, *vb, *wb);
        const Image::Image ha = hostCopy(*va, *cpu), hb = hostCopy(*vb, *cpu);
        const Image::Image hwa = hostCopy(*wa, *cpu), hwb = hostCopy(*wb, *cpu);
        // The first camera's content at x is the second's at x + a(x),
        // and the second's at x is the first's at x + b(x).
        PairEquations& e = equations[slot];
        e.first = pair.firstCamera();
        e.second = pair.secondCamera();
        const Box& g = analysisBox_;
        for (int y = 0; y < h; ++y) {
            const double lw = fields.longitudeWeight(y);
            for (int x = 0; x < w; ++x) {
                const int px = g.x0 + x, py = g.y0 + y;
                if (sample(hwa, px, py, 0) < 0.5f || sample(hwb, px, py, 0) < 0.5f)
                    continue;
                double d[2];
                for (int c = 0; c < 2; ++c)
                    d[c] = 0.5 * (sample(ha, px, py, c) - sample(hb, px, py, c));
                if (!(std::fabs(d[0]) < 100.0 && std::fabs(d[1]) < 100.0))
                    continue;
                const float* f = fields.at(x, y);
                const double rowWeight[2] = {lw * lw, 1.0};
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 3; ++i) {
                        e.r[std::size_t(i)] += rowWeight[c] * f[2 * i + c] * d[c];
                        for (int j = 0; j < 3; ++j)
                            e.m[std::size_t(3 * i + j)] += rowWeight[c] * f[2 * i + c] * f[2 * j + c];
                    }
            }
        }
    });
    if (equations.empty())
        return true;
    const std::map<int, Vec3> rotations = cameraRotations(equations);
    std::vector<std::pair<StitchCamera*, Vec3>> turned;
    for (const auto& [index, omega] : rotations) {
        StitchCamera* camera = cameraAt(index);
        // A camera that needs no turn is left to the seams alone.
        if (!camera || (omega[0] == 0.0 && omega[1] == 0.0 && omega[2] == 0.0))
            continue;
        turned.emplace_back(camera, omega);
    }
    // Each camera alone.
    detail::runJobs(turned.size(), detail::jobThreads(turned.size()), [&](std::size_t, std::size_t i) {
        StitchCamera* camera = turned[i].first;
        const Vec3& omega = turned[i].second;
        Image::Image host(Image::Info(analysisBox_, 2, Pixel::eFloat32), *cpu, Image::LayoutSpec(1, 1, 0), 0,
                          Image::eBufferKind);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float* f = fields.at(x, y);
                // Channel by channel: the layout need not interleave them.
                for (int c = 0; c < 2; ++c)
                    *static_cast<float*>(host.address(analysisBox_.x0 + x, analysisBox_.y0 + y, c)) =
                        static_cast<float>(omega[0] * f[c] + omega[1] * f[2 + c] + omega[2] * f[4 + c]);
            }
        camera->keyFrameVectors(k)->copyFrom(host);
        // The whole camera is corrected: nothing of it is left to the fill.
        ImageOps::fill(*camera->keyFrameValidity(k), 1.f);
    });
    return true;
}

} // namespace ImageStitcher
} // namespace Qir
