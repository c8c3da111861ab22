/*
 * Keeps a camera's features, links, projection matrices and images in step. The projection is held
 * in pixel and in normalised form, and setting either one derives the other. Features belong to
 * the camera and are deleted through one shared routine, while links are plain pointers to other
 * cameras. Lens distortion can be taken out of the features in place, with the old positions saved
 * by index until they are restored.
 */
#include "libTessimVR/MultiView/qnCamera.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace Quennel {
namespace MultiView {

// Deletes every listed feature the predicate picks, once even when it is listed twice, and
// takes all of its entries out; the others keep their order.
template <class Predicate> void Camera::deleteFeaturesWhere(Predicate pick)
{
    std::vector<Feature*> kept, doomed;
    std::unordered_set<const Feature*> seen;
    kept.reserve(features.size());
    for (Feature* f : features) {
        if (seen.count(f))
            continue;
        if (pick(f)) {
            doomed.push_back(f);
            seen.insert(f);
        } else {
            kept.push_back(f);
        }
    }
    // The list is swapped before anything is deleted, so it holds no pointer to a dead feature
    // while the destructors run.
    features.swap(kept);
    for (Feature* f : doomed)
        delete f;
}

Camera::Camera(int viewIndex, const Box2i& sourceBox, double frameTime, float downscale)
    : view(viewIndex), frame(frameTime)
{
    // Box corners are inclusive, hence the 1 added here and taken off again below: 0 to 1919 is
    // 1920 wide, and a downscale of 2 gives 0 to 959.
    const float w = static_cast<float>(sourceBox.x1 - sourceBox.x0 + 1);
    const float h = static_cast<float>(sourceBox.y1 - sourceBox.y0 + 1);
    box.x0 = 0;
    box.y0 = 0;
    box.x1 = static_cast<int>(w / downscale) - 1;
    box.y1 = static_cast<int>(h / downscale) - 1;
    // Fits the image into 720 x 576 without enlarging it. At 1920 x 1080 and downscale 1 the
    // smaller ratio is 0.375; at downscale 2 it is 0.75 of the already halved box.
    analysisScale = std::min(1.0f, downscale * std::min(720.0f / w, 576.0f / h));
}

Camera::~Camera()
{
    // Takes this camera out of its neighbours' lists so that they keep no dangling pointer. Only
    // cameras in its own list are visited, so links need to be held on both sides.
    for (Camera* other : links) {
        auto it = std::find(other->links.begin(), other->links.end(), this);
        if (it != other->links.end())
            other->links.erase(it);
    }
    deleteFeaturesWhere([](const Feature*) { return true; });
}

void Camera::setPixelProjection(const Matrix34& P)
{
    pixelMatrix.setProjection(P);
    const double w = box.width(), h = box.height();
    // Maps pixel 0 to -1 and pixel w to 1, and likewise in y. The box is taken to start at 0, as
    // the constructor sets it.
    Matrix33 N(0.0);
    N(0, 0) = 2.0 / w;
    N(0, 2) = -1.0;
    N(1, 1) = 2.0 / h;
    N(1, 2) = -1.0;
    N(2, 2) = 1.0;
    normalisedMatrix.setProjection(N * P);
}

void Camera::setNormalisedProjection(const Matrix34& P)
{
    normalisedMatrix.setProjection(P);
    const double w = box.width(), h = box.height();
    // The inverse mapping: normalised 0 at width 1920 becomes pixel 960.
    Matrix33 M(0.0);
    M(0, 0) = w / 2.0;
    M(0, 2) = w / 2.0;
    M(1, 1) = h / 2.0;
    M(1, 2) = h / 2.0;
    M(2, 2) = 1.0;
    pixelMatrix.setProjection(M * P);
}

// Unlike the setters, this allows for a box that does not start at 0. For 0 to 1919 the offset is
// -1920 / 1920 = -1, the same as theirs.
Matrix33 Camera::getNormalisationMatrix() const
{
    const float w = static_cast<float>(box.width()), h = static_cast<float>(box.height());
    Matrix33 N(0.0);
    N(0, 0) = 2.0 / w;
    N(0, 2) = -(box.x0 + box.x1 + 1) / static_cast<double>(w);
    N(1, 1) = 2.0 / h;
    N(1, 2) = -(box.y0 + box.y1 + 1) / static_cast<double>(h);
    N(2, 2) = 1.0;
    return N;
}

// Uses the same normalised units as the metric adjusters, with -1 in the last place, so a point in
// front has negative depth before K is applied.
Matrix33 Camera::getKnownCalibration() const
{
    const double w = box.width(), h = box.height();
    const double fx = 2.0 * knownFocalLength / w;
    Matrix33 K(0.0);
    K(0, 0) = fx;
    K(1, 1) = fx * pixelAspect * (w / h);
    K(2, 2) = -1.0;
    return K;
}

LensDistortion Camera::makeLensDistortion(const LensModel& lens) const
{
    return LensDistortion(lens, LensImageFrame(box.x0, box.y0, box.x1, box.y1, pixelAspect), 5);
}

FeaturePosition Camera::getUndistortedPosition(const Feature& feature, const LensModel& lens) const
{
    const FeaturePosition p = feature.getPosition();
    // Saved positions mean that the features are already undistorted, and doing it again would
    // move them twice.
    if (!savedPositions.empty() || !lens.hasDistortion())
        return p;
    const LensPoint u = makeLensDistortion(lens).undistortPoint(LensPoint{p.x, p.y});
    return {u.x, u.y};
}

FeaturePosition Camera::getDistortedPosition(FeaturePosition position, const LensModel& lens) const
{
    if (!lens.hasDistortion())
        return position;
    const LensPoint d = makeLensDistortion(lens).distortPoint(LensPoint{position.x, position.y});
    return {d.x, d.y};
}

// Returns false and changes nothing when the features are already undistorted or the lens has no
// distortion.
bool Camera::undistortFeatures(const LensModel& lens)
{
    if (!savedPositions.empty() || !lens.hasDistortion())
        return false;
    const LensDistortion evaluator = makeLensDistortion(lens);
    savedPositions.reserve(features.size());
    for (Feature* f : features) {
        const FeaturePosition p = f->getPosition();
        savedPositions.push_back(p);
        LensPoint u{p.x, p.y};
        evaluator.undistortPointInPlace(u);
        f->setPosition(u.x, u.y);
    }
    return true;
}

bool Camera::restoreFeaturePositions()
{
    // Positions are matched by index, so features must not be added, removed or reordered between
    // the two calls. A differing count is refused and the saved positions stay.
    if (features.size() != savedPositions.size())
        return false;
    for (std::size_t i = 0; i < features.size(); ++i)
        features[i]->setPosition(savedPositions[i].x, savedPositions[i].y);
    savedPositions.clear();
    return true;
}

// Flips the sign of homogeneous points so that their projection agrees with the feature seen.
// Marks tell which points are done, so the caller clears them to start afresh.
void Camera::orientPoints()
{
    const Matrix34& P = normalisedMatrix.P;
    for (Feature* f : features) {
        Point3D* p = f->getPoint3D();
        if (!p || !p->isValid() || p->isMarked())
            continue;
        const FeaturePosition n = f->getNormalisedPosition();
        const Vector4 X = p->getPositionDouble();
        const double x[3] = {n.x, n.y, 1.0};
        double d = 0.0;
        // Dot product of the feature (x, y, 1) with the projected point. Both describe the same
        // image point up to scale, so a negative value means opposite signs.
        for (int r = 0; r < 3; ++r)
            d += x[r] * (P(r, 0) * X[0] + P(r, 1) * X[1] + P(r, 2) * X[2] + P(r, 3) * X[3]);
        if (d < 0.0) {
            const HomogeneousPoint h = p->getPosition();
            p->setPosition(-h.X, -h.Y, -h.Z, -h.W);
        }
        // Marked before orientCameras runs, so the point is skipped if this method is reached
        // again.
        p->setMarked(true);
        p->orientCameras();
    }
}

bool Camera::isPointBehind(const HomogeneousPoint& point) const
{
    const Matrix34& P = normalisedMatrix.P;
    double d = P(2, 0) * static_cast<double>(point.X) + P(2, 1) * static_cast<double>(point.Y) +
               P(2, 2) * static_cast<double>(point.Z) + P(2, 3) * static_cast<double>(point.W);
    // A homogeneous point and its negative are the same point, so the sign of W is divided out: -2
    // with W = -1 counts as 2, in front. Zero also counts as in front.
    if (point.W < 0.0f)
        d = -d;
    return d < 0.0;
}

bool Camera::hasMorePointsBehind() const
{
    int behind = 0, inFront = 0;
    for (const Feature* f : features) {
        const Point3D* p = f->getPoint3D();
        if (!p)
            continue;
        if (isPointBehind(p->getPosition()))
            ++behind;
        else
            ++inFront;
    }
    // A tie returns false.
    return behind > inFront;
}

// The camera owns the feature from now on and will delete it.
void Camera::addFeature(Feature* feature) { features.push_back(feature); }

void Camera::deleteFeature(Feature* feature)
{
    // A feature that is not listed here is left alone, not deleted.
    if (std::find(features.begin(), features.end(), feature) == features.end())
        return;
    // A second entry of the same feature would dangle once it is deleted.
    deleteFeaturesWhere([feature](const Feature* f) { return f == feature; });
}

void Camera::deleteUntrackedFeatures()
{
    deleteFeaturesWhere([](const Feature* f) { return !f->hasTrack(); });
}

void Camera::removeMaskedFeatures(const QnTexture<float>& mask, bool removeWhereSet, float maskScale)
{
    deleteFeaturesWhere([&](const Feature* f) {
        const FeaturePosition p = f->getPosition();
        // Feature positions are scaled to the mask and cut to whole texels.
        const int ix = static_cast<int>(p.x * maskScale);
        const int iy = static_cast<int>(p.y * maskScale);
        const float m = mask.texel(ix, iy);
        // Only values near 1 or near 0 count; a soft value such as 0.5 removes nothing in either
        // mode.
        return removeWhereSet ? m > 0.9999f : m < 0.0001f;
    });
}

void Camera::scaleFeatures(float factor)
{
    for (Feature* f : features) {
        const FeaturePosition p = f->getPosition();
        f->setPosition(p.x * factor, p.y * factor);
    }
}

// Adds one direction only, and a repeated link is ignored.
void Camera::addLink(Camera* camera)
{
    if (!hasLink(camera))
        links.push_back(camera);
}

void Camera::removeLink(Camera* camera)
{
    auto it = std::find(links.begin(), links.end(), camera);
    if (it != links.end())
        links.erase(it);
}

bool Camera::hasLink(const Camera* camera) const
{
    return std::find(links.begin(), links.end(), camera) != links.end();
}

void Camera::releaseImages()
{
    image.releaseData();
    gradient.releaseData();
    // Assigning an empty texture also drops the pyramid levels above the base.
    imagePyramid.assign(QnTexture<float>());
    gradientPyramid.assign(QnTexture<KvVec2, KvVec2>());
}

} // namespace MultiView
} // namespace Quennel
