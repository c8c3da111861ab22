/*
 * Owns the cameras, tracks, points and survey points of a shot through raw pointers, and deletes
 * them when they are removed or the sequence ends. The removal methods keep the links between
 * these lists consistent: features go through their camera, and a point goes with its track. The
 * error methods share one pattern, summing squared distances over observations in cameras with a
 * valid matrix and taking the root at the end. The RMS methods answer -1 when nothing could be
 * measured, so callers must test for that before using the value.
 */
#include "libTessimVR/MultiView/qnSequence.h"

#include "qnPointerLists.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Quennel {
namespace MultiView {

Sequence::Sequence() : lensModel_(1) { transform_.set_identity(); }

Sequence::~Sequence() { clear(); }

// Track ids start again from 0 and the transform returns to identity, but the lens model is kept.
void Sequence::clear()
{
    for (Camera* c : cameras_)
        delete c;
    cameras_.clear();
    for (Track* t : tracks_)
        delete t;
    tracks_.clear();
    for (Point3D* p : points_)
        delete p;
    points_.clear();
    for (SurveyPoint* s : surveyPoints_)
        delete s;
    surveyPoints_.clear();
    // rootCamera_ refers to an entry of cameras_ and does not own it, so it must not survive the
    // deletions above.
    rootCamera_ = nullptr;
    nextTrackId_ = 0;
    transform_.set_identity();
}

// Drops the results and keeps the input: cameras, features, tracks, survey points and the lens
// model stay, while matrices and points go and each track is enabled again.
void Sequence::resetSolution()
{
    for (Camera* c : cameras_) {
        c->pixelMatrix.clear();
        c->normalisedMatrix.clear();
        c->pointsOriented = false;
    }
    for (Track* t : tracks_)
        t->enabled = true;
    for (Point3D* p : points_)
        delete p;
    points_.clear();
    transform_.set_identity();
}

void Sequence::removeSurveyPoints(bool resetTransform)
{
    for (SurveyPoint* s : surveyPoints_)
        delete s;
    surveyPoints_.clear();
    if (resetTransform)
        transform_.set_identity();
}

// Deletes the unlocked tracks with their features and then the points left without a track. With
// resetCameras it also deletes cameras that have no features left and clears the solution.
void Sequence::removeUnlockedTracks(bool resetCameras)
{
    std::vector<Track*> kept;
    for (Track* t : tracks_) {
        if (t->isLocked()) {
            kept.push_back(t);
            continue;
        }
        // Copied before the track is deleted, because the features still have to be removed from
        // their cameras afterwards.
        const std::list<Feature*> former = t->getFeatures();
        delete t;
        for (Feature* f : former)
            f->getCamera()->deleteFeature(f);
    }
    tracks_.swap(kept);
    removePointsWithoutTrack();
    // Ids become list positions, so ids remembered elsewhere are stale after this call. Kept
    // tracks 3 and 7 become 0 and 1, and the next new track gets 2.
    for (std::size_t i = 0; i < tracks_.size(); ++i)
        tracks_[i]->id = static_cast<int>(i);
    nextTrackId_ = static_cast<int>(tracks_.size());
    if (!resetCameras)
        return;
    std::vector<Camera*> cameras;
    for (Camera* c : cameras_) {
        if (!c->features.empty()) {
            cameras.push_back(c);
            continue;
        }
        if (c == rootCamera_)
            rootCamera_ = nullptr;
        delete c;
    }
    cameras_.swap(cameras);
    // Runs after the swap, so it visits the surviving cameras and not the deleted ones.
    resetSolution();
}

void Sequence::releaseImages()
{
    for (Camera* c : cameras_)
        c->releaseImages();
}

// The frame must match exactly; returns nullptr when there is no such camera.
Camera* Sequence::findCamera(int view, double frame) const
{
    for (Camera* c : cameras_)
        if (c->view == view && c->frame == frame)
            return c;
    return nullptr;
}

Track* Sequence::findTrack(int id) const
{
    for (Track* t : tracks_)
        if (t->id == id)
            return t;
    return nullptr;
}

// Does not look for an existing camera of the same view and frame; findOrCreateCamera does.
Camera* Sequence::addCamera(int view, const Box2i& box, double frame, float downscale, float pixelAspect)
{
    Camera* c = new Camera(view, box, frame, downscale);
    c->pixelAspect = pixelAspect;
    insertCamera(c);
    return c;
}

// Keeps cameras_ sorted by frame. Among equal frames the new camera goes last: adding frame 2 to
// 1, 2, 2, 5 places it just before 5.
void Sequence::insertCamera(Camera* camera)
{
    auto it = std::find_if(cameras_.begin(), cameras_.end(), [&](const Camera* c) { return c->frame > camera->frame; });
    cameras_.insert(it, camera);
}

// Overwrites any id the track had, and takes ownership.
void Sequence::addTrack(Track* track)
{
    tracks_.push_back(track);
    track->id = nextTrackId_++;
}

void Sequence::addPoint(Point3D* point) { points_.push_back(point); }

void Sequence::addSurveyPoint(SurveyPoint* point) { surveyPoints_.push_back(point); }

Camera* Sequence::findOrCreateCamera(const UserTrackObservation& o, const Box2i& box, float downscale,
                                     float pixelAspect)
{
    Camera* c = findCamera(o.view, o.frame);
    if (c)
        return c;
    c = new Camera(o.view, box, o.frame, downscale);
    c->pixelAspect = pixelAspect;
    insertCamera(c);
    return c;
}

// Returns nullptr for an empty list, so no track without observations is created here. Cameras
// missing for an observation are created with the given box, downscale and aspect.
Track* Sequence::addUserTrack(const std::vector<UserTrackObservation>& observations, const Box2i& box, float downscale,
                              float pixelAspect)
{
    if (observations.empty())
        return nullptr;
    Track* track = new Track();
    track->userTrack = true;
    track->locked = true;
    for (const UserTrackObservation& o : observations) {
        Camera* c = findOrCreateCamera(o, box, downscale, pixelAspect);
        Feature* f = new Feature(c);
        f->setPosition(o.x, o.y);
        c->features.push_back(f);
        track->addFeature(f, 1.0f);
        // Set last, so that the observation's own score is the one the feature ends up with.
        f->setScore(o.score);
    }
    addTrack(track);
    return track;
}

// Replaces the observations but keeps the Track object and its id, so pointers to the track remain
// good. An empty list leaves the track without features.
void Sequence::updateUserTrack(Track* track, const std::vector<UserTrackObservation>& observations, const Box2i& box,
                               float downscale, float pixelAspect)
{
    removeTrackFeatures(track);
    for (const UserTrackObservation& o : observations) {
        Camera* c = findOrCreateCamera(o, box, downscale, pixelAspect);
        Feature* f = new Feature(c);
        f->setPosition(o.x, o.y);
        c->addFeature(f);
        track->addFeature(f, 1.0f);
        f->setScore(o.score);
    }
}

void Sequence::removeCamera(Camera* camera)
{
    if (!eraseFirst(cameras_, camera))
        return;
    delete camera;
    if (rootCamera_ == camera)
        rootCamera_ = nullptr;
}

void Sequence::removeTrack(Track* track, bool deleteFeatures) { removeTracks({track}, deleteFeatures); }

// Tracks that do not belong to the sequence are skipped. The track's point is deleted as well,
// whatever deleteFeatures says.
void Sequence::removeTracks(const std::vector<Track*>& tracks, bool deleteFeatures)
{
    for (Track* track : tracks) {
        if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end())
            continue;
        const std::list<Feature*> former = track->getFeatures();
        Point3D* point = track->getPoint3D();
        eraseFirst(tracks_, track);
        // The destructor already ran the point's removeTrack for this track, so a second
        // call (which would only compare the pointer) has nothing left to do.
        delete track;
        if (deleteFeatures)
            for (Feature* f : former)
                f->getCamera()->deleteFeature(f);
        // Both the point and the features were fetched before the track was deleted, since it can
        // no longer be asked here.
        if (point && eraseFirst(points_, point))
            delete point;
    }
}

