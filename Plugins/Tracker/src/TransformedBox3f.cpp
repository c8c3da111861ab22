/*
 * Keeps a box in its own axes together with the matrix that carries it to the outside space, so
 * that a turned box stays tight. Points are row vectors: translation sits in row 3, and a matrix
 * multiplied on the right acts later. The inverse is cached and has to follow each change of the
 * matrix; a marker value in it stands for a matrix that can't be inverted. Point tests and growth
 * go through that inverse into the box's axes, and fall back on axis-aligned bounds outside when
 * it is missing.
 */
#include <Tracker/TransformedBox3f.h>

#include <cfloat>

namespace Quennel {
namespace TrackerGeometry {

namespace {

// Smallest and largest of p * column c + m[3][c] over the box, term by term.
void columnRange(const Box3f& b, const Matrix4f& m, int c, float& lo, float& hi)
{
    lo = hi = m.m[3][c];
    for (int j = 0; j < 3; ++j) {
        const float e = m.m[j][c];
        // The sign of the coefficient picks the end of the box. For a side from 1 to 3, a
        // coefficient of 2 and an offset of 5, the range is 7 to 11; with -2 it is -1 to 3.
        lo += (e > 0 ? b.min[j] : b.max[j]) * e;
        hi += (e > 0 ? b.max[j] : b.min[j]) * e;
    }
}

// Bit 1 means below -w, bit 2 above w, and 0 within. A negative w can set both: a = 0 with w = -1
// gives 3.
inline int outcode(float a, float w) { return (a < -w ? 1 : 0) | (a > w ? 2 : 0); }

// FLT_MAX in the first element is what singular() looks for; the other elements carry no meaning.
Matrix4f singularMarker()
{
    Matrix4f s(FLT_MAX, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    return s;
}

} // namespace

void Box3f::transformBy(const Matrix4f& m)
{
    // An empty box has no corners to carry, and its reversed limits would turn into meaningless
    // numbers.
    if (isEmpty())
        return;
    float wmin, wmax;
    columnRange(*this, m, 3, wmin, wmax);
    // Collected apart, because columnRange still reads the old limits for the axes that follow.
    Box3f out;
    for (int i = 0; i < 3; ++i) {
        float lo, hi;
        columnRange(*this, m, i, lo, hi);
        out.min[i] = lo / wmax;
        out.max[i] = hi / wmin;
    }
    *this = out;
}

// Returns true when the box lies wholly outside the view volume. Bits 1, 2 and 4 of cullBits ask
// for the x, y and z tests; an axis found wholly inside has its bit cleared, so a later call with
// the same bits skips it.
bool Box3f::cullTest(const Matrix4f& m, int& cullBits) const
{
    float wmin, wmax;
    columnRange(*this, m, 3, wmin, wmax);
    if (wmax < 0)
        return true; // wholly behind the viewer
    for (int axis = 0; axis < 3; ++axis) {
        const int bit = 1 << axis;
        if (!(cullBits & bit))
            continue;
        float amin, amax;
        columnRange(*this, m, axis, amin, amax);
        // A quick test on the ends of both ranges: if all four pairs are inside, or all miss on
        // the same side, no corner has to be computed.
        const int codes[4] = {outcode(amin, wmin), outcode(amin, wmax), outcode(amax, wmin), outcode(amax, wmax)};
        int any = 0, all = 3;
        for (int code : codes)
            any |= code, all &= code;
        if (any == 0) {
            cullBits &= ~bit;
            continue;
        }
        if (all)
            return true;
        // Still undecided, because the extremes of a and w may belong to different corners. The
        // eight real corners pair each a with its own w.
        any = 0;
        all = 3;
        for (int k = 0; k < 8; ++k) {
            const Vec3f p = corner(k);
            const float a = p.x * m.m[0][axis] + p.y * m.m[1][axis] + p.z * m.m[2][axis] + m.m[3][axis];
            const float w = p.x * m.m[0][3] + p.y * m.m[1][3] + p.z * m.m[2][3] + m.m[3][3];
            const int code = outcode(a, w);
            any |= code;
            all &= code;
        }
        if (any == 0)
            cullBits &= ~bit;
        else if (all)
            return true;
    }
    return false;
}

TransformedBox3f::TransformedBox3f() = default;

TransformedBox3f::TransformedBox3f(const Vec3f& min, const Vec3f& max) : box(min, max) {}

TransformedBox3f::TransformedBox3f(const Box3f& b) : box(b) {}

bool TransformedBox3f::singular() const { return inverse.m[0][0] == FLT_MAX; }

void TransformedBox3f::updateInverse()
{
    const double det = matrix.determinant();
    // The limit applies to the whole determinant, so small scales count too: a uniform scale of
    // 1e-4 gives 1e-12 and is inverted, 1e-5 gives 1e-15 and is marked singular.
    if (det > -1e-13 && det < 1e-13)
        inverse = singularMarker();
    else
        inverse = matrix.inverse();
}

void TransformedBox3f::setTransform(const Matrix4f& m)
{
    matrix = m;
    updateInverse();
}

// Adds m after the transform already held, whereas setTransform replaces it.
void TransformedBox3f::applyTransform(const Matrix4f& m)
{
    matrix = matrix * m;
    updateInverse();
}

Vec3f TransformedBox3f::center() const
{
    Vec3f c;
    matrix.transformPoint(box.center(), c);
    return c;
}

Box3f TransformedBox3f::project() const
{
    Box3f b = box;
    b.transformBy(matrix);
    return b;
}

// Exact in the box's own axes when there is an inverse; otherwise it tests the looser bounds from
// project().
bool TransformedBox3f::contains(const Vec3f& p) const
{
    if (singular())
        return project().contains(p);
    Vec3f local;
    inverse.transformPoint(p, local);
    return box.contains(local);
}

float TransformedBox3f::volume() const
{
    if (box.isEmpty())
        return 0;
    // The upper 3 x 3 part alone scales volume, so translation has no effect; a scale of 2 on each
    // axis multiplies it by 8.
    return box.volume() * matrix.determinant3(0, 1, 2, 0, 1, 2);
}

void TransformedBox3f::extend(const Vec3f& p)
{
    // Without an inverse the point can't be brought into the box's axes, so the box becomes its
    // outside bounds with an identity matrix and grows there.
    if (singular()) {
        box = project();
        matrix.setIdentity();
        inverse.setIdentity();
    }
    Vec3f local;
    inverse.transformPoint(p, local);
    box.extend(local);
}

// Grows this box to cover the other, which may change its axes as well as its limits. An empty
// other changes nothing, and an empty box takes over the other whole.
void TransformedBox3f::extend(const TransformedBox3f& other)
{
    if (other.box.isEmpty())
        return;
    if (box.isEmpty()) {
        *this = other;
        return;
    }
    const bool mine = !singular(), theirs = !other.singular();
    if (mine && theirs) {
        Box3f carried = other.box;
        // Carries the other box out through its matrix and into these axes through this inverse,
        // where the union can be taken.
        carried.transformBy(other.matrix * inverse);
        Box3f keep = box;
        keep.extend(carried);
        Box3f back = box;
        back.transformBy(matrix * other.inverse);
        Box3f take = other.box;
        take.extend(back);
        const float keepVolume = keep.isEmpty() ? 0 : keep.volume() * matrix.determinant3(0, 1, 2, 0, 1, 2);
        const float takeVolume = take.isEmpty() ? 0 : take.volume() * other.matrix.determinant3(0, 1, 2, 0, 1, 2);
        // Both unions are measured in the outside space, since their own axes may be scaled
        // differently. The smaller wins, and a tie keeps the present axes.
        if (takeVolume < keepVolume) {
            box = take;
            matrix = other.matrix;
            inverse = other.inverse;
        } else {
            box = keep;
        }
    } else if (mine) {
        Box3f carried = other.box;
        carried.transformBy(other.matrix * inverse);
        box.extend(carried);
    } else if (theirs) {
        // Only the other box has an inverse, so its axes are adopted. This box has to be carried
        // over before its matrix is overwritten.
        Box3f carried = box;
        carried.transformBy(matrix * other.inverse);
        box = other.box;
        matrix = other.matrix;
        inverse = other.inverse;
        box.extend(carried);
    } else {
        // Neither set of axes can be entered, so both boxes are joined as outside bounds under an
        // identity matrix.
        Box3f united = project();
        united.extend(other.project());
        box = united;
        matrix.setIdentity();
        inverse.setIdentity();
    }
}

} // namespace TrackerGeometry
} // namespace Quennel
