/*
 * Links image features, the tracks that join them across frames, and the 3D points the tracks
 * observe. The objects point at each other without owning one another, so adding, removing,
 * merging and destroying must update both ends of a link. Tracks keep features sorted by frame and
 * view, and multi-track points keep tracks sorted by view, which the searches and checks here rely
 * on. Points also pass sign orientation on to cameras and can be triangulated from the views of
 * one frame.
 */
#include "libTessimVR/MultiView/qnFeatures.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnTriangulation.h"

#include <algorithm>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {
const float kSmallestNormalFloat = 1.17549435e-38f;

// Halves round upwards: 2.0625 becomes 2.063, and -2.0625 becomes -2.062.
float roundToThousandth(float c) { return static_cast<float>(std::floor(c * 1000.0 + 0.5) / 1000.0); }

// The view of a track: that of its first feature's camera.
int trackView(const Track* t)
{
    const Feature* f = t->getFirstFeature();
    return (f && f->getCamera()) ? f->getCamera()->view : -1;
}
} // namespace

EuclideanPoint euclideanFromHomogeneous(const HomogeneousPoint& p)
{
    // A W too close to zero is replaced by 1, so a point at infinity returns its direction
    // undivided: (3, 4, 5, 0) gives (3, 4, 5).
    float w = p.W;
    if (std::fabs(w) <= kSmallestNormalFloat)
        w = 1.0f;
    return {p.X / w, p.Y / w, p.Z / w};
}

// ---- Feature

Feature::Feature(const Feature& other)
    : score_(other.score_), camera_(other.camera_), position_(other.position_),
      normalisedPosition_(other.normalisedPosition_), track_(nullptr), mark_(other.mark_)
{}

// The track's list holds a plain pointer, which must go before the feature does. Copies start
// without a track, so destroying one leaves the original's track alone.
Feature::~Feature()
{
    if (track_)
        track_->removeFeature(this);
}

Point3D* Feature::getPoint3D() const { return track_ ? track_->getPoint3D() : nullptr; }

bool Feature::isSurveyed() const { return track_ && track_->isSurveyed(); }

bool Feature::isUserTrack() const { return track_ && track_->isUserTrack(); }

// The normalised position depends on the camera's box and is recomputed here. With a null camera
// the old value remains.
void Feature::setCamera(Camera* camera)
{
    camera_ = camera;
    normalise();
}

void Feature::setPosition(float x, float y)
{
    position_.x = roundToThousandth(x);
    position_.y = roundToThousandth(y);
    if (camera_)
        normalise();
}

// Scales by the inclusive box size: for x0 = 0 and x1 = 719, w is 720, so x = 360 gives 0 and x =
// 720 gives 1.
void Feature::normalise()
{
    if (!camera_)
        return;
    const Box2i& b = camera_->box;
    const double w = b.x1 - b.x0 + 1, h = b.y1 - b.y0 + 1;
    normalisedPosition_.x = static_cast<float>(static_cast<double>(2.0f * position_.x) / w - 1.0);
    normalisedPosition_.y = static_cast<float>(static_cast<double>(2.0f * position_.y) / h - 1.0);
}

// ---- Track

Track::~Track()
{
    if (point_)
        point_->removeTrack(this);
    // The features live on, and a cleared pointer keeps their destructors from calling a track
    // that is gone.
    for (Feature* f : features_)
        f->track_ = nullptr;
}

bool Track::isSurveyed() const { return point_ && point_->isSurveyed(); }

unsigned Track::countFeaturesInView(int view) const
{
    unsigned n = 0;
    for (const Feature* f : features_)
        if (f->getCamera() && f->getCamera()->view == view)
            ++n;
    return n;
}

unsigned Track::countFeaturesOnFlaggedCameras() const
{
    unsigned n = 0;
    for (const Feature* f : features_)
        if (f->getCamera() && f->getCamera()->keyFrame)
            ++n;
    return n;
}

// Keeps the list ordered by frame, then view; a feature without a camera counts as frame 0, view
// 0. firstFeature_ is the first one added to an empty list, not the earliest in time. The mean is
// updated in place: two features at 0.5 plus a score of 0.8 give (2 * 0.5 + 0.8) / 3 = 0.6.
void Track::addFeature(Feature* feature, float score)
{
    if (!feature)
        return;
    const std::size_t n = features_.size();
    if (n == 0) {
        firstFeature_ = feature;
        meanScore_ = score;
    } else {
        meanScore_ = (static_cast<float>(n) * meanScore_ + score) / static_cast<float>(n + 1);
    }
    feature->score_ = score;

    const Camera* cam = feature->getCamera();
    const double frame = cam ? cam->frame : 0.0;
    const int view = cam ? cam->view : 0;
    auto key = [](const Feature* f, double& fr, int& vw) {
        const Camera* c = f->getCamera();
        fr = c ? c->frame : 0.0;
        vw = c ? c->view : 0;
    };
    // Finds the first entry not before the new key, so a new feature goes ahead of those with the
    // same frame and view.
    auto it = features_.begin();
    for (; it != features_.end(); ++it) {
        double fr;
        int vw;
        key(*it, fr, vw);
        if (fr < frame || (fr == frame && vw < view))
            continue;
        break;
    }
    // The feature may already sit anywhere among the entries of its own frame and view.
    bool present = false;
    for (auto j = it; j != features_.end(); ++j) {
        double fr;
        int vw;
        key(*j, fr, vw);
        if (fr != frame || vw != view)
            break;
        if (*j == feature) {
            present = true;
            break;
        }
    }
    if (!present && it != features_.end() && *it == feature)
        present = true;
    if (!present)
        features_.insert(it, feature);
    feature->track_ = this;
}

