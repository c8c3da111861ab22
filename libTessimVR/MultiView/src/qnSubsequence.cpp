/*
 * Holds one solvable group of cameras and the tracks they share, and ranks such groups against
 * each other. The constructor picks the tracks worth solving. The solution is then copied between
 * this object and the shared sequence by applyToSequence and the two read methods, so the sequence
 * holds one working solution at a time. Groups are linked through children_ in both directions,
 * and merging moves camera and point objects from one group to another by pointer. Each group
 * deletes the objects it holds at that moment.
 */
#include "libTessimVR/MultiView/qnSubsequence.h"

#include "qnPointerLists.h"

#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <sstream>

namespace Quennel {
namespace MultiView {

namespace {
constexpr float kSmallestNormal = 1.1754944e-38f;

} // namespace

Vector3 SubsequencePoint::getEuclideanPosition() const
{
    // A point at or near infinity has a weight close to zero. Dividing by 1 instead returns its
    // direction and avoids an overflow or a division by zero. A weight that is not a number also
    // takes this branch.
    const double w = std::fabs(position_[3]) > kSmallestNormal ? position_[3] : 1.0;
    return Vector3(position_[0] / w, position_[1] / w, position_[2] / w);
}

// Chooses points by counting, in Track::support, how many features of the given cameras lie on
// each enabled track. Support is scratch space shared by the whole sequence, so two groups must
// not be constructed on one sequence at the same time.
Subsequence::Subsequence(Sequence& sequence, const std::vector<Camera*>& cameras, bool nodal)
    : nodal_(nodal), rmsError_(FLT_MAX)
{
    transform_.set_identity();
    for (Camera* c : cameras)
        cameras_.push_back(new SubsequenceCamera(c));
    // Clears counts left by other code before this group adds its own.
    for (Track* t : sequence.getTracks())
        t->support = 0.0f;
    for (Camera* c : cameras)
        for (Feature* f : c->features)
            if (f->getTrack() && f->getTrack()->isEnabled())
                f->getTrack()->support += 1.0f;
    // A surveyed track seen at least once has its count replaced by the locked limit used below,
    // so a locked surveyed track qualifies from a single observation.
    const float surveyCount = nodal ? 1.0f : 2.0f;
    for (SurveyPoint* s : sequence.getSurveyPoints()) {
        Track* t = s->getTrack();
        if (t && t->support >= 1.0f) {
            t->support = surveyCount;
            ++surveyCount_;
        }
    }
    // A nodal group accepts a track with one observation. With free motion a track needs three, or
    // two if it is locked: an unlocked track with two features is left out.
    const float plain = nodal ? 1.0f : 3.0f;
    const float locked = nodal ? 1.0f : 2.0f;
    for (Track* t : sequence.getTracks()) {
        if (t->support >= plain || (t->isLocked() && t->support >= locked))
            points_.push_back(new SubsequencePoint(t));
        t->support = 0.0f;
    }
}

Subsequence::~Subsequence() { clear(); }

// Children point back at this group, so they must drop that link before the list is emptied, or
// they would keep a dangling pointer after destruction. The cameras and tracks themselves belong
// to the sequence and stay.
void Subsequence::clear()
{
    for (Subsequence* child : children_)
        child->removeChild(this);
    for (SubsequenceCamera* c : cameras_)
        delete c;
    cameras_.clear();
    for (SubsequencePoint* p : points_)
        delete p;
    points_.clear();
    children_.clear();
    solved_ = false;
    selected_ = false;
    rmsError_ = FLT_MAX;
}

void Subsequence::clearPoints()
{
    for (SubsequencePoint* p : points_)
        delete p;
    points_.clear();
    rmsError_ = FLT_MAX;
}

// A solved group needs cameras and points. An unsolved one has no structure to show yet and counts
// as usable if it has cameras and at least one child.
bool Subsequence::isUsable() const
{
    if (solved_)
        return !cameras_.empty() && !points_.empty();
    return !cameras_.empty() && !children_.empty();
}

bool Subsequence::holdsCamera(const Camera* camera) const
{
    for (const SubsequenceCamera* c : cameras_)
        if (c->getCamera() == camera)
            return true;
    return false;
}

// Deletes this group's entry for the track, not the track. Erasing invalidates the iterator, so
// the method returns at once; it reports false if the track was not held.
bool Subsequence::removePoint(Track* track)
{
    for (auto it = points_.begin(); it != points_.end(); ++it) {
        if ((*it)->getTrack() == track) {
            delete *it;
            points_.erase(it);
            return true;
        }
    }
    return false;
}

// Adds the link on this side only and ignores duplicates. Callers must link the other side too,
// because clear() finds the groups that point here through its own list.
void Subsequence::addChild(Subsequence* other)
{
    if (std::find(children_.begin(), children_.end(), other) == children_.end())
        children_.push_back(other);
}

void Subsequence::removeChild(Subsequence* other) { eraseFirst(children_, other); }

// Hands all links to target, keeping both sides in step. If A has children B and C,
// A.transferChildren(B) makes B and C children of each other and leaves A with none.
void Subsequence::transferChildren(Subsequence* target)
{
    for (Subsequence* child : children_) {
        // Target must not become its own child; its link to this group is removed after the loop.
        if (child == target)
            continue;
        child->removeChild(this);
        child->addChild(target);
        target->addChild(child);
    }
    target->removeChild(this);
    children_.clear();
}

// Loads this solution into the sequence. All points and cameras are invalidated first, including
// those outside this group, so nothing from a previously loaded solution can mix with this one in
// another coordinate frame.
void Subsequence::applyToSequence(Sequence& sequence) const
{
    for (Point3D* p : sequence.getPoints()) {
        p->setValid(false);
        p->setSurveyed(false);
    }
    for (Camera* c : sequence.getCameras()) {
        c->pixelMatrix.clear();
        c->normalisedMatrix.clear();
    }
    for (const SubsequencePoint* sp : points_) {
        Point3D* p = sp->getTrack()->getPoint3D();
        if (!p || !sp->hasPosition())
            continue;
        const Vector4 X = sp->getPosition();
        p->setPosition(static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                       static_cast<float>(X[3]));
        p->setValid(true);
        if (sp->isSurveyed())
            p->setSurveyed(true);
    }
    for (const SubsequenceCamera* c : cameras_)
        c->getCamera()->setNormalisedProjection(c->getProjection());
    sequence.setRootCamera(referenceCamera_);
    sequence.setTransform(transform_);
}

// A camera that is not solved in the sequence keeps the projection stored here earlier.
void Subsequence::readCamerasFromSequence()
{
    for (SubsequenceCamera* c : cameras_)
        if (c->getCamera()->normalisedMatrix.valid)
            c->setProjection(c->getCamera()->normalisedMatrix.P);
}

void Subsequence::readPointsFromSequence(const Sequence& sequence)
{
    surveyCount_ = 0;
    for (SubsequencePoint* sp : points_) {
        const Point3D* p = sp->getTrack()->getPoint3D();
        if (p && p->isValid()) {
            sp->setHasPosition(true);
            sp->setPosition(p->getPosition().X, p->getPosition().Y, p->getPosition().Z, p->getPosition().W);
            if (p->isSurveyed()) {
                sp->setSurveyed(true);
                ++surveyCount_;
            }
        } else {
            sp->setHasPosition(false);
        }
    }
    // The sequence transform is taken over only if at least one point read back is surveyed;
    // otherwise the group stays in its own frame with the identity.
    if (surveyCount_ > 0)
        transform_ = sequence.getTransform();
    else
        transform_.set_identity();
}

void Subsequence::createSequencePoints(Sequence& sequence)
{
    for (SubsequencePoint* sp : points_) {
        Track* t = sp->getTrack();
        if (t->getPoint3D())
            continue;
        // New points start invalid, so they are ignored by the validity checks until something
        // computes a position.
        Point3D* p = new Point3D(t);
        p->setValid(false);
        sequence.addPoint(p);
    }
}

// Takes over the points of other whose tracks are not held here; duplicates stay with other.
// Ownership moves with the pointer, so nothing is copied or deleted.
bool Subsequence::absorbPoints(Subsequence& other)
{
    std::set<const Track*> held;
    for (const SubsequencePoint* p : points_)
        held.insert(p->getTrack());
    bool moved = false;
    std::vector<SubsequencePoint*> staying;
    for (SubsequencePoint* p : other.points_) {
        if (held.count(p->getTrack())) {
            staying.push_back(p);
            continue;
        }
        // The old coordinates belong to the frame of the other group, so they are marked unusable
        // here and in the sequence until the point is triangulated again.
        p->setHasPosition(false);
        if (p->getTrack()->getPoint3D())
            p->getTrack()->getPoint3D()->setValid(false);
        points_.push_back(p);
        moved = true;
    }
    other.points_.swap(staying);
    return moved;
}

// Moves cameras and points from other into this group's frame. Points become inverse(H) * X and
// cameras P * H, so P * H * inverse(H) * X is still P * X and each image position is unchanged.
// Points without a position and entries already held here stay with other.
bool Subsequence::mergeWithTransform(Subsequence& other, const Matrix44& H, bool writeToSequence)
{
    const vnl_matrix<double> Hinv = vnl_svd<double>(H.as_ref()).pinverse();
    std::set<const Camera*> heldCameras;
    std::set<const Track*> heldTracks;
    for (const SubsequenceCamera* c : cameras_)
        heldCameras.insert(c->getCamera());
    for (const SubsequencePoint* p : points_)
        heldTracks.insert(p->getTrack());
    bool moved = false;
    std::vector<SubsequencePoint*> pointsStaying;
    for (SubsequencePoint* p : other.points_) {
        if (!p->hasPosition() || heldTracks.count(p->getTrack())) {
            pointsStaying.push_back(p);
            continue;
        }
        const vnl_vector<double> X = Hinv * p->getPosition().as_ref();
        const double n = X.two_norm();
        // Homogeneous scale is free, so unit length loses nothing and keeps the values in range
        // for the conversion to float. A zero vector is left as it is.
        const vnl_vector<double> Y = n > 0.0 ? X / n : X;
        p->setPosition(static_cast<float>(Y[0]), static_cast<float>(Y[1]), static_cast<float>(Y[2]),
                       static_cast<float>(Y[3]));
        p->setSurveyed(false);
        if (writeToSequence) {
            if (Point3D* point = p->getTrack()->getPoint3D()) {
                point->setPosition(static_cast<float>(Y[0]), static_cast<float>(Y[1]), static_cast<float>(Y[2]),
                                   static_cast<float>(Y[3]));
                point->setValid(true);
                point->setSurveyed(false);
            }
        }
        points_.push_back(p);
        moved = true;
    }
    other.points_.swap(pointsStaying);
    std::vector<SubsequenceCamera*> camerasStaying;
    for (SubsequenceCamera* c : other.cameras_) {
        if (heldCameras.count(c->getCamera())) {
            camerasStaying.push_back(c);
            continue;
        }
        Matrix34 P = c->getProjection() * H;
        const double n = P.frobenius_norm();
        if (n > 0.0)
            P /= n;
        c->setProjection(P);
        if (writeToSequence)
            c->getCamera()->setNormalisedProjection(P);
        cameras_.push_back(c);
        moved = true;
    }
    other.cameras_.swap(camerasStaying);
    return moved;
}

std::string Subsequence::describe() const
{
    std::ostringstream out;
    out << "Subsequence:" << '\n';
    for (const SubsequenceCamera* c : cameras_)
        out << c->getCamera()->frame << " ";
    out << '\n';
    out << "Children = " << children_.size() << " Points = " << points_.size() << " Survey = " << surveyCount_
        << " RMSE = " << rmsError_ << (nodal_ ? " nodal pan" : " free motion") << '\n';
    return out.str();
}

// Tests whether this solution overlaps the one now loaded in the sequence, so the other solution
// must be loaded first. Three surveyed, six user or fifteen points in total are enough. With 2
// surveyed, 5 user and 7 other points the total is 14 and the test fails; one more of any kind
// passes it.
bool Subsequence::hasCommonStructure() const
{
    int surveyed = 0, user = 0, all = 0;
    for (const SubsequencePoint* sp : points_) {
        const Point3D* p = sp->getTrack()->getPoint3D();
        if (!sp->hasPosition() || !p || !p->isValid())
            continue;
        ++all;
        if (sp->isSurveyed())
            ++surveyed;
        else if (sp->getTrack()->isUserTrack())
            ++user;
    }
    return surveyed > 2 || user > 5 || all > 14;
}

// Looks for an unsolved camera that is linked to a solved one and sees at least 15 valid points or
// 6 on user tracks. One such camera is enough. Validity is read from the sequence, so the solution
// to be extended must be loaded there.
bool Subsequence::canPropagateInto() const
{
    for (const SubsequenceCamera* sc : cameras_) {
        const Camera* c = sc->getCamera();
        if (c->normalisedMatrix.valid)
            continue;
        bool linked = false;
        for (const Camera* l : c->links)
            if (l->normalisedMatrix.valid)
                linked = true;
        if (!linked)
            continue;
        int valid = 0, user = 0;
        for (const Feature* f : c->features) {
            const Point3D* p = f->getPoint3D();
            if (!p || !p->isValid())
                continue;
            ++valid;
            if (f->isUserTrack())
                ++user;
        }
        if (valid > 14 || user > 5)
            return true;
    }
    return false;
}

// Pairwise test, unsuitable for sorting. When the smaller point count is over 90% of the larger,
// the error decides; otherwise the count does. Groups with 100, 92 and 84 points and errors 3, 2
// and 1 form a cycle: the second beats the first, the third beats the second, yet the first beats
// the third. Equal groups each beat the other.
bool isBetterSubsequence(const Subsequence* a, const Subsequence* b)
{
    if (!a->isSolved())
        return false;
    if (a->isReferenceAtKeyFrame() != b->isReferenceAtKeyFrame())
        return a->isReferenceAtKeyFrame();
    const std::size_t na = a->getPoints().size(), nb = b->getPoints().size();
    if (b->isSolved()) {
        const float lo = static_cast<float>(std::min(na, nb)), hi = static_cast<float>(std::max(na, nb));
        if (lo / hi > 0.9f)
            return a->getRmsError() <= b->getRmsError();
    }
    return na >= nb;
}

// Gives a consistent strict order: solved first, then reference at a key frame, then more points,
// then lower error. Equal groups rank neither way, as sorting requires.
bool ranksBefore(const Subsequence* a, const Subsequence* b)
{
    if (a->isSolved() != b->isSolved())
        return a->isSolved();
    if (a->isReferenceAtKeyFrame() != b->isReferenceAtKeyFrame())
        return a->isReferenceAtKeyFrame();
    const std::size_t na = a->getPoints().size(), nb = b->getPoints().size();
    if (na != nb)
        return na > nb;
    // NaN errors rank after every number.
    const float ea = a->getRmsError(), eb = b->getRmsError();
    if (std::isnan(ea) || std::isnan(eb))
        return !std::isnan(ea) && std::isnan(eb);
    return ea < eb;
}

bool picksOver(const Subsequence* a, const Subsequence* b)
{
    if (a->isSolved() != b->isSolved())
        return a->isSolved();
    // Asking in both directions exposes ties, where both answers agree; the strict order then
    // decides.
    const bool ab = isBetterSubsequence(a, b), ba = isBetterSubsequence(b, a);
    if (ab != ba)
        return ab;
    return ranksBefore(a, b);
}

} // namespace MultiView
} // namespace Quennel