// Works on a copy because removeFeature changes the list being walked. Features are detached from
// the track first and deleted second, so the track never refers to a deleted feature.
void Sequence::removeTrackFeatures(Track* track)
{
    const std::list<Feature*> former = track->getFeatures();
    for (Feature* f : former)
        track->removeFeature(f);
    for (Feature* f : former)
        f->getCamera()->deleteFeature(f);
}

void Sequence::removePoint(Point3D* point)
{
    if (eraseFirst(points_, point))
        delete point;
}

void Sequence::removePoints(const std::vector<Point3D*>& points)
{
    for (Point3D* p : points)
        removePoint(p);
}

void Sequence::removePointsWithoutTrack()
{
    std::vector<Point3D*> kept;
    for (Point3D* p : points_) {
        if (p->getTrack())
            kept.push_back(p);
        else
            delete p;
    }
    points_.swap(kept);
}

// Changes the model alone; feature positions follow only when undistortFeatures is called. To
// change lenses, restore the positions first, then set the model, then undistort.
void Sequence::setLensModel(const LensModel& lens) { lensModel_ = lens; }

bool Sequence::undistortFeatures()
{
    if (!lensModel_.hasDistortion())
        return true;
    for (Camera* c : cameras_)
        c->undistortFeatures(lensModel_);
    return true;
}

void Sequence::restoreFeaturePositions()
{
    for (Camera* c : cameras_)
        c->restoreFeaturePositions();
}

// Squared pixel distance between the projected point and the undistorted observation. The camera's
// pixelMatrix must be valid, which the callers check.
float Sequence::squaredError(const Point3D& point, const Feature& feature) const
{
    const Camera* c = feature.getCamera();
    const FeaturePosition p = point.project(c->pixelMatrix.P);
    const FeaturePosition o = c->getUndistortedPosition(feature, lensModel_);
    const float dx = p.x - o.x, dy = p.y - o.y;
    return dx * dx + dy * dy;
}

