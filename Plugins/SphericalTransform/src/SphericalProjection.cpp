/*
 * Resamples an image from one camera projection into another on the CPU, with a sphere of
 * directions as the meeting point. For each destination pixel, resampleProjection() asks the
 * projector for a world direction and then for the source position seen along it, and gathers
 * filter taps around that position. cameraDirection() and cameraPosition() are inverses of each
 * other, so a change to a projection, cube layout or lens step in one needs its mirror in the
 * other. Cameras look along -Z, with X to the right and Y up. Rows run in parallel and share
 * nothing writable but the stop flag and the output planes, where each pixel has its own slot.
 */
#include <SphericalTransform/SphericalProjection.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Quennel {
namespace Research {

using Norv::Image::Box;
using Norv::Image::Matrix4;
using Norv::Image::Vector3;

namespace {

constexpr float kPi = 3.14159265358979323846f;

// Faces 0 to 5 are +X, -X, +Y, -Y, +Z and -Z. Cells beyond cols and rows are zero-filled, which
// reads as face 0 and not as empty, so a lookup has to stay within cols and rows.
struct CubeLayout {
    int cols, rows;
    int cells[3][6]; // [row from the bottom][column]: face or -1
};

const CubeLayout& cubeLayout(int packing)
{
    static const CubeLayout cross{4, 3, {{-1, 3, -1, -1}, {1, 5, 0, 4}, {-1, 2, -1, -1}}};
    static const CubeLayout strip{6, 1, {{0, 1, 2, 3, 4, 5}}};
    static const CubeLayout block{3, 2, {{2, 4, 3}, {1, 5, 0}}};
    // Any packing other than the first two ends up as the 3x2 block, so the one-face case has to
    // be dealt with before calling this.
    return packing == eLLCross ? cross : (packing == eSixByOne ? strip : block);
}

bool isPackedCube(const ProjectionCamera& c) { return c.type == eCubeMap && c.packing != eOneFace; }

// Face coordinates from the coordinates of its cell in a 3x2 image, and back
// (the bottom row lies a quarter turn round).
void cellToFace(int packing, int face, float cu, float cv, float& u, float& v)
{
    // faceToCell() must stay the exact inverse: on face 2 the cell position (0.5, 0.2) becomes u =
    // -0.2, v = 0.5, and goes back to (0.5, 0.2).
    if (packing == eThreeByTwo && (face == 2 || face == 3)) {
        u = -cv;
        v = cu;
    } else if (packing == eThreeByTwo && face == 4) {
        u = cv;
        v = -cu;
    } else {
        u = cu;
        v = cv;
    }
}

void faceToCell(int packing, int face, float u, float v, float& cu, float& cv)
{
    if (packing == eThreeByTwo && (face == 2 || face == 3)) {
        cu = v;
        cv = -u;
    } else if (packing == eThreeByTwo && face == 4) {
        cu = -v;
        cv = u;
    } else {
        cu = u;
        cv = v;
    }
}

float polynomial(const ProjectionCamera& c, float r)
{
    // Horner form of 1 + K1 r + K2 r^2 + K3 r^3, a factor on the radius: with K1 = 0.1 alone, r =
    // 0.5 gives 1.05 and so a radius of 0.525.
    return 1.f + r * (c.k[0] + r * (c.k[1] + r * c.k[2]));
}

bool hasDistortion(const ProjectionCamera& c) { return c.k[0] != 0.f || c.k[1] != 0.f || c.k[2] != 0.f; }

// Scales a position relative to the centre shift by the polynomial, or by
// its inverse (Newton steps on r (1 + K1 r + ...) = target).
void radial(const ProjectionCamera& c, float& x, float& y, bool forward)
{
    const float r = std::sqrt(x * x + y * y);
    // The centre stays where it is under either direction, and the inverse would divide by zero
    // there.
    if (r == 0.f)
        return;
    float scale;
    if (forward) {
        scale = polynomial(c, r);
    } else {
        // The target radius is the first guess. With K1 = 0.1 and r = 0.525 the first step already
        // gives about 0.50006, close to the exact 0.5. A flat derivative or the limit of 20 steps
        // ends the search with the estimate reached so far.
        float ri = r;
        for (int i = 0; i < 20; ++i) {
            const float f = ri * polynomial(c, ri) - r;
            const float df = 1.f + ri * (2.f * c.k[0] + ri * (3.f * c.k[1] + ri * 4.f * c.k[2]));
            if (df == 0.f)
                break;
            const float step = f / df;
            ri -= step;
            if (std::fabs(step) < 1e-7f * (1.f + r))
                break;
        }
        scale = ri / r;
    }
    x *= scale;
    y *= scale;
}

// Fisheye: angle from the axis to normalised radius (r / f) and back.
bool fisheyeRadius(int model, float theta, float& r)
{
    switch (model) {
    case eStereographic:
        // The tangent runs off to infinity as theta nears pi, so the direction straight behind has
        // no image position.
        if (theta >= kPi)
            return false;
        r = 2.f * std::tan(theta * 0.5f);
        return true;
    case eEquisolid: r = 2.f * std::sin(theta * 0.5f); return true;
    case eOrthographic:
        // Past 90 degrees the sine falls again, and two directions would share one radius.
        if (theta > kPi * 0.5f)
            return false;
        r = std::sin(theta);
        return true;
    default: r = theta; return true;
    }
}

bool fisheyeAngle(int model, float r, float& theta)
{
    switch (model) {
    case eStereographic: theta = 2.f * std::atan(r * 0.5f); return true;
    case eEquisolid:
        // The equisolid radius peaks at 2, for theta = pi; beyond it asin would get an argument
        // above 1.
        if (r > 2.f)
            return false;
        theta = 2.f * std::asin(r * 0.5f);
        return true;
    case eOrthographic:
        if (r > 1.f)
            return false;
        theta = std::asin(r);
        return true;
    default:
        if (r > kPi)
            return false;
        theta = r;
        return true;
    }
}

float halfWidth(const ProjectionCamera& c) { return c.width * 0.5f; }
// Focal length in units of half the image width, the unit both axes use: focal 18 on a sensor 36
// wide gives 1, a 90 degree view across. A sensor width of 0 gives 0, which callers take as no
// valid lens.
float normalisedFocal(const ProjectionCamera& c) { return c.sensorWidth > 0 ? c.focal / (c.sensorWidth * 0.5f) : 0.f; }

// Camera direction of an image position.
bool cameraDirection(const ProjectionCamera& c, float x, float y, Vector3& d)
{
    const float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
    switch (c.type) {
    case eLatLong: {
        // The image centre has longitude 0 and looks along -Z. At width 2000, x = 1500 gives pi /
        // 2, which is +X.
        const float lon = (2.f * x - w) * kPi / w;
        const float lat = std::clamp((2.f * y - h) * kPi / (2.f * h), -kPi * 0.5f, kPi * 0.5f);
        d = {std::cos(lat) * std::sin(lon), std::sin(lat), -std::cos(lat) * std::cos(lon)};
        return true;
    }
    case eCubeMap: {
        if (c.packing == eOneFace) {
            d = {(x - halfWidth(c)) / halfWidth(c), (y - h * 0.5f) / halfWidth(c), -1.f};
            return true;
        }
        const CubeLayout& l = cubeLayout(c.packing);
        const float cw = w / l.cols, ch = h / l.rows;
        const int col = static_cast<int>(std::floor(x / cw)), row = static_cast<int>(std::floor(y / ch));
        // Positions outside the layout, or in the empty cells of the cross, have no direction. The
        // bounds are tested first because the cell lookup relies on them.
        if (col < 0 || col >= l.cols || row < 0 || row >= l.rows || l.cells[row][col] < 0)
            return false;
        const int face = l.cells[row][col];
        float u, v;
        // In a 400 x 300 cross, (150, 150) falls in column 1, row 1, which is face 5, and maps to
        // u = v = 0, straight along -Z.
        cellToFace(c.packing, face, (x - col * cw) / cw * 2.f - 1.f, (y - row * ch) / ch * 2.f - 1.f, u, v);
        d = cubeFaceDirection(face, u, v);
        return true;
    }
    default: {
        const float f = normalisedFocal(c);
        if (f <= 0.f)
            return false;
        float px = (x - halfWidth(c)) / halfWidth(c) - c.shift[0];
        float py = (y - h * 0.5f) / halfWidth(c) - c.shift[1];
        // Shift comes off before the distortion here, and cameraPosition() distorts first, with
        // the flag the other way round, and then adds the shift. Changing the order on one side
        // alone would break the round trip.
        if (hasDistortion(c))
            radial(c, px, py, !c.distortionForward);
        if (c.type == eRectilinear) {
            d = {px, py, -f};
            return true;
        }
        const float r = std::sqrt(px * px + py * py);
        float theta;
        if (!fisheyeAngle(c.fisheyeModel, r / f, theta))
            return false;
        // Makes a unit vector whose sideways part has length sin(theta). On the axis r is 0, and
        // the scale of 0 leaves a direction straight along -Z.
        const float s = r > 0.f ? std::sin(theta) / r : 0.f;
        d = {px * s, py * s, -std::cos(theta)};
        return true;
    }
    }
}

// Image position of a camera direction.
bool cameraPosition(const ProjectionCamera& c, const Vector3& d, float& x, float& y)
{
    const float w = static_cast<float>(c.width), h = static_cast<float>(c.height);
    switch (c.type) {
    case eLatLong: {
        const float len = d.length();
        if (len == 0.f)
            return false;
        // Rounding can push the quotient just past 1, where asin gives NaN.
        const float dy = std::clamp(d.y / len, -1.f, 1.f);
        x = (std::atan2(d.x, -d.z) / kPi + 1.f) * w * 0.5f;
        y = (std::asin(dy) * 2.f / kPi + 1.f) * h * 0.5f;
        return true;
    }
    case eCubeMap: {
        if (c.packing == eOneFace) {
            // Directions level with or behind the image plane would divide by zero or come out
            // mirrored.
            if (d.z >= 0.f)
                return false;
            x = d.x / -d.z * halfWidth(c) + halfWidth(c);
            y = d.y / -d.z * halfWidth(c) + h * 0.5f;
            return true;
        }
        float u, v, cu, cv;
        const int face = cubeFaceOf(d, u, v);
        if (face < 0)
            return false;
        faceToCell(c.packing, face, u, v, cu, cv);
        const CubeLayout& l = cubeLayout(c.packing);
        // Finds the cell that holds the face by search, so the layout table is the one place where
        // the arrangement is written down.
        for (int row = 0; row < l.rows; ++row)
            for (int col = 0; col < l.cols; ++col)
                if (l.cells[row][col] == face) {
                    const float cw = w / l.cols, ch = h / l.rows;
                    x = (col + (cu + 1.f) * 0.5f) * cw;
                    y = (row + (cv + 1.f) * 0.5f) * ch;
                    return true;
                }
        return false;
    }
    default: {
        const float f = normalisedFocal(c);
        if (f <= 0.f)
            return false;
        float px, py;
        if (c.type == eRectilinear) {
            if (d.z >= 0.f)
                return false;
            px = d.x / -d.z * f;
            py = d.y / -d.z * f;
        } else {
            const float len = d.length();
            if (len == 0.f)
                return false;
            const float theta = std::acos(std::clamp(-d.z / len, -1.f, 1.f));
            float r;
            if (!fisheyeRadius(c.fisheyeModel, theta, r))
                return false;
            const float side = std::sqrt(d.x * d.x + d.y * d.y);
            px = side > 0.f ? d.x / side * r * f : 0.f;
            py = side > 0.f ? d.y / side * r * f : 0.f;
        }
        if (hasDistortion(c))
            radial(c, px, py, c.distortionForward);
        x = (px + c.shift[0]) * halfWidth(c) + halfWidth(c);
        y = (py + c.shift[1]) * halfWidth(c) + h * 0.5f;
        return true;
    }
    }
}

bool hasPosition(const ProjectionCamera& c) { return c.position.x != 0.f || c.position.y != 0.f || c.position.z != 0.f; }

// Filter taps along one axis for a sample at index coordinate s.
int filterTaps(int filter, float s, int& first, float* w)
{
    // s counts in pixel indices, so a caller passes its position less 0.5. Position 10.25 gives s
    // = 9.75: the bilinear taps are pixels 9 and 10 with weights 0.25 and 0.75. The weight array
    // needs room for 6.
    const float f = std::floor(s);
    const float t = s - f;
    first = static_cast<int>(f);
    if (filter == eBilinear) {
        w[0] = 1.f - t;
        w[1] = t;
        return 2;
    }
    if (filter == eBicubic) {
        // Keys' cubic convolution, a = -0.5.
        const float t2 = t * t, t3 = t2 * t;
        // Halfway between two pixels, t = 0.5, the weights are -0.0625, 0.5625, 0.5625 and
        // -0.0625, which sum to 1. The first belongs to the pixel left of floor(s), hence the step
        // back below.
        w[0] = -0.5f * t3 + t2 - 0.5f * t;
        w[1] = 1.5f * t3 - 2.5f * t2 + 1.f;
        w[2] = -1.5f * t3 + 2.f * t2 + 0.5f * t;
        w[3] = 0.5f * t3 - 0.5f * t2;
        first -= 1;
        return 4;
    }
    // Lanczos, three lobes, weights normalised to sum 1.
    first -= 2;
    float sum = 0.f;
    for (int i = 0; i < 6; ++i) {
        const float x = (first + i) - s;
        float v;
        // At the centre the formula is 0 / 0, whose limit is 1.
        if (std::fabs(x) < 1e-6f)
            v = 1.f;
        else if (std::fabs(x) >= 3.f)
            v = 0.f;
        else {
            const float px = kPi * x;
            v = 3.f * std::sin(px) * std::sin(px / 3.f) / (px * px);
        }
        w[i] = v;
        sum += v;
    }
    for (int i = 0; i < 6; ++i)
        w[i] /= sum;
    return 6;
}

// How taps outside the readable span are treated.
struct AxisRule {
    // With neither flag set, taps outside the span are dropped; wrap is tested before clamp.
    int lo, hi;        // readable index span [lo, hi]
    bool wrap = false; // lat-long columns: round the sphere
    bool clamp = false;
};

int wrapIndex(int i, int lo, int hi)
{
    const int n = hi - lo + 1;
    // The remainder keeps the sign of its left operand, so for a span of 0 to 9 index -1 gives -1
    // and needs n added to reach 9. The span must not be empty, or n would be 0.
    int k = (i - lo) % n;
    if (k < 0)
        k += n;
    return lo + k;
}

} // namespace

// The result is not normalised: its component along the face axis is 1 or -1. cubeFaceOf() undoes
// these signs face by face, so the two change together.
Vector3 cubeFaceDirection(int face, float u, float v)
{
    switch (face) {
    case 0: return {1.f, v, u};
    case 1: return {-1.f, v, -u};
    case 2: return {u, 1.f, v};
    case 3: return {u, -1.f, -v};
    case 4: return {-u, v, 1.f};
    default: return {u, v, -1.f};
    }
}

// The largest component picks the face, and dividing by it gives u and v within -1 to 1: (2, 1,
// -4) is face 5 with u = 0.5, v = 0.25. On a tie X goes before Y and Y before Z. A zero vector
// returns -1 and leaves u and v unset.
int cubeFaceOf(const Vector3& d, float& u, float& v)
{
    const float ax = std::fabs(d.x), ay = std::fabs(d.y), az = std::fabs(d.z);
    if (ax == 0.f && ay == 0.f && az == 0.f)
        return -1;
    if (ax >= ay && ax >= az) {
        v = d.y / ax;
        u = d.x > 0 ? d.z / ax : -d.z / ax;
        return d.x > 0 ? 0 : 1;
    }
    if (ay >= az) {
        u = d.x / ay;
        v = d.y > 0 ? d.z / ay : -d.z / ay;
        return d.y > 0 ? 2 : 3;
    }
    v = d.y / az;
    u = d.z > 0 ? -d.x / az : d.x / az;
    return d.z > 0 ? 4 : 5;
}

SphericalProjector::SphericalProjector(const ProjectionCamera& source, const ProjectionCamera& destination,
                                       float sphereRadius, int filter)
    : source_(source), destination_(destination), sourceInverse_(source.rotation.transposed()),
      radius_(sphereRadius), filter_(filter)
{
    // A pure rotation's inverse is its transpose; keep the translation out.
    sourceInverse_.setTranslation({0, 0, 0});
}

bool SphericalProjector::destinationDirection(float x, float y, Vector3& world) const
{
    Vector3 d;
    if (!cameraDirection(destination_, x, y, d))
        return false;
    d = destination_.rotation.vtransform(d);
    d.normalize();
    if (hasPosition(destination_)) {
        // Where the ray from the camera meets the sphere, seen from the centre.
        const Vector3& p = destination_.position;
        // Solves |p + t d| = radius for t, which in this short form needs d to have length 1.
        const float b = p.dot(d);
        const float disc = b * b - (p.lengthSquared() - radius_ * radius_);
        if (disc < 0.f)
            return false;
        // The larger root is the exit point, the only one ahead for a camera inside the sphere.
        // With p = (0, 0, 5), radius 10 and d = (0, 0, -1), b is -5, disc is 100 and t is 15,
        // which hits (0, 0, -10).
        const float t = -b + std::sqrt(disc);
        if (t <= 0.f)
            return false;
        d = (p + d * t).normalized();
    }
    world = d;
    return true;
}

bool SphericalProjector::sourcePosition(const Vector3& world, float& x, float& y) const
{
    Vector3 d = world;
    // world has length 1, so scaling by the radius gives the point on the sphere that the offset
    // camera sees. For a camera at the centre the radius makes no difference.
    if (hasPosition(source_))
        d = d * radius_ - source_.position;
    return cameraPosition(source_, sourceInverse_.vtransform(d), x, y);
}

// Components are stored as whole planes one after another, zeroed at first; negative sizes count
// as 0.
PlanarImage::PlanarImage(const Box& b, int n)
    : box(b), components(n), data(static_cast<std::size_t>(std::max(0, b.w())) * std::max(0, b.h()) * std::max(0, n), 0.f)
{
}

// Pixels without a direction or source position, and those skipped by an abort, keep their former
// contents, so the caller prepares the destination and coverage beforehand. Coverage is indexed
// with the destination's box and must have the same one.
void resampleProjection(const SphericalProjector& projector, const PlanarImage& source, PlanarImage& destination,
                        const Box& region, PlanarImage* coverage, bool (*abortCheck)(const void*),
                        const void* abortData)
{
    const Box& sb = source.box;
    const Box& db = destination.box;
    const int n = std::min(source.components, destination.components);
    if (sb.w() < 1 || sb.h() < 1)
        return;
    const ProjectionCamera& src = projector.source();
    const bool latLong = src.type == eLatLong;
    const bool packed = isPackedCube(src);
    const CubeLayout* layout = packed ? &cubeLayout(src.packing) : nullptr;
    const int filter = projector.filter();
    const std::size_t dPlane = static_cast<std::size_t>(db.w()) * db.h();
    const int y0 = std::max(region.y(), db.y()), y1 = std::min(region.t(), db.t());
    const int x0 = std::max(region.x(), db.x()), x1 = std::min(region.r(), db.r());
    std::atomic<bool> stop{false};

    tbb::parallel_for(tbb::blocked_range<int>(y0, y1, 8), [&](const tbb::blocked_range<int>& rows) {
        if (stop.load(std::memory_order_relaxed))
            return;
        // Polled once per block of rows, possibly from several threads at once, so the callback
        // has to cope with that.
        if (abortCheck && abortCheck(abortData)) {
            stop = true;
            return;
        }
        float wx[6], wy[6], value[4];
        for (int y = rows.begin(); y < rows.end(); ++y) {
            for (int x = x0; x < x1; ++x) {
                Vector3 world;
                float sx, sy;
                if (!projector.destinationDirection(x + 0.5f, y + 0.5f, world) ||
                    !projector.sourcePosition(world, sx, sy))
                    continue;
                AxisRule ax{sb.x(), sb.r() - 1}, ay{sb.y(), sb.t() - 1};
                if (latLong) {
                    ax.wrap = true;
                    ay.clamp = true;
                } else if (packed) {
                    // Taps stay inside the face's own cell.
                    const float cw = float(src.width) / layout->cols, ch = float(src.height) / layout->rows;
                    // A face coordinate of exactly 1 puts sx on the far edge of its cell; at the
                    // image's right edge that would be one column too many.
                    const int col = std::clamp(int(std::floor(sx / cw)), 0, layout->cols - 1);
                    const int row = std::clamp(int(std::floor(sy / ch)), 0, layout->rows - 1);
                    // A pixel belongs to the cell that holds its centre. With width 100 and three
                    // columns, the middle cell runs from 33.33 to 66.67 and gets pixels 33 to 66.
                    ax = {std::max(sb.x(), int(std::ceil(col * cw - 0.5f))),
                          std::min(sb.r() - 1, int(std::ceil((col + 1) * cw - 0.5f)) - 1), false, true};
                    ay = {std::max(sb.y(), int(std::ceil(row * ch - 0.5f))),
                          std::min(sb.t() - 1, int(std::ceil((row + 1) * ch - 0.5f)) - 1), false, true};
                }
                int fx, fy;
                const int nx = filterTaps(filter, sx - 0.5f, fx, wx);
                const int ny = filterTaps(filter, sy - 0.5f, fy, wy);
                std::fill(value, value + 4, 0.f);
                float covered = 0.f;
                std::vector<float> extra; // more than four components: rare
                if (n > 4)
                    extra.assign(n, 0.f);
                for (int j = 0; j < ny; ++j) {
                    int iy = fy + j;
                    if (ay.clamp)
                        iy = std::clamp(iy, ay.lo, ay.hi);
                    else if (iy < ay.lo || iy > ay.hi)
                        continue;
                    for (int i = 0; i < nx; ++i) {
                        int ix = fx + i;
                        if (ax.wrap)
                            ix = wrapIndex(ix, ax.lo, ax.hi);
                        else if (ax.clamp)
                            ix = std::clamp(ix, ax.lo, ax.hi);
                        else if (ix < ax.lo || ix > ax.hi)
                            continue;
                        const float w = wx[i] * wy[j];
                        // Dropped taps are not made up for by rescaling: a bilinear sample with a
                        // column of weight 0.25 outside the box ends with covered = 0.75 and a
                        // value weighted to match.
                        covered += w;
                        const std::size_t at = static_cast<std::size_t>(iy - sb.y()) * sb.w() + (ix - sb.x());
                        for (int c = 0; c < n; ++c) {
                            const float s = source.channel(c)[at] * w;
                            if (c < 4)
                                value[c] += s;
                            else
                                extra[c] += s;
                        }
                    }
                }
                const std::size_t out = static_cast<std::size_t>(y - db.y()) * db.w() + (x - db.x());
                // This write happens even if no tap landed, so such a pixel becomes 0, unlike the
                // ones skipped earlier.
                for (int c = 0; c < n; ++c)
                    destination.data[c * dPlane + out] = c < 4 ? value[c] : extra[c];
                if (coverage)
                    coverage->data[out] = covered;
            }
        }
    });
}

} // namespace Research
} // namespace Quennel
