/*
 * Builds Gaussian and Laplacian image pyramids, hands out their levels and adds them up into one
 * image again. A factory first works out the level boxes, allocates an image for each, then blurs
 * and reduces from one level to the next; the Laplacian factory afterwards subtracts the enlarged
 * next level from each level but the last. Collapsing enlarges through the same boxes with the
 * same resample mode, which lets those differences cancel. Access with a bad index only prints a
 * warning, while a failed allocation throws.
 */
#include "PluginBase/qirImagePyramid.h"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsFilter.h"
#include "PluginBase/qirImageOpsResample.h"
#include "PluginBase/qirImageOpsSpherical.h"

namespace Qir {
namespace ImagePyramid {

using ImageMemory::MemoryManager;

namespace {

const char kNoResolution[] = "trying to access non-existing resolution information in an image pyramid.";
const char kEmpty[] = "image pyramid is empty.";
const char kNoLevel[] = "trying to access a non-existing image level in an image pyramid.";
const char kNoMaskLevel[] = "trying to access a non-existing mask image level in an image pyramid.";

void warn(const char* text) { std::cout << "Warning : " << text << std::endl; }

// Nearest integer, halves away from zero.
int nint(float x) { return x >= 0.f ? static_cast<int>(x + 0.5f) : -static_cast<int>(-x + 0.5f); }

// Raises the shorter side to m keeping the aspect w / h.
void keepAtLeast(int& w, int& h, int m)
{
    // Both tests use the aspect of the size passed in. For 10 x 20 and m = 32 the first gives 16 x
    // 32 and the second then 32 x 64, so neither side ends below m. Callers pass positive sizes
    // only, as h divides here.
    const float a = static_cast<float>(w) / static_cast<float>(h);
    if (h < m) {
        w = nint(a * static_cast<float>(m));
        h = m;
    }
    if (w < m) {
        h = nint(static_cast<float>(m) / a);
        w = m;
    }
}

// With m = 64, a 1000 x 500 input at scale 0.1 becomes 100 x 50, which keepAtLeast raises to 128 x
// 64. If a side rounds to zero or below there is no aspect to keep, and the box is m x m.
Box levelZero(const Box& box, int m, float initialScale)
{
    int w = nint(static_cast<float>(box.width()) * initialScale);
    int h = nint(static_cast<float>(box.height()) * initialScale);
    if (w <= 0 || h <= 0)
        return Box(0, 0, m, m);
    keepAtLeast(w, h, m);
    return Box(0, 0, w, h);
}

// Takes the size from the box and the pixel format from another image. It throws rather than
// return a null or empty image, so callers dereference the result at once.
ImagePtr allocateLike(const Box& box, const Image::Image& format, Compute::Device* device)
{
    ImagePtr image = MemoryManager::allocateImage(device, box, format.components(), format.dataType());
    if (!image || image->empty())
        throw std::runtime_error("Qir::ImagePyramid: no image could be allocated (is a memory context open on the "
                                 "device?)");
    return image;
}

bool sameDevice(const Image::Image& a, const Image::Image& b)
{
    return ImageMemory::deviceOf(a) == ImageMemory::deviceOf(b);
}

// Copies (equal boxes) or resizes a level into an image, after the checks.
void copyOut(const std::vector<ImagePtr>& list, int i, Image::Image& image, const char* missing,
             const char* otherDevice)
{
    if (i < 0 || i >= static_cast<int>(list.size())) {
        warn(missing);
        return;
    }
    const Image::Image& level = *list[static_cast<std::size_t>(i)];
    if (!sameDevice(level, image)) {
        warn(otherDevice);
        return;
    }
    if (image.box() == level.box())
        ImageOps::copy(level, image);
    else
        ImageOps::resize(level, image);
}

} // namespace

// ---- ImagePyramid --------------------------------------------------------

ImagePyramid::ImagePyramid(int resampleMode) : resampleMode_(resampleMode) {}

ImagePyramid::~ImagePyramid() = default;

// Boxes and levels must pair up one to one; masks are either absent or one per level.
bool ImagePyramid::isConsistent() const
{
    return boxes_.size() == levels_.size() && (maskLevels_.empty() || maskLevels_.size() == levels_.size());
}

// An inconsistent pyramid reports -1, so the checks against numLevels() in the accessors reject
// every index without a test of their own.
int ImagePyramid::numLevels() const { return isConsistent() ? static_cast<int>(levels_.size()) : -1; }

Box ImagePyramid::levelBox(int i) const
{
    if (i < 0 || i >= numLevels()) {
        warn(kNoResolution);
        return Box();
    }
    return boxes_[static_cast<std::size_t>(i)];
}

Box ImagePyramid::baseBox() const
{
    if (numLevels() <= 0) {
        warn(kEmpty);
        return Box();
    }
    return boxes_.front();
}

std::pair<int, int> ImagePyramid::baseFormat() const
{
    if (numLevels() <= 0) {
        warn(kEmpty);
        return {0, 0};
    }
    return {levels_.front()->components(), levels_.front()->dataType()};
}

ImagePtr ImagePyramid::level(int i) const
{
    if (i < 0 || i >= numLevels()) {
        warn(kNoLevel);
        return MemoryManager::emptyImage();
    }
    return levels_[static_cast<std::size_t>(i)];
}

ImagePtr ImagePyramid::maskLevel(int i) const
{
    if (!hasMasks() || i < 0 || i >= numLevels()) {
        warn(kNoMaskLevel);
        return MemoryManager::emptyImage();
    }
    return maskLevels_[static_cast<std::size_t>(i)];
}

void ImagePyramid::copyLevelTo(int i, Image::Image& image) const
{
    // An empty or inconsistent pyramid goes on as an empty list, so copyOut finds any index out of
    // range, warns and leaves the image as it is.
    static const std::vector<ImagePtr> none;
    copyOut(numLevels() > 0 ? levels_ : none, i, image, kNoLevel,
            "input and output images are not on the same device.");
}

void ImagePyramid::copyMaskLevelTo(int i, Image::Image& image) const
{
    static const std::vector<ImagePtr> none;
    copyOut(numLevels() > 0 ? maskLevels_ : none, i, image, kNoMaskLevel,
            "input and output masks are not on the same device.");
}

// Enlarges each level separately in working images of out's format and sums the results. Level 3
// passes through the boxes of levels 2 and 1 and then goes straight to out's box; level 0 is
// resampled only if its box differs from out's. An empty pyramid leaves out cleared.
void ImagePyramid::collapse(Image::Image& out) const
{
    ImageOps::clear(out);
    const int count = numLevels();
    if (count <= 0)
        return;
    Compute::Device* device = ImageMemory::deviceOf(out);
    for (int i = 0; i < count; ++i) {
        ImagePtr current = allocateLike(boxes_[static_cast<std::size_t>(i)], out, device);
        ImageOps::copy(*levels_[static_cast<std::size_t>(i)], *current);
        // Up through the sizes the expansions used, then to out's box.
        for (int k = i - 1; k >= 1; --k) {
            ImagePtr next = allocateLike(boxes_[static_cast<std::size_t>(k)], out, device);
            resampleLevel(*current, *next, resampleMode_);
            current = next;
        }
        if (current->box() != out.box()) {
            ImagePtr next = allocateLike(out.box(), out, device);
            resampleLevel(*current, *next, resampleMode_);
            current = next;
        }
        ImageOps::accumulate(*current, out);
    }
}

// ---- factories -----------------------------------------------------------

ImagePyramidFactory::~ImagePyramidFactory() = default;

ImagePyramidPtr ImagePyramidFactory::build(const Image::Image& image)
{
    return build(image, minimumSize_, initialScale_, ratio_);
}

ImagePyramidPtr ImagePyramidFactory::buildWithMasks(const Image::Image& image, const Image::Image& mask)
{
    return buildWithMasks(image, mask, minimumSize_, initialScale_, ratio_);
}

ImagePyramidPtr GaussianImagePyramidFactory::build(const Image::Image& image, int minimumSize, float initialScale,
                                                   float ratio)
{
    // A null mask pointer makes buildGaussian leave the mask list empty.
    return buildGaussian(image, nullptr, minimumSize, initialScale, ratio);
}

ImagePyramidPtr GaussianImagePyramidFactory::buildWithMasks(const Image::Image& image, const Image::Image& mask,
                                                            int minimumSize, float initialScale, float ratio)
{
    return buildGaussian(image, &mask, minimumSize, initialScale, ratio);
}

// Blurs at the source's size before reducing, since detail too fine for the smaller grid would
// otherwise alias. The blur goes to a working image because the source is the caller's input or a
// level that has to stay intact.
void GaussianImagePyramidFactory::blurAndReduce(const Image::Image& source, Image::Image& destination,
                                                float sigma) const
{
    Compute::Device* device = ImageMemory::deviceOf(source);
    ImagePtr blurred = allocateLike(source.box(), source, device);
    if (blurMethod_ == eBlurSpherical) {
        ImageOps::sphericalGaussianBlur(source, *blurred, false, sigma);
    } else {
        ImagePtr temporary = allocateLike(source.box(), source, device);
        ImageOps::gaussianBlur(source, *temporary, *blurred, sigma);
    }
    if (blurred->box() == destination.box())
        ImageOps::copy(*blurred, destination);
    else
        resampleLevel(*blurred, destination, resampleMode_);
}

// Fills level 0 from the input and each further level from the one before it. Boxes, levels and
// masks enter the pyramid together at the end, so its lists never disagree in length.
ImagePyramidPtr GaussianImagePyramidFactory::buildGaussian(const Image::Image& image, const Image::Image* mask,
                                                           int minimumSize, float initialScale, float ratio)
{
    ImagePyramidPtr pyramid(new ImagePyramid(resampleMode_));
    // On a device mismatch the caller gets a pyramid without levels, not a null pointer;
    // toLaplacian does nothing on it.
    if (mask && !sameDevice(*mask, image)) {
        warn("data and masks are not on the same device.");
        return pyramid;
    }
    Compute::Device* device = ImageMemory::deviceOf(image);
    const std::vector<Box> boxes = computeLevelBoxes(image.box(), minimumSize, initialScale, ratio);
    std::vector<ImagePtr> levels = allocateLevels(boxes, {image.components(), image.dataType()}, device);
    std::vector<ImagePtr> masks;
    if (mask)
        masks = allocateLevels(boxes, {mask->components(), mask->dataType()}, device);
    // allocateLevels does not check its images, so they are tested here before the first one is
    // dereferenced. Without a mask the second list is empty.
    for (const std::vector<ImagePtr>* list : {&levels, &masks})
        for (const ImagePtr& level : *list)
            if (!level || level->empty())
                throw std::runtime_error("Qir::ImagePyramid: no level image could be allocated (is a memory "
                                         "context open on the device?)");

    Image::Image& base = *levels.front();
    if (boxes.front() == image.box()) {
        ImageOps::copy(image, base);
        if (mask)
            ImageOps::copy(*mask, *masks.front());
    } else {
        // The blur that level 0 needs on top of what its reduction removes
        // anyway; nothing to remove when level 0 is not smaller than the input.
        const float q = ratio > 1.f ? 1.f / ratio : ratio;
        // Gaussian variances add up, so level 0 gets the share of sigma_ squared that fits its
        // reduction. With ratio 2 and a quarter of the width, H = 0.0625 and q * q = 0.25, so
        // sigma0 is sigma_ * sqrt(0.9375 / 0.75), about 1.118 * sigma_; at half the width it is
        // sigma_ itself.
        const float shrink = static_cast<float>(boxes.front().width()) / static_cast<float>(image.box().width());
        const float H = shrink * shrink;
        float sigma0 = sigma_;
        // More than one box implies q < 1, so a positive ratio cannot make the divisor zero. A
        // ratio of -1 or less can give an infinite or NaN result, which the isfinite test turns
        // into plain resampling.
        if (boxes.size() > 1)
            sigma0 = H < 1.f ? std::sqrt(sigma_ * sigma_ * (1.f - H) / (1.f - q * q)) : 0.f;
        // The blur takes abs(sigma): a negative sigma of a one-level pyramid
        // still blurs.
        if (sigma0 != 0.f && std::isfinite(sigma0))
            blurAndReduce(image, base, sigma0);
        else
            resampleLevel(image, base, resampleMode_);
        // Nearest sampling picks mask values instead of mixing them across an edge.
        if (mask)
            ImageOps::resampleNearest(*mask, *masks.front());
    }
    // Level j reads the finished level j - 1, so the order must stay fine to coarse.
    for (std::size_t j = 1; j < levels.size(); ++j) {
        blurAndReduce(*levels[j - 1], *levels[j], sigma_);
        if (mask)
            ImageOps::resampleNearest(*masks[j - 1], *masks[j]);
    }
    pyramid->levelBoxes() = boxes;
    pyramid->levels() = std::move(levels);
    pyramid->maskLevels() = std::move(masks);
    return pyramid;
}

ImagePyramidPtr LaplacianImagePyramidFactory::build(const Image::Image& image, int minimumSize, float initialScale,
                                                    float ratio)
{
    ImagePyramidPtr pyramid = buildGaussian(image, nullptr, minimumSize, initialScale, ratio);
    toLaplacian(*pyramid);
    return pyramid;
}

ImagePyramidPtr LaplacianImagePyramidFactory::buildWithMasks(const Image::Image& image, const Image::Image& mask,
                                                             int minimumSize, float initialScale, float ratio)
{
    ImagePyramidPtr pyramid = buildGaussian(image, &mask, minimumSize, initialScale, ratio);
    toLaplacian(*pyramid);
    return pyramid;
}

// Works in place from fine to coarse: level i + 1 must still hold its Gaussian content when it is
// subtracted from level i, so the reverse order would give wrong differences. The last level stays
// Gaussian and carries what the differences leave out.
void LaplacianImagePyramidFactory::toLaplacian(ImagePyramid& pyramid) const
{
    std::vector<ImagePtr>& levels = pyramid.levels();
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        Image::Image& fine = *levels[i];
        Compute::Device* device = ImageMemory::deviceOf(fine);
        ImagePtr expanded;
        if (levels[i + 1]->box() == fine.box()) {
            expanded = MemoryManager::imageOnDevice(device, *levels[i + 1]);
        } else {
            expanded = allocateLike(fine.box(), fine, device);
            resampleLevel(*levels[i + 1], *expanded, pyramid.resampleMode());
        }
        ImageOps::subtract(fine, *expanded, fine);
    }
}

// ---- helpers -------------------------------------------------------------

std::vector<Box> computeLevelBoxes(const Box& box, int minimumSize, float initialScale, float ratio)
{
    // Minimum sizes below 2 count as 1. The ratio may be given either way round: 2 and 0.5 both
    // lead to q = 0.5.
    const int m = minimumSize < 2 ? 1 : minimumSize;
    const float q = ratio > 1.f ? 1.f / ratio : ratio;
    std::vector<Box> boxes{levelZero(box, m, initialScale)};
    int w = boxes.back().width(), h = boxes.back().height();
    // A 1024 x 512 input with minimum 64, scale 1 and ratio 2 gives 1024 x 512, 512 x 256, 256 x
    // 128 and 128 x 64, then stops because the height has reached 64.
    while (w > m) {
        if (h <= m || q >= 1.f)
            break;
        int wn = nint(static_cast<float>(w) * q), hn = nint(static_cast<float>(h) * q);
        // The minimum can make a step smaller than q asks for: 100 x 60 with minimum 40 and q =
        // 0.5 gives 50 x 30, raised to 67 x 40.
        if (wn > 0 && hn > 0)
            keepAtLeast(wn, hn, m);
        else
            wn = hn = m;
        // Both sides have to shrink, or the loop might not end: 3 x 3 at q = 0.9 rounds to 3 x 3
        // again.
        if (!(wn < w && hn < h))
            break;
        boxes.emplace_back(0, 0, wn, hn);
        w = wn;
        h = hn;
    }
    return boxes;
}

// For minimum sizes of 1 or more this equals the first box of computeLevelBoxes.
Box baseLevelBox(const Box& box, int minimumSize, float initialScale)
{
    return levelZero(box, minimumSize, initialScale);
}

std::vector<ImagePtr> allocateLevels(const std::vector<Box>& boxes, const std::pair<int, int>& format,
                                     Compute::Device* device)
{
    std::vector<ImagePtr> levels;
    levels.reserve(boxes.size());
    for (const Box& box : boxes)
        levels.push_back(MemoryManager::allocate(device, Image::Info(box, format.first, format.second),
                                                 Image::LayoutSpec(1, 1, 0), 0, Image::eBufferKind));
    return levels;
}

void resampleLevel(const Image::Image& source, Image::Image& destination, int mode)
{
    const Box &s = source.box(), &d = destination.box();
    // An exact halving takes the 2x path in either mode, lat-long included; other sizes,
    // enlargements among them, follow the mode.
    if (s.width() == 2 * d.width() && s.height() == 2 * d.height())
        ImageOps::downsample2x(source, destination);
    else if (mode == eResampleLatLong)
        ImageOps::resizeLatLong(source, destination);
    else
        ImageOps::resize(source, destination);
}

} // namespace ImagePyramid
} // namespace Qir
