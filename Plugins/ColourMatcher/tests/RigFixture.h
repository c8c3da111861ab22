// Test fixtures: camera views of one lat-long scene, each written as an EXR
// with known per-channel exposures, read back as the views cam1, cam2, ...
#pragma once

#include <OpenImageIO/imageio.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include "Base/qnAngles.h"

namespace RigFixture {

using Exposure = std::vector<float>; // R, G, B

// A smooth scene between about 0.15 and 0.65, whole periods across the width.
inline float scene(int x, int y, int c, int width)
{
    const double u = 2 * Quennel::Base::kPi * x / width, v = Quennel::Base::kPi * y / (width / 2.0);
    return static_cast<float>(0.4 + 0.12 * std::sin(3 * u + 0.5 * c) * std::cos(2 * v) +
                              0.08 * std::sin(7 * u + 5 * v) + 0.05 * std::cos(11 * u - 3 * v + c));
}

// Past alpha: depth, then two more, each a multiple of red, green or blue.
inline const char* extraChannelName(int k)
{
    static const char* const names[] = {"Z", "motion.u", "motion.v"};
    return names[k % 3];
}
inline float extraValue(int x, int y, int k, int width) { return (1.25f + 0.25f * k) * scene(x, y, k % 3, width); }

// Writes width x width/2 pixels (RGB, or RGBA with alpha 0.5 and `extra`
// channels after it) scaled by the exposure; with `spoiled`, the left three quarters'
// colour is that value instead.
inline bool writeCamera(const std::string& path, const Exposure& e, int width = 128, bool alpha = false, int extra = 0,
                        std::optional<float> spoiled = std::nullopt)
{
    if (!alpha)
        extra = 0;
    const int height = width / 2, channels = (alpha ? 4 : 3) + extra;
    std::vector<float> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c)
                pixels.push_back(spoiled && x < 3 * width / 4 ? *spoiled
                                                              : scene(x, y, c, width) * e[static_cast<std::size_t>(c)]);
            if (alpha)
                pixels.push_back(0.5f);
            for (int k = 0; k < extra; ++k)
                pixels.push_back(extraValue(x, y, k, width));
        }
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec imageSpec(width, height, channels, OIIO::TypeDesc::FLOAT);
    for (int k = 0; k < extra; ++k)
        imageSpec.channelnames[static_cast<std::size_t>(4 + k)] = extraChannelName(k);
    return out && out->open(path, imageSpec) && out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) && out->close();
}

// The largest |g_k e_k / mean_j(g_j e_j) - 1| of one channel.
inline double recoveryError(const std::vector<std::vector<float>>& gains, const std::vector<Exposure>& exposures,
                            int channel)
{
    std::vector<double> product;
    double mean = 0;
    for (std::size_t k = 0; k < gains.size(); ++k) {
        product.push_back(gains[k][static_cast<std::size_t>(channel)] *
                          exposures[k][static_cast<std::size_t>(channel)]);
        mean += product.back() / static_cast<double>(gains.size());
    }
    double worst = 0;
    for (double p : product)
        worst = std::max(worst, std::fabs(p / mean - 1));
    return worst;
}

} // namespace RigFixture
