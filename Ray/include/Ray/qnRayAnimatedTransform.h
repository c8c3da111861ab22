#pragma once

// A 4x4 transform over the shutter: one decomposed keyframe per motion sample,
// translations on a cubic spline, rotations by spherical quadrangle interpolation and
// scale/shear linearly. Filled and prepared on one thread, then only read (the render
// threads call evaluate and keyframeAt concurrently).

#include <Ray/qnRayQuaternion.h>

#include <vector>

namespace Quennel {
namespace Ray {

class AnimatedTransform {
public:
    struct Keyframe {
        Matrix44f matrix;  // exactly as added
        Vec3f translation; // T of the decomposition
        Quatf rotation;    // of R of the decomposition
        Matrix44f scale;   // S of the decomposition
        float time = 0.0f;

        // translation(translation) * rotation.toMatrix() * scale
        Matrix44f compose() const;
    };

    std::vector<Keyframe> keyframes;
    std::vector<Quatf> rotationControlPoints;
    std::vector<Vec3f> translationSecondDerivatives;
    // Set by the owner: true for evaluate, false for keyframeAt.
    bool interpolate = false;

    // A second key at an existing time (exact comparison) is ignored.
    void addKeyframe(const Matrix44f& M, float t);
    // Sorts by time and precomputes; run after the last addKeyframe.
    void prepare();
    Matrix44f evaluate(float t) const;
    // The stored matrix of the last keyframe below t (clamped to the ends).
    const Matrix44f& keyframeAt(float t) const;
    float startTime() const;
    float endTime() const;
    // Empties the keyframes and precomputed arrays; the flag stays.
    void clear();
};

} // namespace Ray
} // namespace Quennel
