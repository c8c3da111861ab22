#pragma once

// One conversion of the spherical transform on a compute device, described
// by plain values so that the operator and the benchmarks build it alike.

#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/Quaternion.h>

#include <functional>
#include <memory>
#include <vector>

#include "Qir/Compute.h"
#include "Qir/Image.h"

namespace Quennel {
namespace Research {

struct ConversionSide {
    int type = 2;         // 0 rectilinear, 1 fisheye, 2 lat-long, 3 cube map
    int fisheyeModel = 1; // 0 stereographic, 1 equidistant, 2 equisolid, 3 orthographic
    int packing = 0;      // cube maps: 0 one face per image, 1 LL-Cross, 2 6x1, 3 3x2
    float focal = 16.f;
    float sensor[2] = {36.f, 24.f};
    float k[3] = {0.f, 0.f, 0.f};
    float shift[2] = {0.f, 0.f};
    bool undistort = true;
    float position[3] = {0.f, 0.f, 0.f};
    int width = 0, height = 0; // the destination's pixel size (the source's comes from its input)
};

struct ConversionRequest {
    Norv::Image::Box region;
    Norv::Image::ChannelSet channels;
    ConversionSide source, destination;
    // Camera orientations (world = R camera) and, for lat-long to lat-long,
    // the two unit rotations they come from.
    Norv::Image::Matrix4 sourceRotation, destinationRotation;
    Norv::Image::Quaternion inputRotation, outputRotation;
    // Six face images: operator inputs, face rotations (+X to -Z).
    std::vector<int> faceInputs;
    std::vector<Norv::Image::Matrix4> faceRotations;
    int filter = 1;
    float convergence = 10.f;
};

// An input on the device: a framework image holds at most four channels,
// so the channels come as groups (`AmbrelPlugins::channelGroups`), image g
// holding the channels of group g; width and height are the input's format.
struct ConversionSource {
    std::vector<std::shared_ptr<Qir::Image::Image>> images;
    std::vector<Norv::Image::ChannelSet> channels;
    int width = 0, height = 0;
};

// Fetches the channels input `input` has onto the device; false when it is
// unconnected, empty or lies on no usable device (then with the operator's error).
bool fetchConversionSource(Norv::Image::Op& op, int input, const Norv::Image::ChannelSet& channels,
                           Qir::Compute::Device* device, ConversionSource& source);

// Where the converted pixels go: a piece of the region at a time (bands of
// rows for one source image, the whole region otherwise; one piece a channel
// group), each with the channels it holds. A piece is only valid during the call.
using ConvertedPiece = std::function<void(const Qir::Image::Image& piece, const Norv::Image::ChannelSet& channels)>;

// Rows sampled at once from one source image: a band's result (1920 RGBA pixels
// a row) stays in the processor's caches on its way into the plane.
constexpr int kConversionBandRows = 32;

// Renders the region into `deliver`; false when no input could be fetched.
// Throws Quennel::Base::InterruptedException when the operator is aborted.
// The caller holds memory contexts on the devices while it runs.
bool convertProjection(Norv::Image::Op& op, const ConversionRequest& request, Qir::Compute::Device* device,
                       const ConvertedPiece& deliver);

} // namespace Research
} // namespace Quennel
