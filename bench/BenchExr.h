#pragma once

// Three-channel float images of the benchmarks written as EXR files, for the
// Read nodes of a host graph.

#include <OpenImageIO/imageio.h>

#include "Qir/Image.h"

#include <string>
#include <vector>

namespace benchexr {

inline void writeExr(const std::string& path, const Qir::Image::Image& image)
{
    const int w = image.box().width(), h = image.box().height();
    std::vector<float> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] = *static_cast<const float*>(image.address(x, y, c));
    auto out = OIIO::ImageOutput::create(path);
    if (out && out->open(path, OIIO::ImageSpec(w, h, 3, OIIO::TypeDesc::FLOAT)))
        out->write_image(OIIO::TypeDesc::FLOAT, pixels.data());
}

} // namespace benchexr
