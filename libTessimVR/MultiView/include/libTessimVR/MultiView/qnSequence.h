#pragma once
// The scene of every multi-view solve: cameras kept in frame order, tracks, 3-D points,
// survey points, one lens model and the transform from survey positions into the solve's
// frame. The sequence owns everything in its four lists.
//
// Some callers know these operations as clearSolution (resetSolution),
// computeCameraRmsError and computeSingleCameraRmsError (computeRmsError of cameras and of
// one camera), computePointError and computePointNormalisedRmsError (computeRmsError and
// computeNormalisedRmsError of one point).
#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnLensModel.h"

#include <vector>

namespace Quennel {
namespace MultiView {

struct UserTrackObservation {
    int view = 0;
    double frame = 0.0;
    float x = 0.0f, y = 0.0f; // pixel position in the camera's box
    float score = 0.0f;
};

class Sequence {
public:
    Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;
    ~Sequence();

    void clear();
    // Clears both matrices of every camera, enables every track, deletes every point.
    void resetSolution();
    void removeSurveyPoints(bool resetTransform);
    void removeUnlockedTracks(bool resetCameras);
    void releaseImages();

    std::vector<Camera*>& getCameras() { return cameras_; }
    const std::vector<Camera*>& getCameras() const { return cameras_; }
    std::vector<Track*>& getTracks() { return tracks_; }
    const std::vector<Track*>& getTracks() const { return tracks_; }
    std::vector<Point3D*>& getPoints() { return points_; }
    const std::vector<Point3D*>& getPoints() const { return points_; }
    std::vector<SurveyPoint*>& getSurveyPoints() { return surveyPoints_; }
    const std::vector<SurveyPoint*>& getSurveyPoints() const { return surveyPoints_; }
    Camera* getRootCamera() const { return rootCamera_; }
    void setRootCamera(Camera* camera) { rootCamera_ = camera; }
    LensModel& getLensModel() { return lensModel_; }
    const LensModel& getLensModel() const { return lensModel_; }
    Matrix44& getTransform() { return transform_; }
    const Matrix44& getTransform() const { return transform_; }
    void setTransform(const Matrix44& transform) { transform_ = transform; }
    int getNextTrackId() const { return nextTrackId_; }

    // Exact frame comparison.
    Camera* findCamera(int view, double frame) const;
    Track* findTrack(int id) const;

    Camera* addCamera(int view, const Box2i& box, double frame, float downscale, float pixelAspect);
    // Before the first camera with a later frame; equal frames keep insertion order.
    void insertCamera(Camera* camera);
    void addTrack(Track* track);
    void addPoint(Point3D* point);
    void addSurveyPoint(SurveyPoint* point);
    // A locked user track through the observed positions; null for no observations.
    Track* addUserTrack(const std::vector<UserTrackObservation>& observations, const Box2i& box, float downscale,
                        float pixelAspect);
    void updateUserTrack(Track* track, const std::vector<UserTrackObservation>& observations, const Box2i& box,
                         float downscale, float pixelAspect);

    void removeCamera(Camera* camera);
    void removeTrack(Track* track, bool deleteFeatures);
    void removeTracks(const std::vector<Track*>& tracks, bool deleteFeatures);
    void removeTrackFeatures(Track* track);
    void removePoint(Point3D* point);
    void removePoints(const std::vector<Point3D*>& points);
    void removePointsWithoutTrack();

    // Copies the model; the squeeze only from an anamorphic source.
    void setLensModel(const LensModel& lens);
    // True without touching anything when the lens has no distortion.
    bool undistortFeatures();
    void restoreFeaturePositions();

    // Pixel errors from undistorted observations in cameras with a valid pixel matrix;
    // -1 where nothing can be measured.
    double computeRmsError(const std::vector<Point3D*>& points) const;
    double computeRmsError(const Point3D* point) const;
    double computeMaxError(const Point3D* point) const;
    double computeRmsError(const Camera* camera) const;
    double computeRmsError(const std::vector<Camera*>& cameras) const;
    double computeFeatureError(const Feature* feature) const;
    double computeNormalisedRmsError(const Point3D* point) const;
    double computeNormalisedRmsError() const;
    // max(3, 1.4826 x 2.5 x median error of the valid points); 3 without valid points.
    double computeErrorThreshold() const;

private:
    Camera* findOrCreateCamera(const UserTrackObservation& o, const Box2i& box, float downscale, float pixelAspect);
    float squaredError(const Point3D& point, const Feature& feature) const;

    Camera* rootCamera_ = nullptr;
    std::vector<Camera*> cameras_;
    std::vector<Track*> tracks_;
    std::vector<Point3D*> points_;
    std::vector<SurveyPoint*> surveyPoints_;
    LensModel lensModel_;
    int nextTrackId_ = 0;
    Matrix44 transform_;
};

} // namespace MultiView
} // namespace Quennel
