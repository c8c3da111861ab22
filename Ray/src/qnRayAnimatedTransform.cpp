/*
 * Interpolates a transform over time from keyframes split into translation, rotation and scale.
 * Keys are collected first, prepare then sorts them and works out the curve data, and evaluate
 * reads both. With more than two keys evaluate indexes arrays that prepare sizes, so prepare must
 * run after the last key is added and before the first evaluation. Times outside the keys clamp to
 * the first or last one.
 */
#include <Ray/qnRayAnimatedTransform.h>

#include <algorithm>

namespace Quennel {
namespace Ray {

Matrix44f AnimatedTransform::Keyframe::compose() const
{
    // With column vectors the scale acts first and the translation last. evaluate multiplies in
    // the same order, so a time on a key and one just beside it agree.
    return Matrix44f::translation(translation) * rotation.toMatrix() * scale;
}

void AnimatedTransform::addKeyframe(const Matrix44f& M, float t)
{
    // The first key given for a time wins. Distinct times keep the interval lengths that prepare
    // and evaluate divide by from being zero.
    for (const Keyframe& k : keyframes)
        if (k.time == t)
            return;
    Keyframe k;
    Matrix44f R;
    M.decompose(k.translation, R, k.scale);
    k.matrix = M;
    k.rotation = Quatf::fromMatrix(R);
    k.time = t;
    keyframes.push_back(k);
}

void AnimatedTransform::prepare()
{
    std::sort(keyframes.begin(), keyframes.end(), [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
    const size_t n = keyframes.size();
    // q and -q are the same rotation, but blending across a negative dot product would take the
    // long way round. Going forward compares each key with a predecessor whose sign is already
    // settled.
    for (size_t i = 1; i < n; ++i)
        if (keyframes[i - 1].rotation.dot(keyframes[i].rotation) < 0.0f)
            keyframes[i].rotation = -keyframes[i].rotation;
    if (n <= 2)
        return;

    rotationControlPoints.assign(n, Quatf(1.0f, 0.0f, 0.0f, 0.0f));
    rotationControlPoints[0] = keyframes[0].rotation;
    rotationControlPoints[n - 1] = keyframes[n - 1].rotation;
    // Inner control points for spherical cubic interpolation: the logarithms of the steps to both
    // neighbours are summed and a quarter of that is taken back from the key. The end keys have
    // one neighbour and serve as their own control points.
    for (size_t i = 1; i + 1 < n; ++i) {
        const Quatf& q = keyframes[i].rotation;
        Quatf inv = q.conjugate() * rsqrtRefined(q.dot(q));
        Quatf sum = (inv * keyframes[i + 1].rotation).log() + (inv * keyframes[i - 1].rotation).log();
        rotationControlPoints[i] = q * (sum * -0.25f).exp();
    }

    translationSecondDerivatives.assign(n, Vec3f());
    std::vector<float> u(n);
    for (int c = 0; c < 3; ++c) {
        auto p = [&](size_t i) { return keyframes[i].translation[c]; };
        auto t = [&](size_t i) { return keyframes[i].time; };
        auto y = [&](size_t i) -> float& { return translationSecondDerivatives[i][c]; };
        std::fill(u.begin(), u.end(), 0.0f);
        y(0) = -0.5f;
        float chord = (p(1) - p(0)) / (t(1) - t(0));
        // The start slope is clamped to the slope of the first chord, so this term is zero. The
        // formula for y(n - 1) lacks such a term for the same reason.
        u[0] = (3.0f / (t(1) - t(0))) * (chord - chord);
        // Forward sweep of a tridiagonal system. Until the backward loop runs, y holds elimination
        // factors, not second derivatives.
        for (size_t i = 1; i + 1 < n; ++i) {
            float sig = (t(i) - t(i - 1)) / (t(i + 1) - t(i - 1));
            float P = sig * y(i - 1) + 2.0f;
            y(i) = (sig - 1.0f) / P;
            u[i] = (p(i + 1) - p(i)) / (t(i + 1) - t(i)) - (p(i) - p(i - 1)) / (t(i) - t(i - 1));
            u[i] = (6.0f * u[i] / (t(i + 1) - t(i - 1)) - sig * u[i - 1]) / P;
        }
        y(n - 1) = (-0.5f * u[n - 2]) / (0.5f * y(n - 2) + 1.0f);
        // Runs from n - 2 down to 0, as y(n - 1) is already final.
        for (size_t k = n - 1; k-- > 0;)
            y(k) = y(k) * y(k + 1) + u[k];
    }
}

namespace {

// Index of the first keyframe whose time is not less than t.
size_t lowerBound(const std::vector<AnimatedTransform::Keyframe>& keys, float t)
{
    return std::lower_bound(keys.begin(), keys.end(), t,
                            [](const AnimatedTransform::Keyframe& k, float v) { return k.time < v; }) -
           keys.begin();
}

} // namespace

Matrix44f AnimatedTransform::evaluate(float t) const
{
    const size_t n = keyframes.size();
    if (n == 0)
        return Matrix44f::identity();
    if (n == 1 || t <= keyframes[0].time)
        return keyframes[0].compose();
    if (t >= keyframes[n - 1].time)
        return keyframes[n - 1].compose();
    // The clamps above leave t strictly between the end keys, so j is at least 1 and i is valid.
    size_t j = lowerBound(keyframes, t);
    if (keyframes[j].time == t)
        return keyframes[j].compose();
    size_t i = j - 1;
    const Keyframe& a = keyframes[i];
    const Keyframe& b = keyframes[j];
    float h = b.time - a.time;
    float v = (t - a.time) / h;
    float w = 1.0f - v;

    Vec3f T = a.translation * w + b.translation * v;
    Quatf q = slerp(a.rotation, b.rotation, v);
    if (n > 2) {
        const Vec3f& ya = translationSecondDerivatives[i];
        const Vec3f& yb = translationSecondDerivatives[j];
        // Both weights are 0 at the keys, so the curve still passes through them; halfway each is
        // 0.125 - 0.5 = -0.375.
        float ka = w * w * w - w, kb = v * v * v - v;
        for (int c = 0; c < 3; ++c)
            T[c] += (ka * ya[c] + kb * yb[c]) * (h * h) * 0.16666667f;
        // The blend factor is 0 at both keys and 0.5 halfway.
        q = slerp(q, slerp(rotationControlPoints[i], rotationControlPoints[j], v), 2.0f * v * w);
    }
    Matrix44f S = a.scale * w + b.scale * v;
    return Matrix44f::translation(T) * q.toMatrix() * S;
}

const Matrix44f& AnimatedTransform::keyframeAt(float t) const
{
    const size_t n = keyframes.size();
    if (n == 0)
        return Matrix44f::identity();
    if (n == 1 || t <= keyframes[0].time)
        return keyframes[0].matrix;
    if (t >= keyframes[n - 1].time)
        return keyframes[n - 1].matrix;
    // Steps rather than interpolates: with keys at 0, 1 and 2, t = 1.5 finds index 2 and returns
    // the matrix given for key 1.
    return keyframes[lowerBound(keyframes, t) - 1].matrix;
}

float AnimatedTransform::startTime() const { return keyframes.empty() ? 0.0f : keyframes.front().time; }

float AnimatedTransform::endTime() const { return keyframes.empty() ? 0.0f : keyframes.back().time; }

void AnimatedTransform::clear()
{
    keyframes.clear();
    rotationControlPoints.clear();
    translationSecondDerivatives.clear();
}

} // namespace Ray
} // namespace Quennel
