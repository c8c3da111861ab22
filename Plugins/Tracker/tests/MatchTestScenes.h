// Band-limited scenes for the matcher tests: a smooth texture F, a pattern
// that samples it and search pyramids that show it under a known warp
// X = A (q - c) + c + t, evaluated exactly rather than resampled.
#pragma once

#include <Tracker/MatchState.h>

#include <cmath>
#include <vector>

namespace TrackerTest {

using Norv::Image::ImageBuffer;
using Norv::Image::MatchVector;
using Norv::Image::PatternMatchState;
using Norv::Image::SampleList;

inline float sceneTexture(double x, double y)
{
    return static_cast<float>(40.0 * std::sin(0.31 * x + 0.17 * y) + 30.0 * std::cos(0.23 * x - 0.29 * y + 1.0) +
                              20.0 * std::sin(0.12 * x + 0.41 * y + 2.0) +
                              60.0 * std::exp(-((x - 14) * (x - 14) + (y - 25) * (y - 25)) / 60.0));
}

struct SceneWarp {
    double a00 = 1, a01 = 0, a10 = 0, a11 = 1; // linear part
    double tx = 0, ty = 0;                     // where pattern (0, 0)'s image lands, less the centre terms
    double cx = 0, cy = 0;
};

inline SceneWarp shifted(double tx, double ty)
{
    SceneWarp w;
    w.tx = tx, w.ty = ty;
    return w;
}

inline SceneWarp rotateScale(double angle, double scale, double tx, double ty, double cx, double cy)
{
    SceneWarp w;
    w.a00 = scale * std::cos(angle), w.a01 = -scale * std::sin(angle);
    w.a10 = scale * std::sin(angle), w.a11 = scale * std::cos(angle);
    w.tx = tx, w.ty = ty, w.cx = cx, w.cy = cy;
    return w;
}

// Search pixel at frame position (X, Y) shows F at the pattern point that the
// warp carries there.
inline float searchValue(const SceneWarp& w, double X, double Y)
{
    const double u = X - w.cx - w.tx, v = Y - w.cy - w.ty;
    const double det = w.a00 * w.a11 - w.a01 * w.a10;
    const double qx = (w.a11 * u - w.a01 * v) / det + w.cx, qy = (-w.a10 * u + w.a00 * v) / det + w.cy;
    return sceneTexture(qx, qy);
}

inline int levelSize(int size, int level)
{
    for (int i = 0; i < level; ++i)
        size = (size + 1) / 2;
    return size;
}

// Pattern pw x ph and search sw x sh, `levels` levels rounded up; level pixel
// c stands for level-0 position c * f, as the matchers read it.
inline PatternMatchState makeScene(const SceneWarp& w, int pw, int ph, int sw, int sh, int levels, int originX = 0,
                                   int originY = 0, int depth = 1)
{
    PatternMatchState s;
    s.searchOriginX = originX;
    s.searchOriginY = originY;
    for (int L = 0; L < levels; ++L) {
        const int lw = levelSize(pw, L), lh = levelSize(ph, L);
        const double fx = static_cast<double>(pw) / lw, fy = static_cast<double>(ph) / lh;
        ImageBuffer<float> p;
        p.allocate(lw, lh, depth);
        SampleList samples;
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) {
                for (int c = 0; c < depth; ++c)
                    p.at(x, y, c) = sceneTexture(fx * x, fy * y) * (1 + c);
                samples.emplace_back(x, y);
            }
        const int ox = static_cast<int>(originX / fx), oy = static_cast<int>(originY / fy);
        ImageBuffer<float> q;
        q.allocate(levelSize(sw, L), levelSize(sh, L), depth);
        for (int y = 0; y < q.height; ++y)
            for (int x = 0; x < q.width; ++x)
                for (int c = 0; c < depth; ++c)
                    q.at(x, y, c) = searchValue(w, fx * (x + ox), fy * (y + oy)) * (1 + c);
        s.patternLevels.push_back(p);
        s.patternSamples.push_back(samples);
        s.searchLevels.push_back(q);
    }
    return s;
}

inline MatchVector vec(std::initializer_list<double> values)
{
    MatchVector p(values.size());
    std::size_t i = 0;
    for (double v : values)
        p[i++] = v;
    return p;
}

inline std::vector<double> values(const MatchVector& v) { return {v.begin(), v.end()}; }

} // namespace TrackerTest
