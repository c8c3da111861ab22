#pragma once

// Host-side fixtures of the renderer tests: image inputs over generated
// pixels, an operator to hang them on, and camera inputs that map camera c
// to operator input c.

#include <functional>
#include <memory>
#include <vector>

#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include "Panorama/MultiViewInterface.h"
#include "Qir/Image.h"

namespace renderertest {

using namespace Norv::Image;

// Pixels f(x, y, channel) over a w x h format, for the given channels.
class PixelSource : public Iop {
public:
    PixelSource(int w, int h, const ChannelSet& channels, const std::function<float(int, int, Channel)>& f)
        : Iop(nullptr), format_(w, h), channels_(channels)
    {
        for (Channel c : channels) {
            std::vector<float>& plane = pixels_[static_cast<std::size_t>(c)];
            plane.resize(static_cast<std::size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    plane[static_cast<std::size_t>(y) * w + x] = f(x, y, c);
        }
    }
    // Channel k of the set from component k of the image.
    static std::unique_ptr<PixelSource> fromImage(const Qir::Image::Image& image, const ChannelSet& channels)
    {
        const std::vector<Channel> list = channels.toVector();
        return std::make_unique<PixelSource>(image.box().width(), image.box().height(), channels,
                                             [&](int x, int y, Channel c) {
                                                 int k = 0;
                                                 while (list[static_cast<std::size_t>(k)] != c)
                                                     ++k;
                                                 return *static_cast<const float*>(image.address(x, y, k));
                                             });
    }
    const char* Class() const override { return "RendererTestSource"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_ = IopInfo();
        info_.set(Box(0, 0, format_.width(), format_.height()));
        info_.format(format_);
        info_.channels(channels_);
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* out = row.writable(c);
            const std::vector<float>& plane = pixels_[static_cast<std::size_t>(c)];
            for (int i = x; i < r; ++i)
                out[i] = plane.empty() ? 0.f : plane[static_cast<std::size_t>(y) * format_.width() + i];
        }
    }

private:
    Format format_;
    ChannelSet channels_;
    std::vector<float> pixels_[Chan_Max + 1];
};

// The operator that owns a renderer: inputs are set directly.
class RenderingOp : public Iop {
public:
    RenderingOp() : Iop(nullptr) {}
    const char* Class() const override { return "RendererTestOp"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 64; }
};

// Camera c is operator input c, as the camera solver maps them.
class CameraInputs : public Quennel::Research::MultiViewInterface {
public:
    explicit CameraInputs(int count) : count_(count) {}
    int inputForCamera(int camera, int) override { return camera; }
    int numberOfCameras() override { return count_; }

private:
    int count_;
};

} // namespace renderertest
