#pragma once
// Feature tracking results: image features, triangulated points, the tracks
// that follow one feature across the cameras of a frame, and a frame's tracks.
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <vnl/vnl_double_2.h>
#include <vnl/vnl_double_3.h>

#include <list>
#include <utility>
#include <vector>

namespace Quennel {
namespace Research {

// Position in pixels of the distorted input image (what the footage shows).
class QN_TESSIMVR_EXPORT Feature {
public:
    Feature() = default;
    Feature(double x, double y) : x_(x), y_(y) {}

    void setPosition(double x, double y)
    {
        x_ = x;
        y_ = y;
    }
    vnl_double_2 getPosition() const { return vnl_double_2(x_, y_); }

private:
    double x_ = 0.0;
    double y_ = 0.0;
};

// A triangulated world point; a negative rmse means "not triangulated".
class QN_TESSIMVR_EXPORT Point {
public:
    Point() = default;
    Point(double x, double y, double z) : x_(x), y_(y), z_(z) {}
    Point(double x, double y, double z, double rmse) : x_(x), y_(y), z_(z), rmse_(rmse) {}

    void setPosition(double x, double y, double z)
    {
        x_ = x;
        y_ = y;
        z_ = z;
    }
    void setRMSE(double rmse) { rmse_ = rmse; }
    vnl_double_3 getPosition() const { return vnl_double_3(x_, y_, z_); }
    bool getIsValid() const { return rmse_ >= 0.0; }
    double getRMSE() const { return rmse_; }

private:
    double x_ = 0.0;
    double y_ = 0.0;
    double z_ = 0.0;
    double rmse_ = -1.0;
};

// One feature followed across cameras: (camera index, position) per camera
// that sees it. The entries are not constrained (order, duplicates).
class QN_TESSIMVR_EXPORT FeatureTrack {
public:
    using FeatureList = std::list<std::pair<unsigned long, Feature>>;

    FeatureTrack() = default;
    ~FeatureTrack() = default;

    void setFeatures(const FeatureList& features) { features_ = features; }
    void setPoint(const Point& point) { point_ = point; }
    void setColour(double r, double g, double b) { colour_ = vnl_double_3(r, g, b); }
    void setUserTrack(bool user) { userTrack_ = user; }

    FeatureList& getFeatures() { return features_; }
    const FeatureList& getFeatures() const { return features_; }
    const Point& getPoint() const { return point_; }
    vnl_double_3 getColour() const { return colour_; }
    bool getIsUserTrack() const { return userTrack_; }

private:
    FeatureList features_;
    Point point_;
    vnl_double_3 colour_{0.0, 0.0, 0.0};
    bool userTrack_ = false;
};

// All tracks of one frame.
class QN_TESSIMVR_EXPORT CameraTrack {
public:
    CameraTrack() = default;
    explicit CameraTrack(int frame) : frame_(frame) {}

    int getFrame() const { return frame_; }
    std::vector<FeatureTrack>& getTracks() { return tracks_; }
    const std::vector<FeatureTrack>& getTracks() const { return tracks_; }

private:
    int frame_ = 0;
    std::vector<FeatureTrack> tracks_;
};

} // namespace Research
} // namespace Quennel
