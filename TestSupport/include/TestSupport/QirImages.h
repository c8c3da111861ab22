// Tiny float images on the framework's CPU device, made and read sample by sample.
#pragma once

#include <functional>

#include "Qir/Image.h"
#include "Qir/QirLibrary.h"

namespace TessimTest {

using Qir::Image::Image;
using ImageBox = Quennel::Math::Rect<int>;
using Sample = std::function<float(int x, int y, int c)>;

// Pass another type only if the samples are not reached through at(), which treats them as floats.
inline Image blank(const ImageBox& box, int components, int type = Qir::Pixel::eFloat32)
{
    return Image(Qir::Image::Info(box, components, type), *QirLibrary::GetCurrentCPUContext());
}

inline float& at(const Image& im, int x, int y, int c = 0) { return *static_cast<float*>(im.address(x, y, c)); }

// Calls f with the box's own coordinates, x1 and y1 excluded: a box from (2, 0) to (4, 2) with 3
// components gives 12 calls, with x being 2 or 3.
inline Image make(const ImageBox& box, int components, const Sample& f)
{
    Image im = blank(box, components);
    for (int c = 0; c < components; ++c)
        for (int y = box.y0; y < box.y1; ++y)
            for (int x = box.x0; x < box.x1; ++x)
                at(im, x, y, c) = f(x, y, c);
    return im;
}

inline Image constant(const ImageBox& box, int components, float v)
{
    return make(box, components, [v](int, int, int) { return v; });
}

} // namespace TessimTest
