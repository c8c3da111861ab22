#pragma once

// Gaussian and Laplacian image pyramids. Level images are allocated through
// the image memory manager on the device of the image a pyramid is built
// from, so a memory context must be open on that device. Misuse is not an
// exception: a "Warning : " line goes to standard output and the call
// returns an empty result (zero box, the shared empty image, an empty
// pyramid) or does nothing.

#include <memory>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "PluginBase/qirImageMemory.h"
#include "Qir/Image.h"

namespace Qir {
namespace ImagePyramid {

using Box = Image::Box;
using ImagePtr = ImageMemory::ImagePtr;

// Resample modes: bilinear resize, or the lat-long resize that wraps.
enum ResampleMode { eResampleBilinear = 0, eResampleLatLong = 1 };
// Blur methods of the Gaussian factory.
enum BlurMethod { eBlurSeparable = 0, eBlurSpherical = 1 };

class ImagePyramid {
public:
    explicit ImagePyramid(int resampleMode = eResampleBilinear);
    virtual ~ImagePyramid();

    // As many levels as level boxes, and no masks or one per level.
    bool isConsistent() const;
    // -1 when not consistent.
    int numLevels() const;
    bool hasMasks() const { return !maskLevels_.empty(); }
    int resampleMode() const { return resampleMode_; }

    const std::vector<Box>& levelBoxes() const { return boxes_; }
    std::vector<Box>& levelBoxes() { return boxes_; }
    const std::vector<ImagePtr>& levels() const { return levels_; }
    std::vector<ImagePtr>& levels() { return levels_; }
    const std::vector<ImagePtr>& maskLevels() const { return maskLevels_; }
    std::vector<ImagePtr>& maskLevels() { return maskLevels_; }

    Box levelBox(int i) const;
    Box baseBox() const;
    // (component count, data type) of level 0.
    std::pair<int, int> baseFormat() const;
    ImagePtr level(int i) const;
    ImagePtr maskLevel(int i) const;

    // Copies level i into the image, resized (bilinear) when the boxes differ.
    void copyLevelTo(int i, Image::Image& image) const;
    void copyMaskLevelTo(int i, Image::Image& image) const;

    // The sum of all levels, each brought up to out's box through the chain
    // of level sizes (a Laplacian pyramid gives back its Gaussian level 0).
    void collapse(Image::Image& out) const;

private:
    std::vector<Box> boxes_;
    std::vector<ImagePtr> levels_, maskLevels_;
    int resampleMode_;
};

using ImagePyramidPtr = boost::shared_ptr<ImagePyramid>;

class ImagePyramidFactory {
public:
    virtual ~ImagePyramidFactory();

    virtual ImagePyramidPtr build(const Image::Image& image, int minimumSize, float initialScale, float ratio) = 0;
    virtual ImagePyramidPtr buildWithMasks(const Image::Image& image, const Image::Image& mask, int minimumSize,
                                           float initialScale, float ratio) = 0;
    // With the factory's own minimum size, initial scale and ratio.
    ImagePyramidPtr build(const Image::Image& image);
    ImagePyramidPtr buildWithMasks(const Image::Image& image, const Image::Image& mask);

    void setResampleMode(int mode) { resampleMode_ = mode; }
    void setInitialScale(float scale) { initialScale_ = scale; }
    void setLevelRatio(float ratio) { ratio_ = ratio; }
    void setMinimumLevelSize(int size) { minimumSize_ = size; }

protected:
    int resampleMode_ = eResampleBilinear;
    float initialScale_ = 1.f;
    float ratio_ = 0.5f;
    int minimumSize_ = 8;
};

// Each level a blurred and reduced copy of the one above.
class GaussianImagePyramidFactory : public ImagePyramidFactory {
public:
    GaussianImagePyramidFactory() = default;
    explicit GaussianImagePyramidFactory(float sigma) : sigma_(sigma) {}

    using ImagePyramidFactory::build;
    using ImagePyramidFactory::buildWithMasks;
    ImagePyramidPtr build(const Image::Image& image, int minimumSize, float initialScale, float ratio) override;
    ImagePyramidPtr buildWithMasks(const Image::Image& image, const Image::Image& mask, int minimumSize,
                                   float initialScale, float ratio) override;

    void setSigma(float sigma) { sigma_ = sigma; }
    void setBlurMethod(int method) { blurMethod_ = method; }

protected:
    // Null mask: no mask levels.
    ImagePyramidPtr buildGaussian(const Image::Image& image, const Image::Image* mask, int minimumSize,
                                  float initialScale, float ratio);
    void blurAndReduce(const Image::Image& source, Image::Image& destination, float sigma) const;

    float sigma_ = 1.f;
    int blurMethod_ = eBlurSeparable;
};

// Each level minus the expanded next one; the last level stays Gaussian.
class LaplacianImagePyramidFactory : public GaussianImagePyramidFactory {
public:
    using ImagePyramidFactory::build;
    using ImagePyramidFactory::buildWithMasks;
    ImagePyramidPtr build(const Image::Image& image, int minimumSize, float initialScale, float ratio) override;
    ImagePyramidPtr buildWithMasks(const Image::Image& image, const Image::Image& mask, int minimumSize,
                                   float initialScale, float ratio) override;

private:
    void toLaplacian(ImagePyramid& pyramid) const;
};

// Level boxes from the input box: level 0 the input scaled (at least the
// minimum size on each side, keeping the aspect), then each level the ratio
// of the one above until the minimum size is reached. Every box at (0, 0).
std::vector<Box> computeLevelBoxes(const Box& box, int minimumSize, float initialScale, float ratio);
// The level-0 box alone, the minimum size used as given.
Box baseLevelBox(const Box& box, int minimumSize, float initialScale);
// One managed image per box.
std::vector<ImagePtr> allocateLevels(const std::vector<Box>& boxes, const std::pair<int, int>& format,
                                     Compute::Device* device);
// Exact 2 x 2 reduction when the source is twice the destination, else the
// resize of the mode.
void resampleLevel(const Image::Image& source, Image::Image& destination, int mode);

} // namespace ImagePyramid
} // namespace Qir
