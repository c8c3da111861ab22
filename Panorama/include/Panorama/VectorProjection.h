#pragma once

// Projectors of vector fields (normalised maps or displacement fields, see
// MapWarp.h) between spaces, and the rotation of a lat-long image by a
// quaternion. None of them keeps images between calls.

#include <array>

#include <Norv/Image/Quaternion.h>

#include "Panorama/ImageProjection.h"

namespace Qir {
namespace ImageProjection {

class VectorProjector {
public:
    // Field modes: 0 normalised map, 1 displacement field.
    enum ConversionModeEnum { eMapMode = 0, eDisplacementMode = 1 };

    virtual ~VectorProjector();

    virtual void apply(const Image::Image& in, Image::Image& out, bool flag) = 0;
    // The input converted to a map (input mode), applied, and out converted
    // back by the output mode.
    virtual void transform(const Image::Image& in, Image::Image& out, bool flag);
    // As transform, with the source image warped through out before the
    // output conversion.
    virtual void transformWithImage(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                    Image::Image& warped, bool flag);

    void setConversionModes(int inputMode, int outputMode)
    {
        inputMode_ = inputMode;
        outputMode_ = outputMode;
    }
    int inputMode() const { return inputMode_; }
    int outputMode() const { return outputMode_; }
    IntPair size() const { return size_; }
    void setSize(int width, int height) { size_ = {width, height}; }

protected:
    // A copy of in on out's device, turned into a map when in is a
    // displacement field.
    ImagePtr inputAsMap(const Image::Image& in, const Image::Image& out) const;
    void convertOutput(Image::Image& out) const;

    int inputMode_ = eMapMode;
    int outputMode_ = eMapMode;
    IntPair size_{-1, -1};
};

// A displacement field over the analysis grid of the output projection
// into the camera's warp map (a normalised map into the camera image).
class VectorProjectTo : public VectorProjector {
public:
    explicit VectorProjectTo(int outputType) : outputType_(outputType) {}
    // The lens projector from the map in into out over out's region.
    void apply(const Image::Image& in, Image::Image& out, bool flag) override;

    CameraParameters& camera() { return camera_; }
    DistortionParameters& distortion() { return distortion_; }
    SphereParameters& sphere() { return sphere_; }
    int outputType() const { return outputType_; }

private:
    CameraParameters camera_;
    DistortionParameters distortion_;
    SphereParameters sphere_;
    int outputType_;
};

// A field carried between camera space and pair space, both of the lens
// type, the pair rotation held in the sphere rotation. The flag (direction)
// 1 carries from camera to pair space, 0 back. The positions map of each
// direction is kept while the grid and the rotation stay the same: a pair
// carries several fields each way per pass.
class VectorRotate : public VectorProjector {
public:
    explicit VectorRotate(int lensType) : lensType_(lensType) {}

    // Rotates the values of a map.
    void apply(const Image::Image& in, Image::Image& out, bool direction) override;
    // Resamples the positions of an image through the rotation.
    void transform(const Image::Image& in, Image::Image& out, bool direction) override;
    void transformWithImage(const Image::Image& in, const Image::Image& source, Image::Image& out, Image::Image& warped,
                            bool direction) override;
    // transformWithImage over region of out only: warped is 0 elsewhere and
    // out holds no field there.
    void transformWithImageOver(const Image::Image& in, const Image::Image& source, Image::Image& out,
                                Image::Image& warped, bool direction, const Image::Box& region);
    // The lens projector from in into out with the pair rotation: invert
    // transposes it, direction picks the way.
    virtual void rotate(const Image::Image& in, Image::Image& out, bool invert, bool direction);
    // The identity map over like's box turned by the rotation (the positions
    // a transform samples); kept for the next call while nothing changes.
    const Image::Image& positionsMap(const Image::Image& like, bool direction);

    SphereParameters& sphere() { return sphere_; }
    int lensType() const { return lensType_; }

private:
    struct PositionsMap {
        ImagePtr map;
        Image::Box box;
        Norv::Image::Vector3 rotation{0.f, 0.f, 0.f};
    };
    void rotateOver(const Image::Image& in, Image::Image& out, bool invert, bool direction, const Image::Box& region);

    SphereParameters sphere_;
    int lensType_;
    PositionsMap positions_[2];
};

class QuaternionRotate {
public:
    QuaternionRotate() = default;

    // Rotates the lat-long in into the lat-long out. Sizes of -1 are the
    // images' own.
    void apply(const Image::Image& in, Image::Image& out, double w, double x, double y, double z) const;
    void apply(const Image::Image& in, Image::Image& out, const Norv::Image::Quaternion& q) const
    {
        apply(in, out, q.w, q.x, q.y, q.z);
    }

    int filterType() const { return filterType_; }
    void setFilterType(int type) { filterType_ = type; }
    IntPair inputSize() const { return inputSize_; }
    IntPair outputSize() const { return outputSize_; }
    void setInputSize(int width, int height) { inputSize_ = {width, height}; }
    void setOutputSize(int width, int height) { outputSize_ = {width, height}; }

private:
    int filterType_ = eBicubicFilter;
    IntPair inputSize_{-1, -1};
    IntPair outputSize_{-1, -1};
};

} // namespace ImageProjection
} // namespace Qir
