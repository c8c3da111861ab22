#pragma once
// One group of cameras of a sequence solved on its own: its own camera matrices (normalised
// coordinates) and point positions, independent of the sequence, which holds only one
// solution at a time. Overlapping groups are linked both ways as children for merging.
#include "libTessimVR/MultiView/qnSequence.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quennel {
namespace MultiView {

class SubsequenceCamera {
public:
    explicit SubsequenceCamera(Camera* camera) : camera_(camera) { projection_.fill(0.0); }
    Camera* getCamera() const { return camera_; }
    const Matrix34& getProjection() const { return projection_; }
    void setProjection(const Matrix34& P) { projection_ = P; }

private:
    Camera* camera_;
    Matrix34 projection_;
};

class SubsequencePoint {
public:
    explicit SubsequencePoint(Track* track) : track_(track) {}
    Track* getTrack() const { return track_; }
    bool hasPosition() const { return hasPosition_; }
    void setHasPosition(bool has) { hasPosition_ = has; }
    bool isSurveyed() const { return surveyed_; }
    void setSurveyed(bool surveyed) { surveyed_ = surveyed; }
    Vector4 getPosition() const { return Vector4(position_[0], position_[1], position_[2], position_[3]); }
    void setPosition(float X, float Y, float Z, float W)
    {
        position_[0] = X;
        position_[1] = Y;
        position_[2] = Z;
        position_[3] = W;
    }
    // W counts as 1 when its magnitude is not above the smallest normal float.
    Vector3 getEuclideanPosition() const;

private:
    Track* track_;
    float position_[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    bool hasPosition_ = false;
    bool surveyed_ = false;
};

class Subsequence {
public:
    // Tracks seen by 1 camera (nodal) or 3 (free; 2 for locked tracks) become its points.
    Subsequence(Sequence& sequence, const std::vector<Camera*>& cameras, bool nodal);
    ~Subsequence();
    Subsequence(const Subsequence&) = delete;
    Subsequence& operator=(const Subsequence&) = delete;

    void clear();
    void clearPoints();
    bool isUsable() const;

    void setReferenceCamera(Camera* camera, bool atKeyFrame)
    {
        referenceCamera_ = camera;
        referenceAtKeyFrame_ = atKeyFrame;
    }
    Camera* getReferenceCamera() const { return referenceCamera_; }
    bool isReferenceAtKeyFrame() const { return referenceAtKeyFrame_; }
    void setInitialPair(Camera* first, Camera* second)
    {
        initialFirst_ = first;
        initialSecond_ = second;
    }
    std::pair<Camera*, Camera*> getInitialPair() const { return {initialFirst_, initialSecond_}; }

    bool isNodal() const { return nodal_; }
    void setNodal(bool nodal) { nodal_ = nodal; }
    bool isSolved() const { return solved_; }
    void setSolved(bool solved) { solved_ = solved; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected) { selected_ = selected; }
    float getRmsError() const { return rmsError_; }
    void setRmsError(float e) { rmsError_ = e; }
    std::uint64_t getSurveyCount() const { return surveyCount_; }
    const Matrix44& getTransform() const { return transform_; }
    std::vector<SubsequenceCamera*>& getCameras() { return cameras_; }
    const std::vector<SubsequenceCamera*>& getCameras() const { return cameras_; }
    std::vector<SubsequencePoint*>& getPoints() { return points_; }
    const std::vector<SubsequencePoint*>& getPoints() const { return points_; }
    std::vector<Subsequence*>& getChildren() { return children_; }
    const std::vector<Subsequence*>& getChildren() const { return children_; }

    bool holdsCamera(const Camera* camera) const;
    bool removePoint(Track* track);
    void addChild(Subsequence* other);
    void removeChild(Subsequence* other);
    void transferChildren(Subsequence* target);

    void applyToSequence(Sequence& sequence) const;
    void readCamerasFromSequence();
    void readPointsFromSequence(const Sequence& sequence);
    void createSequencePoints(Sequence& sequence);
    bool absorbPoints(Subsequence& other);
    // H maps this subsequence's coordinates to the other's.
    bool mergeWithTransform(Subsequence& other, const Matrix44& H, bool writeToSequence);
    std::string describe() const;

    // The merge tests; the candidate's solution is in the sequence, this is the child.
    bool hasCommonStructure() const;
    bool canPropagateInto() const;

private:
    bool nodal_ = false;
    bool solved_ = false;
    bool selected_ = false;
    float rmsError_;
    std::uint64_t surveyCount_ = 0;
    Matrix44 transform_;
    Camera* referenceCamera_ = nullptr;
    bool referenceAtKeyFrame_ = false;
    Camera* initialFirst_ = nullptr;
    Camera* initialSecond_ = nullptr;
    std::vector<SubsequenceCamera*> cameras_;
    std::vector<SubsequencePoint*> points_;
    std::vector<Subsequence*> children_;
};

// True when a ranks at least as high as b; not an ordering (true for equal arguments and not
// transitive), so it picks merge candidates only.
bool isBetterSubsequence(const Subsequence* a, const Subsequence* b);
// A strict weak ordering, best first, for sorting: solved before unsolved, a key-frame
// reference first, then more points, then the lower error. It leaves out the ratio rule of
// isBetterSubsequence (points within 0.9 of each other rank by error), so it keeps the list
// tidy but does not pick the best one.
bool ranksBefore(const Subsequence* a, const Subsequence* b);
// True when a is to be picked over b, the best so far: solved first, then wherever
// isBetterSubsequence holds one way only; where it holds both ways or neither (equal
// rankings, NaN errors) ranksBefore decides. Unsolved subsequences rank by ranksBefore.
bool picksOver(const Subsequence* a, const Subsequence* b);

} // namespace MultiView
} // namespace Quennel