void Track::removeFeature(Feature* feature)
{
    auto it = std::find(features_.begin(), features_.end(), feature);
    if (it == features_.end())
        return;
    feature->track_ = nullptr;
    features_.erase(it);
    // The replacement is the front of the sorted list, whatever the order of adding.
    if (firstFeature_ == feature)
        firstFeature_ = features_.empty() ? nullptr : features_.front();
}

void Track::merge(Track& other)
{
    if (&other == this)
        return;
    // Giving each moved feature the other track's mean keeps the joint mean right: two at 0.5 and
    // three at 1.0 give 4 / 5 = 0.8. The features' own scores are overwritten by that mean.
    const float score = other.meanScore_;
    for (Feature* f : other.features_)
        addFeature(f, score);
    // Cleared directly, because removeFeature would reset the track pointers that addFeature has
    // just set to this track.
    other.features_.clear();
    other.firstFeature_ = nullptr;
}

Feature* Track::findFeature(const Camera* camera) const
{
    for (Feature* f : features_)
        if (f->getCamera() == camera)
            return f;
    return nullptr;
}

// Frame times are compared exactly. If several views share the frame, the first in list order is
// returned.
Feature* Track::findFeatureAtFrame(double frameTime) const
{
    for (Feature* f : features_)
        if (f->getCamera() && f->getCamera()->frame == frameTime)
            return f;
    return nullptr;
}

// ---- Point3D

Point3D::Point3D(Track* track) { attach(track); }

Point3D::Point3D(Track* track, float x, float y, float z) : position_{x, y, z, 1.0f}, valid_(true) { attach(track); }

Point3D::Point3D(Track* track, float X, float Y, float Z, float W) : position_{X, Y, Z, W}, valid_(true)
{
    attach(track);
}

// Sets both directions of the link, so either object can clear the other's pointer on destruction.
void Point3D::attach(Track* track)
{
    track_ = track;
    if (track)
        track->point_ = this;
}

Point3D::~Point3D()
{
    if (track_)
        track_->point_ = nullptr;
}

Vector4 Point3D::getPositionDouble() const { return Vector4(position_.X, position_.Y, position_.Z, position_.W); }

EuclideanPoint Point3D::getEuclideanPosition() const { return euclideanFromHomogeneous(position_); }

// A plain point has a single track, so losing it also makes the position invalid. Null or a
// foreign track changes nothing.
void Point3D::removeTrack(Track* track)
{
    if (!track || track != track_)
        return;
    track->point_ = nullptr;
    track_ = nullptr;
    valid_ = false;
}

// The result is in the coordinates of P: pixels for a pixel matrix, normalised for a normalised
// one.
FeaturePosition Point3D::project(const Matrix34& P) const
{
    const Vector4 X = getPositionDouble();
    const double u = P(0, 0) * X[0] + P(0, 1) * X[1] + P(0, 2) * X[2] + P(0, 3) * X[3];
    const double v = P(1, 0) * X[0] + P(1, 1) * X[1] + P(1, 2) * X[2] + P(1, 3) * X[3];
    const double w = P(2, 0) * X[0] + P(2, 1) * X[1] + P(2, 2) * X[2] + P(2, 3) * X[3];
    return {static_cast<float>(u / w), static_cast<float>(v / w)};
}

namespace {
// x^T P X for a feature's normalised position.
double signedAgreement(const Feature& f, const Matrix34& P, const Vector4& X)
{
    const FeaturePosition n = f.getNormalisedPosition();
    const double x[3] = {n.x, n.y, 1.0};
    double s = 0.0;
    for (int r = 0; r < 3; ++r)
        s += x[r] * (P(r, 0) * X[0] + P(r, 1) * X[1] + P(r, 2) * X[2] + P(r, 3) * X[3]);
    return s;
}
} // namespace

