/*
 * Keeps one owned camera track per frame number in an ordered map and hands it out in two ways.
 * Editing calls address a feature track by its index together with its frame, while the query
 * calls fill caller-supplied vectors with plain records for drawing or error display. Three of the
 * record types carry a trackIndex beside their own data, so a record can be held apart from the
 * track it describes.
 */
#pragma once
// The camera solver's store of feature matches: per analysed frame, the
// feature tracks seen by several cameras, saved in the node's script as text.
#include <Norv/Image/Knob.h>

#include <libTessimVR/Rig/qnFeatureTrack.h>
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <vnl/vnl_vector_fixed.h>

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <vector>

namespace Quennel {
namespace Research {

struct ControlPointFeature {
    vnl_double_2 position;
    bool isUserTrack = false;
    bool isValid = false;
    // An RMS error cannot be negative, so -1 cannot be mistaken for a measured error, whereas 0
    // would read as a perfect fit.
    double rmse = -1.0;
    std::size_t trackIndex = 0;
};

struct ControlPointPath {
    std::vector<vnl_double_2> points;
    bool crossesSeam = false;
    bool isUserTrack = false;
    bool isValid = false;
    double rmse = -1.0;
    std::size_t trackIndex = 0;
};

struct ControlPointPoint {
    vnl_double_3 position;
    vnl_double_3 colour;
    bool isUserTrack = false;
    // Starts true, unlike the same flag in the feature and path records, so code that fills a
    // point must clear it explicitly.
    bool isValid = true;
    double rmse = -1.0;
    std::size_t trackIndex = 0;
};

struct CameraPairError {
    std::size_t cameraA = 0;
    std::size_t cameraB = 0;
    std::size_t count = 0;
    // Starts at 0 rather than -1, so check count first: a count of 0 with an rmse of 0 means no
    // data, not a perfect fit.
    double rmse = 0.0;
};

class ControlPointsKnob : public Norv::Image::Knob {
public:
    ControlPointsKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label = nullptr);
    ~ControlPointsKnob() override;

    const char* Class() const override { return "ControlPointsKnob"; }
    bool build_handle(Norv::Image::ViewerContext*) override { return true; }
    void append(Norv::Image::Hash& hash, const Norv::Image::OutputContext* ctx) override;
    bool from_script(const char* text) override;
    bool to_script(std::ostream& os, const Norv::Image::OutputContext* ctx, bool quote) const override;
    bool not_default() const override { return true; }
    // Loading empty text must not wipe the matches.
    void reset() override {}

    void clearCameraTracks();
    CameraTrack& getCameraTrack(int frame);
    // The pointers are not owning and allow changes to the tracks even through a const knob. Each
    // is good only while the knob keeps that frame's entry.
    std::vector<CameraTrack*> getCameraTracks() const;
    void deleteCameraTrack(int frame);
    // Counts stored entries, not a frame range: tracks at frames 10 and 20 give 2.
    std::size_t numberOfFrames() const { return frames_.size(); }

    bool getFeatureTrack(int index, int frame, FeatureTrack& out) const;
    bool setFeatureTrack(int index, int frame, const FeatureTrack& track);
    bool addFeatureTrack(int frame, const FeatureTrack& track, int& index);
    bool deleteFeatureTracks(const std::vector<int>& indices, int frame);
    bool rejectFeatureTracks(double maxRMSE);
    void scalePoints(double scale);
    // Indices outside the frame are skipped: a viewer may hold a stale selection.
    std::vector<int> getTrackCameras(const std::vector<int>& indices, int frame) const;

    bool getCameraFeatures(std::vector<ControlPointFeature>& out, const SphericalTransform& camera, int frame,
                           int cameraIndex, bool ideal) const;
    bool getTrackPaths(std::vector<ControlPointPath>& out, const std::vector<SphericalTransform>& cameras,
                       const std::vector<bool>& selected, int frame) const;
    bool getPoints(std::vector<ControlPointPoint>& out, int frame) const;
    bool getCameraPairErrors(std::vector<CameraPairError>& out, std::size_t numberOfCameras, int frame) const;

    void writeText(std::ostream& os) const;
    // On failure the knob keeps what it held.
    bool readText(std::istream& is);
    void appendHash(Norv::Image::Hash& hash) const;

private:
    using Frames = std::map<int, std::unique_ptr<CameraTrack>>;
    // Being const, it cannot insert an entry, so looking up an unknown frame leaves the map as it
    // was.
    const CameraTrack* find(int frame) const;
    // Iterates in ascending frame order. The unique_ptr makes the knob the sole owner and
    // non-copyable.
    Frames frames_;
};

Norv::Image::Knob* ControlPoints_knob(Norv::Image::Knob_Callback f, const char* name);

} // namespace Research
} // namespace Quennel
