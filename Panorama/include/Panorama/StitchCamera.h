#pragma once

// The records the stitching engine works on: one StitchCamera per rig
// camera (its projection into the output, its boxes and the vector fields,
// validity and weights computed for it per key frame and for the frame being
// rendered) and one StitchCameraPair per overlapping pair (its projections
// into the common pair space, the rotation between pair and camera space,
// its overlap, role and scores). Copies share images.

#include <cfloat>
#include <memory>
#include <set>
#include <vector>

#include "Panorama/ImageProjection.h"
#include "Panorama/VectorProjection.h"
#include "Qir/Compute.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImageStitcher {

using ImageProjection::CameraParameters;
using ImageProjection::DistortionParameters;
using ImageProjection::SphereParameters;
using ImagePtr = std::shared_ptr<Image::Image>;
using Box = Image::Box;
using CameraSet = std::set<int>;

class StitchCamera {
public:
    // A negative index marks an unusable camera.
    StitchCamera(int index, int outputType);

    int index() const { return index_; }

    void setCameraParameters(const CameraParameters& p) { projector_.camera() = p; }
    CameraParameters cameraParameters() const { return projector_.camera(); }
    void setDistortionParameters(const DistortionParameters& p) { projector_.distortion() = p; }
    DistortionParameters distortionParameters() const { return projector_.distortion(); }
    void setSphereParameters(const SphereParameters& p) { projector_.sphere() = p; }
    SphereParameters sphereParameters() const { return projector_.sphere(); }

    // (0, 0, w, h).
    void setInputSize(int w, int h) { inputBox_ = Box(0, 0, w, h); }
    const Box& inputBox() const { return inputBox_; }
    // (0, 0, floor(w s + 0.5), floor(h s + 0.5)) of the input size w x h.
    void setAnalysisScale(float s);
    const Box& analysisBox() const { return analysisBox_; }

    // Every key-frame list emptied, then n empty entries.
    void setKeyFrameCount(int n);
    int keyFrameCount() const { return static_cast<int>(keyVectors_.size()); }
    // Setters ignore an index beyond the list; getters give an empty pointer.
    void setKeyFrameVectors(int i, const ImagePtr& image) { put(keyVectors_, i, image); }
    ImagePtr keyFrameVectors(int i) const { return get(keyVectors_, i); }
    ImagePtr keyFrameVectorsOnDevice(int i, Compute::Device* device) const;
    void setKeyFrameValidity(int i, const ImagePtr& image) { put(keyValidity_, i, image); }
    ImagePtr keyFrameValidity(int i) const { return get(keyValidity_, i); }
    ImagePtr keyFrameValidityOnDevice(int i, Compute::Device* device) const;
    void setKeyFrameWeight(int i, const ImagePtr& image) { put(keyWeights_, i, image); }
    ImagePtr keyFrameWeight(int i) const { return get(keyWeights_, i); }
    ImagePtr keyFrameWeightOnDevice(int i, Compute::Device* device) const;

    // The fields of the frame being rendered.
    void setVectors(const ImagePtr& image) { vectors_ = image; }
    const ImagePtr& vectors() const { return vectors_; }
    ImagePtr vectorsOnDevice(Compute::Device* device) const;
    void setValidity(const ImagePtr& image) { validity_ = image; }
    const ImagePtr& validity() const { return validity_; }
    ImagePtr validityOnDevice(Compute::Device* device) const;
    void setWeight(const ImagePtr& image) { weight_ = image; }
    const ImagePtr& weight() const { return weight_; }
    ImagePtr weightOnDevice(Compute::Device* device) const;

    bool isOutside(const CameraSet& cameras) const { return cameras.count(index_) == 0; }
    // Index >= 0 and both boxes non-empty.
    bool isValid() const { return index_ >= 0 && !inputBox_.empty() && !analysisBox_.empty(); }

