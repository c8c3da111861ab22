// A box in its own frame with the matrix that places it and that matrix's
// inverse, so that it stays tight under rotation. A matrix with a determinant
// within 1e-13 of 0 leaves the singular marker (m[0][0] = FLT_MAX, all else 0)
// as the inverse.
#pragma once

#include <Tracker/Matrix4f.h>

namespace Quennel {
namespace TrackerGeometry {

class TransformedBox3f {
public:
    TransformedBox3f();
    TransformedBox3f(const Vec3f& min, const Vec3f& max);
    explicit TransformedBox3f(const Box3f& box);

    void setTransform(const Matrix4f& m);
    void applyTransform(const Matrix4f& m); // matrix = matrix * m
    bool singular() const;
    Vec3f center() const;
    Box3f project() const;
    bool contains(const Vec3f& p) const;
    float volume() const;
    void extend(const Vec3f& p);
    void extend(const TransformedBox3f& other);
    bool operator==(const TransformedBox3f& o) const { return project() == o.project(); }

    Box3f box;
    Matrix4f matrix;
    Matrix4f inverse;

private:
    void updateInverse();
};

} // namespace TrackerGeometry
} // namespace Quennel
