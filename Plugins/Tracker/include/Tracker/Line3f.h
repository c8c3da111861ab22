// An infinite line (position and unit direction) with closest points and the
// picking tests of the tracker's geometry library. A negative tolerance is an
// absolute distance; zero or more an angle as seen from the position.
#pragma once

#include <Tracker/Geometry.h>

namespace Quennel {
namespace TrackerGeometry {

class Line3f {
public:
    Line3f() = default;
    Line3f(const Vec3f& p0, const Vec3f& p1) { setPoints(p0, p1); }
    void setPoints(const Vec3f& p0, const Vec3f& p1);

    Vec3f closestPoint(const Vec3f& p) const;
    // False (nothing written) for parallel lines.
    bool closestPoints(const Line3f& other, Vec3f& onThis, Vec3f& onOther) const;
    bool intersectBox(const Box3f& box, Vec3f& enter, Vec3f& exit) const;
    bool intersectTriangle(const Vec3f& t0, const Vec3f& t1, const Vec3f& t2, Vec3f& point, Vec3f& barycentric,
                           bool& front) const;
    bool pickBox(float tolerance, const Box3f& box) const;
    bool pickPoint(float tolerance, const Vec3f& p) const;
    bool pickSegment(float tolerance, const Vec3f& s0, const Vec3f& s1, Vec3f& onSegment) const;

    Vec3f position;
    Vec3f direction;

private:
    // Bounding-sphere rejection, then the twelve face triangles.
    bool hitsBox(const Box3f& box, Vec3f* enter, Vec3f* exit) const;
};

} // namespace TrackerGeometry
} // namespace Quennel