    // The projector takes displacement fields and gives normalised maps into
    // an image of the input size.
    void prepareVectorProjector();
    // The displacement field over the analysis grid of the output projection
    // becomes the camera's warp map into its image.
    void vectorsToMap(const Image::Image& vectors, Image::Image& map);

    ImageProjection::VectorProjectTo& vectorProjector() { return projector_; }

private:
    static void put(std::vector<ImagePtr>& list, int i, const ImagePtr& image);
    static ImagePtr get(const std::vector<ImagePtr>& list, int i);

    int index_;
    Box inputBox_;
    Box analysisBox_;
    std::vector<ImagePtr> keyVectors_, keyValidity_, keyWeights_;
    ImagePtr vectors_, validity_, weight_;
    // Its records have no const access.
    mutable ImageProjection::VectorProjectTo projector_;
};

class StitchCameraPair {
public:
    StitchCameraPair(int a, int b, int lensType);

    int cameraA() const { return a_; }
    int cameraB() const { return b_; }
    // A when forward is set, else B; second the other one.
    int firstCamera() const { return forward_ ? a_ : b_; }
    int secondCamera() const { return forward_ ? b_ : a_; }
    void setForward(int forward) { forward_ = forward; }
    int forward() const { return forward_; }

    // FLT_MAX: not scored.
    void setFirstScore(float s) { firstScore_ = s; }
    float firstScore() const { return firstScore_; }
    void setSecondScore(float s) { secondScore_ = s; }
    float secondScore() const { return secondScore_; }

    // In pixels of pair space at analysis resolution.
    void setOverlapBox(const Box& box) { overlap_ = box; }
    const Box& overlapBox() const { return overlap_; }
    Box overlapSize() const { return Box(0, 0, overlap_.width(), overlap_.height()); }
    bool isNarrow() const { return overlap_.width() < overlap_.height(); }

    // Bits 1, 2, 4: the stitch passes the pair takes part in.
    void setRoles(int mask) { roles_ = mask; }
    int roles() const { return roles_; }
    bool hasRole(int bit) const { return (bit & roles_) != 0; }

    bool involves(int camera) const { return camera == a_ || camera == b_; }
    bool isOutside(const CameraSet& cameras) const { return cameras.count(a_) == 0 || cameras.count(b_) == 0; }
    bool isValid() const { return a_ >= 0 && b_ >= 0 && !overlap_.empty(); }

    void setDevices(Compute::Device* outputDevice, Compute::Device* processingDevice);
    // Projector A's (first) and B's (second) camera records.
    void setFirstCameraParameters(const CameraParameters& p) { projectorA_.camera() = p; }
    void setFirstDistortionParameters(const DistortionParameters& p) { projectorA_.distortion() = p; }
    void setSecondCameraParameters(const CameraParameters& p) { projectorB_.camera() = p; }
    void setSecondDistortionParameters(const DistortionParameters& p) { projectorB_.distortion() = p; }
    // Into both projectors and the pair rotation.
    void setSphereParameters(const SphereParameters& sphere);

    // The pair rotation from both cameras' rotations; both projectors' maps
    // from the camera image sizes into pair space of the analysis size.
    void setGeometry(const Box& boxA, const Box& boxB, const Box& analysisBox);

    // in (a camera image) into out over out's box.
    void projectA(const Image::Image& in, Image::Image& out) const;
    void projectB(const Image::Image& in, Image::Image& out) const;
    // Through the first or second camera's projector, into the overlap box.
    void projectFirst(const Image::Image& in, Image::Image& out) const;
    void projectSecond(const Image::Image& in, Image::Image& out) const;
    // The projector's map becomes the projection of the coordinates (a
    // corrected identity) over the overlap box, all that the projections
    // into it read.
    void setFirstMap(const Image::Image& coordinates);
    void setSecondMap(const Image::Image& coordinates);
    // The projector still holds the map setGeometry made (no correction).
    bool hasGeometryMap(bool first) const { return (first == (forward_ != 0)) ? geometryMapA_ : geometryMapB_; }
    // Direction 1 carries from camera into pair space, 0 back.
    void rotateVectors(const Image::Image& in, const Image::Image& source, Image::Image& out, Image::Image& warped,
                       bool direction);
    // Pair space into camera space for fields and sources that are 0 outside
    // the overlap box: only the camera-space part that sees the overlap is
    // computed; elsewhere warped is 0 and out holds no field.
    void rotateOverlapToCamera(const Image::Image& in, const Image::Image& source, Image::Image& out,
                               Image::Image& warped);
    // Camera space into pair space over the overlap box only: elsewhere
    // warped is 0 and out holds no field.
    void rotateCameraToOverlap(const Image::Image& in, const Image::Image& source, Image::Image& out,
                               Image::Image& warped);

