#pragma once

// Per-pixel geometry of the lens projector: unproject a target pixel onto
// the projection sphere, optionally turn the sphere, project the point into
// the source lens. Everything is inline single precision so that the kernel
// rows stay free of calls; the kernel dispatches once per band on the two
// projection types.

#include <cmath>
#include <cstdint>

#include "FastAtan.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageProjection {
namespace Lens {

using Quennel::Base::kDegToRadF;
using Quennel::Base::kHalfPiF;
using Quennel::Base::kPiF;
constexpr float kRMax = 1.4142135f;
constexpr float kInvalid = -1000.f;
// Sphere radii that a projection between two centred lenses uses as given
// (by magnitude); any other counts as 1.
constexpr float kLeastCentredRadius = 1e-3f;
constexpr float kMostCentredRadius = 1e6f;

struct V3 {
    float x, y, z;
};
inline V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 normalise(V3 a) { return a * (1.f / std::sqrt(dot(a, a))); }
inline bool isZero(V3 a) { return a.x == 0.f && a.y == 0.f && a.z == 0.f; }

struct M3 {
    float m[3][3];
    V3 operator*(V3 v) const
    {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z, m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
    // Transpose times v.
    V3 tmul(V3 v) const
    {
        return {m[0][0] * v.x + m[1][0] * v.y + m[2][0] * v.z, m[0][1] * v.x + m[1][1] * v.y + m[2][1] * v.z,
                m[0][2] * v.x + m[1][2] * v.y + m[2][2] * v.z};
    }
    M3 transposed() const
    {
        M3 t;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                t.m[r][c] = m[c][r];
        return t;
    }
};

inline M3 product(const M3& a, const M3& b)
{
    M3 p;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            p.m[r][c] = a.m[r][0] * b.m[0][c] + a.m[r][1] * b.m[1][c] + a.m[r][2] * b.m[2][c];
    return p;
}

// Ry(y) Rx(x) Rz(z) of angles in degrees, acting on column vectors.
inline M3 rotationYXZ(const float deg[3])
{
    const float ax = deg[0] * kDegToRadF, ay = deg[1] * kDegToRadF, az = deg[2] * kDegToRadF;
    const float cx = std::cos(ax), sx = std::sin(ax), cy = std::cos(ay), sy = std::sin(ay);
    const float cz = std::cos(az), sz = std::sin(az);
    const M3 rx{{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
    const M3 ry{{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
    const M3 rz{{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
    return product(product(ry, rx), rz);
}

// The kernel's user parameters; member initialisers are the defaults.
// Side 1 is the source (what the map points into), side 2 the target grid.
struct SideParams {
    float focal = 1.75f;
    float sensor[2] = {5.f, 5.f};
    float shift[2] = {0.f, 0.f};
    float k[3] = {0.f, 0.f, 0.f};
    float position[3] = {0.f, 0.f, 0.f};
    float rotation[3] = {0.f, 0.f, 0.f};
    std::int32_t type = 1;
    std::int32_t fisheyeModel = 1;
    std::int32_t cubeLayout = 1;
    bool undistort = true;
    float size[2] = {1408.f, 1408.f};

    // The target side starts as a 4096 x 2048 lat-long grid.
    static SideParams targetDefaults()
    {
        SideParams p;
        p.type = 2;
        p.size[0] = 4096.f;
        p.size[1] = 2048.f;
        return p;
    }
};

struct SharedParams {
    float sphereRotation[3] = {0.f, 0.f, 0.f};
    float depths[3] = {100.f, 100.f, 100.f};
    float zoneEdges[2] = {0.f, 1.f};
    float zoneFalloffs[2] = {0.f, 0.f};
    bool invert = false;
    bool direction = true;
};

// Values derived once per launch.
struct Side {
    float F = 1.f;            // normalised focal 2 f / w
    float cx = 0.f, cy = 0.f; // centre
    float h = 1.f;            // half width, the unit of both axes
    float W = 1.f, H = 1.f;
    M3 R{};
    V3 P{0.f, 0.f, 0.f};
    int type = 0, model = 0, layout = 0;
    bool distort = false, undistort = true;
    float k1 = 0.f, k2 = 0.f, k3 = 0.f, sx = 0.f, sy = 0.f;
};

struct LensSetup {
    Side src, dst;
    M3 Q{};
    bool rotateSphere = false;
    bool zoned = false;
    float south = 100.f, equator = 100.f, north = 100.f;
    float a0 = 0.f, a1 = 0.f, b1 = kPiF, b0 = kPiF;
    float southFalloff = 0.f, northFalloff = 0.f;
};

inline Side makeSide(const SideParams& p)
{
    Side s;
    s.F = 2.f * p.focal / p.sensor[0];
    s.W = p.size[0];
    s.H = p.size[1];
    s.cx = s.W / 2.f;
    s.cy = s.H / 2.f;
    s.h = s.W / 2.f;
    s.R = rotationYXZ(p.rotation);
    s.P = {p.position[0], p.position[1], p.position[2]};
    s.type = p.type;
    s.model = p.fisheyeModel;
    s.layout = p.cubeLayout;
    s.undistort = p.undistort;
    s.k1 = p.k[0];
    s.k2 = p.k[1];
    s.k3 = p.k[2];
    s.sx = p.shift[0];
    s.sy = p.shift[1];
    const bool panoramic = p.type == 2 || p.type == 3;
    s.distort = !panoramic && (s.sx != 0.f || s.sy != 0.f || s.k1 != 0.f || s.k2 != 0.f || s.k3 != 0.f);
    return s;
}

inline LensSetup makeSetup(const SideParams& source, const SideParams& target, const SharedParams& shared)
{
    LensSetup s;
    s.src = makeSide(source);
    s.dst = makeSide(target);
    M3 S = rotationYXZ(shared.sphereRotation);
    if (shared.invert)
        S = S.transposed();
    s.Q = shared.direction ? S : S.transposed();
    s.rotateSphere =
        shared.sphereRotation[0] != 0.f || shared.sphereRotation[1] != 0.f || shared.sphereRotation[2] != 0.f;
    // A radius is a size: a negative one is its magnitude, as the sphere hit
    // (which squares it) already takes it. Seen from the centre the radius
    // changes no direction; a radius of 0, one whose square leaves the
    // floats, or one so small that the projections' absolute limits reject
    // its points, would (every ray then meets the sphere at one point or
    // none): there it counts as 1.
    const bool centred = isZero(s.src.P) && isZero(s.dst.P);
    const auto radius = [centred](float r) {
        const float size = std::fabs(r);
        return centred && !(size >= kLeastCentredRadius && size <= kMostCentredRadius) ? 1.f : size;
    };
    s.south = radius(shared.depths[0]);
    s.equator = radius(shared.depths[1]);
    s.north = radius(shared.depths[2]);
    s.zoned = !(s.south == s.equator && s.equator == s.north);
    s.southFalloff = shared.zoneFalloffs[0];
    s.northFalloff = shared.zoneFalloffs[1];
    s.a0 = shared.zoneEdges[0] * kPiF;
    s.a1 = (shared.zoneEdges[0] + shared.zoneFalloffs[0]) * kPiF;
    s.b1 = (shared.zoneEdges[1] - shared.zoneFalloffs[1]) * kPiF;
    s.b0 = shared.zoneEdges[1] * kPiF;
    return s;
}

// Sphere radius seen along dir.
inline float depth(const LensSetup& s, V3 dir)
{
    if (!s.zoned)
        return s.south;
    const V3 w = s.Q * dir;
    const float alpha = Fast::atan2(std::sqrt(w.x * w.x + w.z * w.z), -w.y); // from straight down
    if (alpha < s.a0)
        return s.south;
    if (alpha >= s.a1 && alpha < s.b1)
        return s.equator;
    if (alpha >= s.b0)
        return s.north;
    if (alpha >= s.a0 && alpha < s.a1) {
        const float k = (std::cos(kPiF * (alpha - s.a0) / (s.southFalloff * kPiF)) + 1.f) / 2.f;
        return k * s.south + (1.f - k) * s.equator;
    }
    if (alpha >= s.b1 && alpha < s.b0) {
        const float k = (std::cos(kPiF * (alpha - s.b1) / (s.northFalloff * kPiF)) + 1.f) / 2.f;
        return k * s.equator + (1.f - k) * s.north;
    }
    return 0.f;
}

// Far intersection of the ray from P along dir with the sphere. A position
// outside the sphere looking away from it has no hit.
inline bool sphereHit(const LensSetup& s, V3 P, V3 dir, V3& X)
{
    const float r = depth(s, dir);
    const float a = dot(dir, dir), b = 2.f * dot(dir, P), c = dot(P, P) - r * r;
    const float disc = b * b - 4.f * a * c;
    if (!(disc >= 0.f))
        return false;
    const float t = (-b + std::sqrt(disc)) / (2.f * a);
    X = P + dir * t;
    return true;
}

// Radial factor 1 + K1 r + K2 r^2 + K3 r^3 inside rmax, 1 beyond.
inline float radialFactor(const Side& d, float r) { return r < kRMax ? 1.f + r * (d.k1 + r * (d.k2 + r * d.k3)) : 1.f; }

// The inverse of distort(m) = shift + m d(|m|) at n, by a golden-section
// search along the ray from the shift (at most 20 rounds).
inline void inverseDistort(const Side& d, float nx, float ny, float& mx, float& my)
{
    const float vx = nx - d.sx, vy = ny - d.sy;
    const float L = std::sqrt(vx * vx + vy * vy);
    if (L == 0.f) {
        mx = nx;
        my = ny;
        return;
    }
    const float ux = vx / L, uy = vy / L;
    const auto e = [&](float t) {
        const float f = t * radialFactor(d, t);
        return std::fabs(d.sx + ux * f - nx) + std::fabs(d.sy + uy * f - ny);
    };
    const float g = 2.f - (1.f + std::sqrt(5.f)) / 2.f;
    float a = 0.f, b = L * kRMax, c = L;
    bool right = b - c > c - a;
    float x = right ? c + g * (b - c) : c - g * (c - a);
    for (int round = 0; std::fabs(b - a) > 1e-5f * (std::fabs(c) + std::fabs(x)) && round < 20; ++round) {
        if (e(x) < e(c)) {
            (right ? a : b) = c;
            c = x;
        } else {
            (right ? b : a) = x;
        }
        right = b - c > c - a;
        x = right ? c + g * (b - c) : c - g * (c - a);
    }
    const float t = (a + b) / 2.f;
    mx = ux * t;
    my = uy * t;
}

// Distortion step of a side: pixel position in, pixel position out.
inline void distortionStep(const Side& d, float& px, float& py)
{
    const float nx = (px - d.cx) / d.h, ny = (py - d.cy) / d.h;
    float mx, my;
    if (d.undistort) {
        const float f = radialFactor(d, std::sqrt(nx * nx + ny * ny));
        mx = d.sx + nx * f;
        my = d.sy + ny * f;
    } else {
        inverseDistort(d, nx, ny, mx, my);
    }
    px = mx * d.h + d.cx;
    py = my * d.h + d.cy;
}

// Fisheye models: angle from the axis to normalised radius and back.
inline float fisheyeRadius(int model, float F, float theta)
{
    switch (model) {
    case 0:
        return 2.f * F * std::tan(theta / 2.f);
    case 1:
        return F * theta;
    case 2:
        return 2.f * F * std::sin(theta / 2.f);
    case 3:
        return F * std::sin(theta);
    default:
        return 0.f;
    }
}
inline float fisheyeTheta(int model, float F, float rho)
{
    switch (model) {
    case 0:
        return 2.f * Fast::atan2(rho, 2.f * F);
    case 1:
        return rho / F;
    case 2:
        return 2.f * std::asin(rho / (2.f * F));
    case 3:
        return std::asin(rho / F);
    default:
        return 0.f;
    }
}

// Cube face ray (face-local l, z = -1) to a world direction.
inline V3 faceToDirection(int face, float lx, float ly)
{
    const V3 r = normalise(V3{lx, ly, -1.f});
    switch (face) {
    case 5:
        return r;
    case 4:
        return {-r.x, r.y, -r.z};
    case 3:
        return {r.x, r.z, -r.y};
    case 2:
        return {r.x, -r.z, r.y};
    case 1:
        return {r.z, r.y, -r.x};
    default:
        return {-r.z, r.y, r.x};
    }
}

inline float signOf(float v) { return v > 0.f ? 1.f : (v < 0.f ? -1.f : 0.f); }
inline bool insideUnit(float v) { return v >= -1.f && v < 1.f; }

// Face and face-local coordinates of a target pixel in a cube layout.
inline bool cubeCell(const Side& d, float px, float py, int& face, float& lx, float& ly)
{
    switch (d.layout) {
    case 0: {
        float nx = (px - d.cx) / d.cx, ny = (py - d.cy) / d.cy;
        const float gx = signOf(nx), gy = signOf(ny);
        if (signOf(nx - gx) == gx && signOf(ny - gy) == gy) {
            // A corner beyond the single face folds onto its three neighbours.
            const float ex = nx - gx, ey = ny - gy;
            const float rho = std::sqrt(ex * ex + ey * ey);
            float beta = Fast::atan2(ey, ex);
            if (nx < -1.f && ny < -1.f)
                beta = 3.f * (kHalfPiF - (beta - kPiF)) - kHalfPiF;
            else if (nx < -1.f && ny >= 1.f)
                beta = 3.f * (kHalfPiF - (beta - kHalfPiF)) - kPiF;
            else if (nx >= 1.f && ny >= 1.f)
                beta = 3.f * (kHalfPiF - beta) + kHalfPiF;
            else if (nx >= 1.f && ny < -1.f)
                beta = 3.f * (kHalfPiF - (beta - 3.f * kHalfPiF));
            nx = gx + rho * std::cos(beta);
            ny = gy + rho * std::sin(beta);
        }
        const bool ix = insideUnit(nx), iy = insideUnit(ny);
        if (ix && iy) {
            face = 5, lx = nx, ly = ny;
        } else if (nx < -1.f && iy) {
            face = 1, lx = nx + 2.f, ly = ny;
        } else if (nx >= 1.f && iy) {
            face = 0, lx = nx - 2.f, ly = ny;
        } else if (ny >= 1.f && ix) {
            face = 2, lx = nx, ly = ny - 2.f;
        } else if (ny < -1.f && ix) {
            face = 3, lx = nx, ly = ny + 2.f;
        } else {
            return false;
        }
        return true;
    }
    case 1:
    case 2:
    case 3: {
        const int cols = d.layout == 1 ? 4 : (d.layout == 2 ? 6 : 3);
        const int rows = d.layout == 1 ? 3 : (d.layout == 2 ? 1 : 2);
        const float cw = d.W / static_cast<float>(cols), ch = d.H / static_cast<float>(rows);
        const float fx = std::floor(px / cw), fy = std::floor(py / ch);
        if (!(fx >= 0.f && fx < static_cast<float>(cols) && fy >= 0.f && fy < static_cast<float>(rows)))
            return false;
        const int kx = static_cast<int>(fx), ky = static_cast<int>(fy);
        // Positions inside the grid are not negative: the remainder is p - k cell.
        lx = (px - fx * cw - cw / 2.f) / (cw / 2.f);
        ly = (py - fy * ch - ch / 2.f) / (ch / 2.f);
        if (d.layout == 2) {
            face = kx;
            return true;
        }
        if (d.layout == 1) {
            static constexpr int kRow1[4] = {1, 5, 0, 4};
            if (ky == 1)
                face = kRow1[kx];
            else if (kx == 1)
                face = ky == 0 ? 3 : 2;
            else
                return false;
            return true;
        }
        if (ky == 1) {
            static constexpr int kRow1[3] = {1, 5, 0};
            face = kRow1[kx];
            return true;
        }
        const float ox = lx, oy = ly;
        if (kx == 0)
            face = 2, lx = -oy, ly = ox;
        else if (kx == 1)
            face = 4, lx = oy, ly = -ox;
        else
            face = 3, lx = -oy, ly = ox;
        return true;
    }
    default:
        return false;
    }
}

// Target pixel position to a point on the sphere.
template <int Type> inline bool unproject(const LensSetup& s, float px, float py, V3& X)
{
    const Side& d = s.dst;
    if constexpr (Type == 0) {
        const float nx = (px - d.cx) / d.h, ny = (py - d.cy) / d.h;
        const V3 ray = normalise(V3{nx / d.F, ny / d.F, -1.f});
        return sphereHit(s, d.P, d.R * ray, X);
    } else if constexpr (Type == 1) {
        const float nx = (px - d.cx) / d.h, ny = (py - d.cy) / d.h;
        const float rho = std::sqrt(nx * nx + ny * ny);
        V3 ray{0.f, 0.f, -1.f};
        if (rho > 1e-5f) {
            float theta = fisheyeTheta(d.model, d.F, rho);
            float sgn = 1.f;
            if (theta > kHalfPiF) {
                theta = kPiF - theta;
                sgn = -1.f;
            }
            ray = normalise(V3{nx / rho, ny / rho, -sgn / std::tan(theta)});
        }
        return sphereHit(s, d.P, d.R * ray, X);
    } else if constexpr (Type == 2) {
        const float lambda = 2.f * kPiF * (px / d.W), phi = kPiF * (py / d.H);
        const float sp = std::sin(phi);
        const V3 dir = d.R * V3{-std::sin(lambda) * sp, -std::cos(phi), std::cos(lambda) * sp};
        X = dir * depth(s, dir);
        return true;
    } else if constexpr (Type == 3) {
        int face = 0;
        float lx = 0.f, ly = 0.f;
        if (!cubeCell(d, px, py, face, lx, ly))
            return false;
        return sphereHit(s, d.P, d.R * faceToDirection(face, lx, ly), X);
    } else {
        return false;
    }
}

// Cube face of a direction and the face-local projection q.
inline int cubeFace(V3 v, float& qx, float& qy)
{
    const float ax = std::fabs(v.x), ay = std::fabs(v.y), az = std::fabs(v.z);
    int face;
    V3 l;
    if (ax >= ay && ax >= az)
        face = v.x <= 0.f ? 1 : 0, l = v.x <= 0.f ? V3{-v.z, v.y, v.x} : V3{v.z, v.y, -v.x};
    else if (ay >= az)
        face = v.y <= 0.f ? 3 : 2, l = v.y <= 0.f ? V3{v.x, -v.z, v.y} : V3{v.x, v.z, -v.y};
    else
        face = v.z <= 0.f ? 5 : 4, l = v.z <= 0.f ? v : V3{-v.x, v.y, -v.z};
    if (std::fabs(l.z) > 1e-5f) {
        qx = -l.x / l.z;
        qy = -l.y / l.z;
    } else {
        qx = qy = 0.f;
    }
    return face;
}

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Placement of a face-local q in the source cube layout.
inline bool cubePlace(const Side& d, int face, float qx, float qy, float& ox, float& oy)
{
    if (d.layout == 0) {
        if (face == 5) {
            ox = qx * (d.W / 2.f) + d.W / 2.f;
            oy = qy * (d.H / 2.f) + d.H / 2.f;
        } else {
            ox = oy = kInvalid;
        }
        return true;
    }
    float cw, ch, gx, gy;
    if (d.layout == 1) {
        static constexpr float kOx[6] = {2, 0, 1, 1, 3, 1}, kOy[6] = {1, 1, 2, 0, 1, 1};
        cw = d.W / 4.f, ch = d.H / 3.f, gx = kOx[face], gy = kOy[face];
    } else if (d.layout == 2) {
        cw = d.W / 6.f, ch = d.H, gx = static_cast<float>(face), gy = 0.f;
    } else if (d.layout == 3) {
        static constexpr float kOx[6] = {2, 0, 0, 2, 1, 1}, kOy[6] = {1, 1, 0, 0, 0, 1};
        cw = d.W / 3.f, ch = d.H / 2.f, gx = kOx[face], gy = kOy[face];
        const float ax = qx, ay = qy;
        if (face == 2 || face == 3)
            qx = ay, qy = -ax;
        else if (face == 4)
            qx = -ay, qy = ax;
    } else {
        return false;
    }
    ox = gx * cw + clampf(qx * cw / 2.f + cw / 2.f, 0.5f, cw - 0.5f);
    oy = gy * ch + clampf(qy * ch / 2.f + ch / 2.f, 0.5f, ch - 0.5f);
    return true;
}

// A point on the sphere to a source pixel position.
template <int Type> inline bool project(const LensSetup& s, V3 X, float& qx, float& qy)
{
    const Side& d = s.src;
    if constexpr (Type == 0) {
        const V3 v = d.R.tmul(X - d.P);
        float ax = 0.f, ay = 0.f;
        if (std::fabs(v.z) > 1e-5f) {
            ax = -d.F * v.x / v.z;
            ay = -d.F * v.y / v.z;
        }
        qx = ax * d.h + d.cx;
        qy = ay * d.h + d.cy;
        return v.z < -1e-5f;
    } else if constexpr (Type == 1) {
        const V3 v = normalise(d.R.tmul(X - d.P));
        const float rho = std::sqrt(v.x * v.x + v.y * v.y);
        float ax = 0.f, ay = 0.f;
        if (rho > 1e-5f) {
            const float r = fisheyeRadius(d.model, d.F, Fast::atan2(rho, -v.z));
            ax = v.x * r / rho;
            ay = v.y * r / rho;
        }
        qx = ax * d.h + d.cx;
        qy = ay * d.h + d.cy;
        return true;
    } else if constexpr (Type == 2) {
        const V3 v = d.R.tmul(X);
        const float lambda = Fast::atan2(v.x, -v.z), phi = Fast::atan2(v.y, std::sqrt(v.x * v.x + v.z * v.z));
        qx = (lambda + kPiF) / (2.f * kPiF) * d.W;
        qy = (phi + kHalfPiF) / kPiF * d.H;
        return true;
    } else if constexpr (Type == 3) {
        float fx, fy;
        const int face = cubeFace(d.R.tmul(X - d.P), fx, fy);
        return cubePlace(d, face, fx, fy, qx, qy);
    } else {
        return false;
    }
}

// Source distortion and normalisation of a projected position q; false
// when the result is no position (a degenerate ray).
inline bool finishPixel(const LensSetup& s, float qx, float qy, float& mx, float& my)
{
    if (s.src.distort)
        distortionStep(s.src, qx, qy);
    // A one-pixel source normalises by 1 rather than dividing by zero.
    mx = (qx - 0.5f) / (s.src.W > 1.f ? s.src.W - 1.f : 1.f);
    my = (qy - 0.5f) / (s.src.H > 1.f ? s.src.H - 1.f : 1.f);
    // A degenerate ray (zero depth, a model outside its range) is no ray.
    return std::isfinite(mx) && std::isfinite(my);
}

// One target pixel: position p (pixel units, centres at +0.5) to the
// normalised source position; false when no valid ray reaches the source.
template <int TargetType, int SourceType>
inline bool mapPixel(const LensSetup& s, float px, float py, float& mx, float& my)
{
    if (s.dst.distort)
        distortionStep(s.dst, px, py);
    V3 X;
    if (!unproject<TargetType>(s, px, py, X))
        return false;
    if (s.rotateSphere)
        X = s.Q * X;
    float qx, qy;
    if (!project<SourceType>(s, X, qx, qy))
        return false;
    return finishPixel(s, qx, qy, mx, my);
}

// The same, for types known only at run time (tests, single probes).
inline bool mapPixelAny(const LensSetup& s, float px, float py, float& mx, float& my)
{
    using Fn = bool (*)(const LensSetup&, float, float, float&, float&);
    static constexpr Fn kTable[4][4] = {
        {mapPixel<0, 0>, mapPixel<0, 1>, mapPixel<0, 2>, mapPixel<0, 3>},
        {mapPixel<1, 0>, mapPixel<1, 1>, mapPixel<1, 2>, mapPixel<1, 3>},
        {mapPixel<2, 0>, mapPixel<2, 1>, mapPixel<2, 2>, mapPixel<2, 3>},
        {mapPixel<3, 0>, mapPixel<3, 1>, mapPixel<3, 2>, mapPixel<3, 3>},
    };
    const int t = s.dst.type, u = s.src.type;
    if (t < 0 || t > 3 || u < 0 || u > 3)
        return false;
    return kTable[t][u](s, px, py, mx, my);
}

} // namespace Lens
} // namespace ImageProjection
} // namespace Qir
