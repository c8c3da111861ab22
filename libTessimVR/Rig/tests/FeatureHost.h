#pragma once
// Host operators for the feature functions: an image input painted by a function of the pixel
// position, and an operator with up to 16 camera inputs; and the rig's 90-degree square camera.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"

#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace featurehost {

using namespace Norv::Image;
using Paint = std::function<std::array<float, 3>(int x, int y)>;

class ImageInput : public Iop {
public:
    ImageInput(int width, int height, Paint paint, ChannelSet channels = Mask_RGB)
        : Iop(nullptr), format_(width, height), box_(0, 0, width, height), channels_(channels), paint_(std::move(paint))
    {}
    const char* Class() const override { return "FeatureTestInput"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void setDataWindow(const Box& b) { box_ = b; }
    // Declares a size whose pixels must never be asked for.
    bool failOnPixels = false;
    int rowsServed = 0;

    void _validate(bool) override
    {
        info_ = IopInfo();
        info_.set(box_);
        info_.format(format_);
        info_.channels(channels_);
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        ++rowsServed;
        if (failOnPixels)
            abort();
        for (Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = (c >= Chan_Red && c <= Chan_Blue && channels_.contains(c)) ? paint_(i, y)[c - Chan_Red] : 0.f;
        }
    }

private:
    Format format_;
    Box box_;
    ChannelSet channels_;
    Paint paint_;
};

class CameraHost : public Iop {
public:
    CameraHost() : Iop(nullptr) {}
    const char* Class() const override { return "FeatureTestHost"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 16; }
    void add(Op* input) { set_input(count_++, input); }
    void skip() { set_input(count_++, nullptr); }

private:
    int count_ = 0;
};

// 512 x 512 pinhole, 90 degrees wide, turned by the yaw.
inline Quennel::Research::CameraDefinition squareCamera(double yawDegrees = 0.0)
{
    Quennel::Research::CameraDefinition c;
    c.setProjection(Quennel::Research::eProjectionRectilinear);
    c.setFormatWidth(512.0);
    c.setFormatHeight(512.0);
    c.setSensorSize(36.0, 36.0);
    c.setFieldOfView(90.0);
    c.setFocalLength(18.0);
    c.setRotation(0.0, yawDegrees, 0.0);
    return c;
}

// A ring of `count` square cameras 45 degrees apart, each linked to both neighbours.
inline Quennel::Research::CameraRigDefinition ringRig(int count)
{
    Quennel::Research::CameraRigDefinition rig;
    rig.setNumberCameras(static_cast<unsigned long>(count));
    for (int v = 0; v < count; ++v) {
        rig.setCamera(static_cast<unsigned long>(v), squareCamera(-45.0 * v));
        rig.setLinked(static_cast<unsigned long>(v), {static_cast<unsigned long>((v + 1) % count),
                                                      static_cast<unsigned long>((v + count - 1) % count)});
    }
    return rig;
}

// 8-bit sRGB grey views as linear grey inputs, so that luminance and sRGB give them back.
inline void addGreyViews(CameraHost& host, const std::vector<std::vector<unsigned char>>& views, int size)
{
    for (const auto& grey : views)
        host.add(new ImageInput(size, size, [&grey, size](int x, int y) {
            const float v = grey[static_cast<std::size_t>(y) * size + x] / 255.0f;
            const float lin = v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
            return std::array<float, 3>{lin, lin, lin};
        }));
}

} // namespace featurehost
