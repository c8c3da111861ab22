/*
 * Treats a line as a position plus a direction, and answers closest-point, intersection and
 * picking queries on it. Box queries widen the box if a tolerance is given, reject it by its
 * bounding sphere, then test twelve face triangles one by one. Distances along the line are plain
 * dot products with the direction, so it has to have unit length, which setPoints provides. In the
 * pick methods a negative tolerance is an absolute distance, while other values scale with the
 * distance from the position.
 */
#include <Tracker/Line3f.h>

#include <cmath>

namespace Quennel {
namespace TrackerGeometry {

namespace {

// Corners of each face triangle; every normal points out of the box.
const int kBoxTriangles[12][3] = {{2, 1, 0}, {2, 3, 1}, {4, 5, 6}, {6, 5, 7}, {0, 6, 2}, {0, 4, 6},
                                  {1, 3, 7}, {1, 7, 5}, {1, 4, 0}, {1, 5, 4}, {2, 7, 3}, {2, 6, 7}};

} // namespace

void Line3f::setPoints(const Vec3f& p0, const Vec3f& p1)
{
    position = p0;
    direction = (p1 - p0).normalized();
}

Vec3f Line3f::closestPoint(const Vec3f& p) const { return position + direction * (p - position).dot(direction); }

bool Line3f::closestPoints(const Line3f& other, Vec3f& onThis, Vec3f& onOther) const
{
    const Vec3f r = position - other.position;
    const Vec3f &d1 = direction, &d2 = other.direction;
    const float a = d1.dot(d2), b = d1.dot(d1), c = d2.dot(d2);
    // D is zero for parallel lines, where no single closest pair exists; the outputs are then left
    // untouched. Example: the x axis against a line along y through (2,-1,1) gives r = (-2,1,-1),
    // D = -1, s = 2, t = 1, hence (2,0,0) and (2,0,1).
    const float D = a * a - b * c;
    if (D == 0)
        return false;
    const float d1r = d1.dot(r), d2r = d2.dot(r);
    const float s = (c * d1r - a * d2r) / D, t = (a * d1r - b * d2r) / D;
    onThis = position + d1 * s;
    onOther = other.position + d2 * t;
    return true;
}

bool Line3f::intersectTriangle(const Vec3f& T0, const Vec3f& T1, const Vec3f& T2, Vec3f& point, Vec3f& barycentric,
                               bool& front) const
{
    Vec3f n = (T2 - T1).cross(T1 - T0);
    if (n.length() < 1e-10)
        return false;
    n.normalize();
    const float k = n.dot(direction);
    if (k > -1e-10f && k < 1e-10f)
        return false;
    // t may be negative: hits behind the position count too, since the line has no start.
    const float t = (T0 - position).dot(n) / k;
    const Vec3f hit = position + direction * t;
    // Drop the axis where the normal is largest, so the triangle's projection onto the other two
    // keeps the most area and E stays far from zero.
    const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
    int u, v;
    if (ax > ay && ax > az)
        u = 1, v = 2;
    else if (az < ay)
        u = 2, v = 0;
    else
        u = 0, v = 1;
    const Vec3f e1 = T1 - T0, e2 = T2 - T0, q = hit - T0;
    const float E = e2[v] * e1[u] - e2[u] * e1[v];
    if (std::fabs(E) <= 1e-10f)
        return false;
    // Solves q = alpha * e1 + beta * e2 in the two kept axes. With T0 at the origin, T1 = (2,0,0),
    // T2 = (0,2,0) and a hit at (0.5,1,0), E is 4, beta 0.5 and alpha 0.25, so the weights are
    // (0.25, 0.25, 0.5).
    const float beta = (e1[u] * q[v] - e1[v] * q[u]) / E;
    if (beta < 0 || beta > 1)
        return false;
    float alpha;
    if (std::fabs(e1[v]) > 1e-10f)
        alpha = (q[v] - e2[v] * beta) / e1[v];
    else if (std::fabs(e1[u]) > 1e-10f)
        alpha = (q[u] - e2[u] * beta) / e1[u];
    else
        return false;
    if (!(alpha >= 0 && alpha + beta <= 1))
        return false;
    barycentric = Vec3f(1 - alpha - beta, alpha, beta);
    front = n.dot(direction) < 0;
    point = hit;
    return true;
}

bool Line3f::hitsBox(const Box3f& box, Vec3f* enter, Vec3f* exit) const
{
    if (box.isEmpty())
        return false;
    const Vec3f o = box.center();
    const Vec3f q = closestPoint(o) - o, diag = box.max - box.min;
    // Half the diagonal is the radius of the sphere around the box; squaring it gives the factor
    // 0.25 and saves a root.
    if (q.dot(q) > 0.25f * diag.dot(diag))
        return false;
    bool hit = false;
    for (const auto& tri : kBoxTriangles) {
        Vec3f point, bary;
        bool front = false;
        if (!intersectTriangle(box.corner(tri[0]), box.corner(tri[1]), box.corner(tri[2]), point, bary, front))
            continue;
        hit = true;
        if (front && enter)
            *enter = point;
        if (!front && exit)
            *exit = point;
    }
    return hit;
}

bool Line3f::intersectBox(const Box3f& box, Vec3f& enter, Vec3f& exit) const { return hitsBox(box, &enter, &exit); }

bool Line3f::pickBox(float tolerance, const Box3f& box) const
{
    if (box.isEmpty())
        return false;
    double margin;
    // A non-negative tolerance is an angle in radians, turned into a width at the farthest corner:
    // 0.01 with a corner 100 away gives a margin of about 1.
    if (tolerance < 0) {
        margin = -tolerance;
    } else {
        double far = 0;
        for (int k = 0; k < 8; ++k)
            far = std::fmax(far, (box.corner(k) - position).length());
        margin = std::fmax(0.0, std::tan(static_cast<double>(tolerance)) * far);
    }
    const float m = static_cast<float>(margin);
    const Box3f grown(box.min - Vec3f(m, m, m), box.max + Vec3f(m, m, m));
    return hitsBox(grown, nullptr, nullptr);
}

bool Line3f::pickPoint(float tolerance, const Vec3f& p) const
{
    const Vec3f delta = p - position;
    const float b = delta.dot(direction);
    // Points level with or behind the position are not picked, which also keeps the division by b
    // below valid.
    if (!(b > 0))
        return false;
    const float dist = std::sqrt(delta.x * delta.x - b * b + delta.y * delta.y + delta.z * delta.z);
    if (tolerance < 0)
        return dist < -tolerance;
    return dist / b < tolerance;
}

bool Line3f::pickSegment(float tolerance, const Vec3f& s0, const Vec3f& s1, Vec3f& onSegment) const
{
    Line3f segment;
    segment.position = s0;
    segment.direction = (s1 - s0).normalized();
    Vec3f onLine, onSeg;
    if (!closestPoints(segment, onLine, onSeg))
        return false;
    // A negative dot product means the closest point lies beyond that end, so it is pulled back to
    // the end point.
    if ((onSeg - s0).dot(s1 - s0) < 0)
        onSeg = s0;
    else if ((onSeg - s1).dot(s0 - s1) < 0)
        onSeg = s1;
    // Set before the tolerance test, so the caller gets the point even when the pick then fails.
    onSegment = onSeg;
    const double dist = (onLine - onSeg).length();
    if (tolerance < 0)
        return dist < -tolerance;
    return dist / (onLine - position).length() < tolerance;
}

} // namespace TrackerGeometry
} // namespace Quennel
