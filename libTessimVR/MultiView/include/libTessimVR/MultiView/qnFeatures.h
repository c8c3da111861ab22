#pragma once
// The multi-view data model: features of camera images, tracks that join them across
// cameras, homogeneous 3-D points of tracks, survey points and two-view matches. Links are
// plain pointers kept consistent on both sides; no class here deletes what it points to.
#include "libTessimVR/MultiView/qnCameraMatrix.h"

#include <list>
#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;
class Track;
class Point3D;

struct FeaturePosition {
    float x = 0.0f, y = 0.0f;
};

class Feature {
public:
    Feature() = default;
    // The creator calls setPosition afterwards.
    explicit Feature(Camera* camera) : camera_(camera) {}
    Feature(const Feature& other);
    Feature& operator=(const Feature&) = delete;
    // Takes the feature out of its track.
    virtual ~Feature();

    float getScore() const { return score_; }
    float getMatchScore() const { return score_; }
    void setScore(float score) { score_ = score; }
    Camera* getCamera() const { return camera_; }
    Track* getTrack() const { return track_; }
    Point3D* getPoint3D() const;
    bool hasTrack() const { return track_ != nullptr; }
    bool hasPoint3D() const { return getPoint3D() != nullptr; }
    bool isSurveyed() const;
    bool isUserTrack() const;
    FeaturePosition getPosition() const { return position_; }
    FeaturePosition getNormalisedPosition() const { return normalisedPosition_; }
    bool getMark() const { return mark_; }
    void setMark(bool mark) { mark_ = mark; }

    // The camera must not be null; the normalised position follows the camera's box.
    void setCamera(Camera* camera);
    // Rounds each coordinate half up to 1/1000 pixel.
    void setPosition(float x, float y);

private:
    friend class Track;
    void normalise();

    float score_ = 0.0f;
    Camera* camera_ = nullptr;
    FeaturePosition position_;
    FeaturePosition normalisedPosition_;
    Track* track_ = nullptr;
    bool mark_ = false;
};

class Track {
    // Fields in record order; the creators set the public ones directly.
public:
    int id = 0;

private:
    friend class Point3D;
    friend class MultiTrackPoint3D;

    Feature* firstFeature_ = nullptr;
    std::list<Feature*> features_;
    Point3D* point_ = nullptr;

public:
    bool enabled = true;

private:
    float meanScore_ = 0.0f;

public:
    int auxiliary[3] = {0, 0, 0};
    bool userTrack = false;
    bool locked = false;

private:
    std::vector<float> referencePatch_;
    int patchRadius_ = 0;

public:
    float support = 0.0f; // work value of the solvers

    Track() = default;
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;
    // Detaches the point (through its removeTrack) and the features.
    ~Track();

    int getId() const { return id; }
    Feature* getFirstFeature() const { return firstFeature_; }
    const std::list<Feature*>& getFeatures() const { return features_; }
    unsigned getFeatureCount() const { return static_cast<unsigned>(features_.size()); }
    Point3D* getPoint3D() const { return point_; }
    bool hasPoint3D() const { return point_ != nullptr; }
    bool isSurveyed() const;
    bool isEnabled() const { return enabled; }
    bool isUserTrack() const { return userTrack; }
    bool isLocked() const { return locked; }
    const int* getAuxiliary() const { return auxiliary; }
    float getMeanScore() const { return meanScore_; }
    int getReferencePatchRadius() const { return patchRadius_; }
    const std::vector<float>& getReferencePatch() const { return referencePatch_; }

    unsigned countFeaturesInView(int view) const;
    // Features whose camera is a key frame.
    unsigned countFeaturesOnFlaggedCameras() const;

    // Inserts in (frame, view) order; the mean score counts every call.
    void addFeature(Feature* feature, float score);
    void removeFeature(Feature* feature);
    // Moves other's features here, each scored with other's mean score.
    void merge(Track& other);
    Feature* findFeature(const Camera* camera) const;
    Feature* findFeatureAtFrame(double frameTime) const;

    // A (2r + 1)^2 patch of the feature's camera image, mean removed; false (and no patch) when
    // the camera has no image or the patch does not fit.
    bool setReferencePatch(const Feature* feature, int radius);
    // Without a patch every feature is accepted (score 1 when added).
    bool acceptFeature(Feature* feature, bool add, float minCorrelation);
    // Aligns the patch to the feature's neighbourhood by a 2 x 2 warp; accepted when the warp
    // does not stretch more than twofold and the correlation exceeds minCorrelation.
    bool matchReferencePatch(Feature* feature, bool add, float minCorrelation);
    // The 2 x 2 alignment warp [[a, b], [c, d]] passes when its stretch s, the product of its
    // column lengths, keeps min(s, 1 / s) above 0.5.
    static bool acceptableWarp(double a, double b, double c, double d);
};

