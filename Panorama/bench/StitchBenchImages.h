/*
 * Builds a float image on the CPU context whose pixels depend only on position and on seed plus
 * channel, so equal arguments give equal images.
 */
#pragma once

// Deterministic noise images for the stitching benchmarks.

#include <cstdint>

#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

namespace benchimages {

inline Qir::Image::Image noise(int w, int h, int channels, std::uint32_t seed)
{
    Qir::Image::Image im(Qir::Image::Info(0, 0, w, h, channels, Qir::Pixel::eFloat32),
                         *QirLibrary::GetCurrentCPUContext());
    for (int c = 0; c < channels; ++c)
        for (int y = 0; y < h; ++y) {
            float* row = static_cast<float*>(im.address(0, y, c));
            for (int x = 0; x < w; ++x) {
                std::uint32_t v = (static_cast<std::uint32_t>(x) * 2654435761u) ^
                                  (static_cast<std::uint32_t>(y) * 40503u) ^ (seed + static_cast<std::uint32_t>(c));
                // Mixes higher bits into the low 16, the only ones kept; dividing by 65536 then
                // keeps values below 1.
                v ^= v >> 13;
                row[x] = static_cast<float>(v & 0xffff) / 65536.f;
            }
        }
    return im;
}

} // namespace benchimages
