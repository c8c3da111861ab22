/*
 * Turns one linear image into a grey plane that can be sampled at whole or fractional positions.
 * The loader picks a file, reads its pixels as floats and compresses their luminance into one
 * value per pixel, row by row. Fractional reads go through the cubic template, which takes its
 * samples from a callable and so also serves other image types. Callers must check for an empty
 * result before sampling, since clamping needs at least one pixel.
 */
#pragma once

// The first photograph of .cache/footage (scripts/fetch-footage.sh) as
// tone-mapped grey samples, for the quality tests and benchmarks of the
// motion estimation; empty when there is none.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

namespace motionfootage {

// Keys' cubic (a = -0.5) at a real position of samples read by at(x, y).
template <class Read> float keysBicubic(double px, double py, Read&& at)
{
    // At px = 2.5 the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which sum to 1; the
    // negative ones let results overshoot the samples.
    auto weight = [](double t) {
        t = std::fabs(t);
        return t < 1 ? (1.5 * t - 2.5) * t * t + 1 : (t < 2 ? ((-0.5 * t + 2.5) * t - 4) * t + 2 : 0.0);
    };
    // Floor, not a bare cast, keeps the 4x4 window centred below zero: -0.5 gives -1, where
    // truncation would give 0.
    const int x0 = static_cast<int>(std::floor(px)), y0 = static_cast<int>(std::floor(py));
    double v = 0;
    for (int j = -1; j <= 2; ++j)
        for (int i = -1; i <= 2; ++i)
            v += weight(px - (x0 + i)) * weight(py - (y0 + j)) * at(x0 + i, y0 + j);
    return static_cast<float>(v);
}

struct Photograph {
    int width = 0, height = 0;
    std::vector<float> grey;
    float at(int x, int y) const
    {
        return grey[static_cast<std::size_t>(std::min(std::max(y, 0), height - 1)) * width +
                    std::min(std::max(x, 0), width - 1)];
    }
    // Keys' cubic (a = -0.5) at a real position.
    float bicubic(double px, double py) const
    {
        return keysBicubic(px, py, [this](int x, int y) { return at(x, y); });
    }
};

inline Photograph firstPhotograph(const std::string& sourceDir)
{
    Photograph p;
    const std::filesystem::path folder = std::filesystem::path(sourceDir) / ".cache" / "footage";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // With ec, a missing folder yields an empty range instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (e.path().extension() == ".exr")
            files.push_back(e.path());
    if (files.empty())
        return p;
    // Directory order is unspecified, so sorting makes the choice repeatable.
    std::sort(files.begin(), files.end());
    auto in = OIIO::ImageInput::open(files.front().string());
    if (!in)
        return p;
    const OIIO::ImageSpec& imageSpec = in->spec();
    std::vector<float> pixels(static_cast<std::size_t>(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    if (!in->read_image(0, 0, 0, imageSpec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data()))
        return p;
    // Set only after a successful read, so every failure returns zero dimensions.
    p.width = imageSpec.width;
    p.height = imageSpec.height;
    for (std::size_t i = 0; i < pixels.size(); i += static_cast<std::size_t>(imageSpec.nchannels)) {
        const float* c = &pixels[i];
        const float l =
            std::max(imageSpec.nchannels >= 3 ? 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2] : c[0], 0.f);
        // Maps 0 to 0, 1 to 0.5 and 3 to 0.75; the clamp above keeps the divisor at least 1.
        p.grey.push_back(l / (1.f + l));
    }
    return p;
}

} // namespace motionfootage