struct HomogeneousPoint {
    float X = 0.0f, Y = 0.0f, Z = 0.0f, W = 0.0f;
};

struct EuclideanPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

class Point3D {
public:
    Point3D() = default;
    explicit Point3D(Track* track);
    Point3D(Track* track, float x, float y, float z);
    Point3D(Track* track, float X, float Y, float Z, float W);
    Point3D(const Point3D&) = delete;
    Point3D& operator=(const Point3D&) = delete;
    virtual ~Point3D();

    Track* getTrack() const { return track_; }
    bool hasTrack() const { return track_ != nullptr; }
    HomogeneousPoint getPosition() const { return position_; }
    Vector4 getPositionDouble() const;
    EuclideanPoint getEuclideanPosition() const;
    float getError() const { return error_; }
    bool isMarked() const { return marked_; }
    bool isValid() const { return valid_; }
    bool isFlagged() const { return flagged_; }
    bool isSurveyed() const { return surveyed_; }
    void setPosition(float X, float Y, float Z, float W) { position_ = {X, Y, Z, W}; }
    void setPosition(const HomogeneousPoint& p) { position_ = p; }
    void setError(float error) { error_ = error; }
    void setValid(bool valid) { valid_ = valid; }
    void setFlagged(bool flagged) { flagged_ = flagged; }
    void setSurveyed(bool surveyed) { surveyed_ = surveyed; }
    void setMarked(bool marked) { marked_ = marked; }

    // Only the point's own track is detached; the point becomes invalid.
    virtual void removeTrack(Track* track);
    // Gives every unoriented camera that sees the point the point's sign and floods on.
    void orientCameras();
    // (u / w, v / w) of P X; a zero w is not guarded.
    FeaturePosition project(const Matrix34& P) const;

protected:
    Track* track_ = nullptr;
    HomogeneousPoint position_;
    float error_ = 0.0f;
    bool marked_ = true;
    bool valid_ = false;
    bool flagged_ = false;
    bool surveyed_ = false;

    void attach(Track* track);
    static void setTrackPoint(Track* track, Point3D* point) { track->point_ = point; }
};

// One point shared by several tracks, listed by the view of each track's first feature.
class MultiTrackPoint3D : public Point3D {
public:
    explicit MultiTrackPoint3D(Track* track);
    MultiTrackPoint3D(Track* track, float x, float y, float z);
    MultiTrackPoint3D(Track* track, float X, float Y, float Z, float W);
    ~MultiTrackPoint3D() override;

    void addTrack(Track* track);
    bool hasTrack(const Track* track) const;
    using Point3D::hasTrack;
    void merge(MultiTrackPoint3D& other);
    bool hasDistinctViews() const;
    // Linear triangulation over the tracks' features at the frame, refined in place.
    bool triangulate(float& error, int frame);
    // Promotes the next listed track when the primary one goes; validity stays.
    void removeTrack(Track* track) override;
    const std::list<Track*>& getTracks() const { return tracks_; }

private:
    std::list<Track*> tracks_;
};

class SurveyPoint {
public:
    SurveyPoint(Track* track, float x, float y, float z) : track_(track), position_{x, y, z, 1.0f} {}

    Track* getTrack() const { return track_; }
    void setPosition(float x, float y, float z) { position_ = {x, y, z, 1.0f}; }
    HomogeneousPoint getPosition() const { return position_; }
    Vector4 getPositionDouble() const;
    EuclideanPoint getEuclideanPosition() const;

private:
    Track* track_;
    HomogeneousPoint position_;
};

// Two features of one track in two cameras; the builder of a list owns its records.
struct FeatureMatch {
    Feature* first = nullptr;
    Feature* second = nullptr;
    float score = 0.0f;     // 0 when a camera pair builds it
    bool userTrack = false; // either feature lies on a user track

    FeatureMatch() = default;
    FeatureMatch(Feature* a, Feature* b, float s = 0.0f)
        : first(a), second(b), score(s), userTrack((a && a->isUserTrack()) || (b && b->isUserTrack()))
    {}
};

// (X / w, Y / w, Z / w) with w = 1 when |W| is not above the smallest normal float.
EuclideanPoint euclideanFromHomogeneous(const HomogeneousPoint& p);

} // namespace MultiView
} // namespace Quennel