// If P X = k x, then x^T P X = k |x|^2 has the sign of k. For x = (0, 0, 1) and P X = (0, 0, -2)
// the sum is -2, so P is negated and the point then agrees with the camera.
void Point3D::orientCameras()
{
    if (!track_)
        return;
    // The flood may change the track's list only through orientation, never its members.
    for (Feature* f : track_->getFeatures()) {
        Camera* c = f->getCamera();
        if (!c || c->pointsOriented || !c->pixelMatrix.valid)
            continue;
        const Matrix34& P = c->normalisedMatrix.P;
        if (signedAgreement(*f, P, getPositionDouble()) < 0.0)
            c->setNormalisedProjection(-P);
        // Set before the call, because orientPoints may lead back to this camera and the flag ends
        // the recursion.
        c->pointsOriented = true;
        c->orientPoints();
    }
}

// ---- MultiTrackPoint3D

MultiTrackPoint3D::MultiTrackPoint3D(Track* track) : Point3D(track) { addTrack(track); }

MultiTrackPoint3D::MultiTrackPoint3D(Track* track, float x, float y, float z) : Point3D(track, x, y, z)
{
    // The base constructor links the track as the main one, but only addTrack enters it in the
    // list.
    addTrack(track);
}

MultiTrackPoint3D::MultiTrackPoint3D(Track* track, float X, float Y, float Z, float W) : Point3D(track, X, Y, Z, W)
{
    addTrack(track);
}

MultiTrackPoint3D::~MultiTrackPoint3D()
{
    for (Track* t : tracks_)
        setTrackPoint(t, nullptr);
    tracks_.clear();
    // The base destructor runs next and would otherwise follow track_ once more.
    track_ = nullptr;
}

// Inserts before the first track of a higher view: with views 0, 2, 2 a track of view 1 goes to
// index 1 and another of view 2 to the end. A track without a view counts as -1 and comes first. A
// track already present is met before any higher view, so it is not added twice.
void MultiTrackPoint3D::addTrack(Track* track)
{
    if (!track)
        return;
    const int view = trackView(track);
    for (auto it = tracks_.begin(); it != tracks_.end(); ++it) {
        if (view < trackView(*it)) {
            tracks_.insert(it, track);
            setTrackPoint(track, this);
            return;
        }
        if (*it == track)
            return;
    }
    tracks_.push_back(track);
    setTrackPoint(track, this);
}

bool MultiTrackPoint3D::hasTrack(const Track* track) const
{
    return std::find(tracks_.begin(), tracks_.end(), track) != tracks_.end();
}

void MultiTrackPoint3D::merge(MultiTrackPoint3D& other)
{
    if (&other == this)
        return;
    for (Track* t : other.tracks_)
        addTrack(t);
    // addTrack has already pointed these tracks at this point. Emptying the list keeps the other
    // point's destructor from resetting them.
    other.tracks_.clear();
    other.track_ = nullptr;
}

bool MultiTrackPoint3D::hasDistinctViews() const
{
    if (tracks_.size() < 2)
        return false;
    // Equal views are neighbours in the sorted list, so comparing with the previous one suffices:
    // 0, 1, 1 fails. Starting at -1 also rejects a track that has no view.
    int previous = -1;
    for (const Track* t : tracks_) {
        const int view = trackView(t);
        if (view == previous)
            return false;
        previous = view;
    }
    return true;
}

bool MultiTrackPoint3D::triangulate(float& error, int frame)
{
    std::vector<Matrix34> cameras;
    std::vector<FeaturePosition> observations;
    for (const Track* t : tracks_) {
        const Feature* f = t->findFeatureAtFrame(static_cast<double>(frame));
        if (!f)
            continue;
        cameras.push_back(f->getCamera()->normalisedMatrix.P);
        observations.push_back(f->getNormalisedPosition());
    }
    // Two observations are the least that fix a point. On failure, error and position keep their
    // old values.
    if (observations.size() < 2)
        return false;
    float X[4];
    triangulateLinear(X, cameras, observations, false);
    error = computeReprojectionErrors(X, cameras, observations);
    position_ = {X[0], X[1], X[2], X[3]};
    return true;
}

void MultiTrackPoint3D::removeTrack(Track* track)
{
    auto it = std::find(tracks_.begin(), tracks_.end(), track);
    if (track && track == track_) {
        setTrackPoint(track, nullptr);
        track_ = nullptr;
        if (it != tracks_.end())
            tracks_.erase(it);
        // Losing the main track promotes the first remaining one, which has the lowest view; other
        // removals leave track_ alone.
        if (!tracks_.empty())
            track_ = tracks_.front();
        return;
    }
    if (it == tracks_.end())
        return;
    setTrackPoint(track, nullptr);
    tracks_.erase(it);
}

// ---- SurveyPoint

Vector4 SurveyPoint::getPositionDouble() const { return Vector4(position_.X, position_.Y, position_.Z, position_.W); }

// Follows the same rule as other points: (2, 4, 6, 2) gives (1, 2, 3), and a W of 0 leaves the
// coordinates undivided.
EuclideanPoint SurveyPoint::getEuclideanPosition() const { return euclideanFromHomogeneous(position_); }

} // namespace MultiView
} // namespace Quennel