    ImageProjection::ProjectTo& projectorA() { return projectorA_; }
    ImageProjection::ProjectTo& projectorB() { return projectorB_; }
    const ImageProjection::ProjectTo& projectorA() const { return projectorA_; }
    const ImageProjection::ProjectTo& projectorB() const { return projectorB_; }
    ImageProjection::ProjectTo& firstProjector() { return forward_ ? projectorA_ : projectorB_; }
    ImageProjection::ProjectTo& secondProjector() { return forward_ ? projectorB_ : projectorA_; }
    const ImageProjection::ProjectTo& firstProjector() const { return forward_ ? projectorA_ : projectorB_; }
    const ImageProjection::ProjectTo& secondProjector() const { return forward_ ? projectorB_ : projectorA_; }
    ImageProjection::VectorRotate& pairRotation() { return rotation_; }

private:
    static void project(const ImageProjection::ProjectTo& p, const Image::Image& in, Image::Image& out, const Box& box);

    int a_, b_;
    int forward_ = 1;
    float firstScore_ = FLT_MAX;
    float secondScore_ = FLT_MAX;
    Box overlap_;
    int roles_ = 0;
    ImageProjection::ProjectTo projectorA_, projectorB_;
    bool geometryMapA_ = false, geometryMapB_ = false;
    ImageProjection::VectorRotate rotation_;
    // The camera-space part that sees the overlap, and what it was found for.
    struct SeenRegion {
        Box region, overlap, camera, pair;
        Norv::Image::Vector3 rotation{0.f, 0.f, 0.f};
        bool set = false;
    } seen_;
};

// Spreads a pair's vector fields across the band between its two cameras:
// every source pixel adds a Gaussian footprint at the place it reaches, in
// fixed point (order-independent), then the sums are resolved; pixels no
// splat reached hold the fill value, which counts as an invalid vector.
class Splatter {
public:
    Splatter() = default;
    void setFillValue(float v) { fillValue_ = v; }
    float fillValue() const { return fillValue_; }

    // Pair space: the band (2 columns, one row per line) runs along rows
    // when `rows` is set. Side 0 moves the band start, 1 its end.
    void splatVectors(const Image::Image& vectors, const Image::Image& band, Image::Image& out, bool side,
                      bool rows) const;
    // Lat-long, one band line per row; every masked pixel splats.
    void splatVectorsWrapped(const Image::Image& vectors, const Image::Image& mask, const Image::Image& band,
                             Image::Image& out, bool side, float offset) const;
    // Values carried across the whole width.
    void splatValues(const Image::Image& vectors, const Image::Image& values, const Image::Image& mask,
                     Image::Image& outWeight, Image::Image& outValues, bool side) const;
    // Vectors with a component of magnitude `limit` or more are refilled
    // from the valid ones (push-pull).
    void fillInvalidVectors(Image::Image& vectors, float limit) const;
    // No vector has a component of magnitude `limit` or more.
    bool allVectorsValid(const Image::Image& vectors, float limit) const;

private:
    void resolve(Image::Image& accumulator, Image::Image& weights, Image::Image& outWeight, Image::Image& out) const;

    float fillValue_ = 10000.0f;
};

} // namespace ImageStitcher
} // namespace Qir