// Pools the observations instead of averaging per point, so long tracks weigh more. Squared errors
// 1, 1 and 4 give sqrt(6 / 3) = 1.41.
double Sequence::computeRmsError(const std::vector<Point3D*>& points) const
{
    double sum = 0.0;
    long count = 0;
    for (const Point3D* p : points) {
        if (!p->getTrack() || !p->isValid())
            continue;
        for (const Feature* f : p->getTrack()->getFeatures()) {
            if (!f->getCamera()->pixelMatrix.valid)
                continue;
            sum += squaredError(*p, *f);
            ++count;
        }
    }
    return count == 0 ? -1.0 : std::sqrt(sum / count);
}

// Does not ask whether the point is valid, so the solver can use it to store an error on a point
// it has just marked invalid.
double Sequence::computeRmsError(const Point3D* point) const
{
    if (!point || !point->getTrack())
        return -1.0;
    double sum = 0.0;
    long count = 0;
    for (const Feature* f : point->getTrack()->getFeatures()) {
        if (!f->getCamera()->pixelMatrix.valid)
            continue;
        sum += squaredError(*point, *f);
        ++count;
    }
    return count == 0 ? -1.0 : std::sqrt(sum / count);
}

// Compares squared distances and takes one root at the end. A track without a valid camera gives 0
// here, not -1.
double Sequence::computeMaxError(const Point3D* point) const
{
    if (!point || !point->getTrack())
        return -1.0;
    float largest = 0.0f;
    for (const Feature* f : point->getTrack()->getFeatures())
        if (f->getCamera()->pixelMatrix.valid)
            largest = std::max(largest, squaredError(*point, *f));
    return std::sqrt(static_cast<double>(largest));
}

double Sequence::computeRmsError(const Camera* camera) const
{
    if (!camera || !camera->pixelMatrix.valid || camera->features.empty())
        return -1.0;
    // The cast only serves the vector overload, which reads the cameras as const.
    return computeRmsError(std::vector<Camera*>{const_cast<Camera*>(camera)});
}

double Sequence::computeRmsError(const std::vector<Camera*>& cameras) const
{
    double sum = 0.0;
    long count = 0;
    for (const Camera* c : cameras) {
        if (!c->pixelMatrix.valid)
            continue;
        for (const Feature* f : c->features) {
            const Point3D* p = f->getPoint3D();
            if (!p || !p->isValid())
                continue;
            sum += squaredError(*p, *f);
            ++count;
        }
    }
    return count == 0 ? -1.0 : std::sqrt(sum / count);
}

double Sequence::computeFeatureError(const Feature* feature) const
{
    const Point3D* p = feature ? feature->getPoint3D() : nullptr;
    if (!p || !feature->getCamera()->pixelMatrix.valid)
        return -1.0;
    return std::sqrt(static_cast<double>(squaredError(*p, *feature)));
}

namespace {
// Adds to the caller's totals, so that one point and the whole sequence can be measured by the
// same loop. The point must have a track.
void addNormalisedErrors(const Point3D& point, double& sum, long& count)
{
    for (const Feature* f : point.getTrack()->getFeatures()) {
        const Camera* c = f->getCamera();
        if (!c->normalisedMatrix.valid)
            continue;
        const FeaturePosition p = point.project(c->normalisedMatrix.P);
        const FeaturePosition o = f->getNormalisedPosition();
        const float dx = p.x - o.x, dy = p.y - o.y;
        sum += dx * dx + dy * dy;
        ++count;
    }
}
} // namespace

double Sequence::computeNormalisedRmsError(const Point3D* point) const
{
    if (!point || !point->getTrack())
        return -1.0;
    double sum = 0.0;
    long count = 0;
    addNormalisedErrors(*point, sum, count);
    return count == 0 ? -1.0 : std::sqrt(sum / count);
}

double Sequence::computeNormalisedRmsError() const
{
    double sum = 0.0;
    long count = 0;
    for (const Point3D* p : points_)
        if (p->getTrack() && p->isValid())
            addNormalisedErrors(*p, sum, count);
    return count == 0 ? -1.0 : std::sqrt(sum / count);
}

// Derives the threshold from the errors stored in the points, without projecting anything again.
// The floor is sqrt(9.0), about 3. A median error of 2 gives 1.4826 * 2.5 * 2 = 7.41, while a
// median of 0.5 gives 1.85 and the floor is returned.
double Sequence::computeErrorThreshold() const
{
    const float floorValue = std::sqrt(414720.0f * 2.1701389e-5f);
    std::vector<float> errors;
    for (const Point3D* p : points_)
        if (p->isValid())
            errors.push_back(p->getError());
    if (errors.empty())
        return floorValue;
    // With an even count this is the upper of the two middle values: four errors give the third
    // smallest.
    const std::size_t rank = errors.size() / 2;
    std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(rank), errors.end());
    return std::max(floorValue, 1.4826f * 2.5f * errors[rank]);
}

} // namespace MultiView
} // namespace Quennel
