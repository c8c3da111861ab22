#pragma once

// What the operation files share: binding const inputs, regions, new images
// like an input, views of fewer components and argument checks.

#include <initializer_list>
#include <string>
#include <vector>

#include "PluginBase/qirKernelLaunch.h"
#include "Qir/Image.h"
#include "Qir/JIT.h"
#include "qirImageOpsPrograms.h"

namespace Qir {
namespace ImageOps {
namespace support {

using Image::Image;
using Box = Quennel::Math::Rect<int>;

// Kernels only read their inputs; the launch takes plain pointers.
inline std::vector<Image*> bind(std::initializer_list<const Image*> images)
{
    std::vector<Image*> v;
    for (const Image* im : images)
        v.push_back(const_cast<Image*>(im));
    return v;
}

inline JIT::ParamName param(std::uint64_t hash) { return JIT::ParamName(hash); }

// A run over the box and the components [c0, c1) (all of them when both are 0).
Kernel::IterationController region(const Box& box, int c0 = 0, int c1 = 0);

// A new planar image of the info on the device of `on` ("buffer" memory).
Image newImage(const Qir::Image::Info& info, const Image& on);

// The image viewed with its first n components (no copy); itself when n is
// its own count.
Image firstComponents(const Image& image, int n);

// Plain reads are defined only inside an input's box: throws
// std::invalid_argument naming the operation unless every input covers the
// region (nothing to check for an empty region).
void requireCover(const char* operation, const Box& region, std::initializer_list<const Image*> inputs);

// Throws std::out_of_range naming the operation unless 0 <= c < count.
void checkChannel(const char* operation, const char* what, int c, int count);

} // namespace support
} // namespace ImageOps
} // namespace Qir
