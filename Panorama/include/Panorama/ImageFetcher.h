#pragma once

// The interface through which the stitching engine pulls the colour and
// alpha of a camera, and the holder of the engine's analysis caches: grey
// and alpha of each camera resampled to the analysis resolution. Renderers
// implement the virtual fetches; the rest is the same for all of them.
//
// Sub-inputs: 0 the frame being rendered, 1 and 2 the key frames at or
// before and after it, 2s + key position step s of a temporal window. What
// stands behind them is the renderer's.

#include <map>
#include <set>
#include <utility>

#include <Norv/Image/Hash.h>

#include "Qir/Image.h"

namespace Qir {
namespace ImageFetcher {

class ImageFetcher {
public:
    virtual ~ImageFetcher();

    // Each fills the image (an empty image is replaced by one of the
    // camera's size) and returns false when the input is missing.
    virtual bool fetchColour(Image::Image& image, int camera, int subInput) = 0;
    virtual bool fetchAlpha(Image::Image& image, int camera, int subInput) = 0;
    virtual bool fetchColourAndAlpha(Image::Image& colour, Image::Image& alpha, int camera, int subInput,
                                     bool& colourFound, bool& alphaFound) = 0;
    // Identifies the inputs of the cameras at the sub-input.
    virtual Norv::Image::Hash hash(const std::set<int>& cameras, int subInput) = 0;

    // fetchColour into the image's own pixels.
    bool fetchColourInto(const Image::Image& image, int camera, int subInput);
    // The alpha clamped to [0, 1].
    bool fetchAlphaClamped(Image::Image& image, int camera, int subInput);
    bool fetchColourAndAlphaClamped(const Image::Image& colour, const Image::Image& alpha, int camera, int subInput);

    // Grey (channel mean of the colour) and alpha resampled onto the boxes
    // of the given 1-channel images (blurred first below a scale of 0.99),
    // through the caches: an entry of the same scale and sigma is reused.
    bool fetchAnalysisImages(Image::Image& grey, Image::Image& alpha, int camera, int subInput, float scale,
                             float sigma);
    bool fetchAnalysisGrey(Image::Image& grey, int camera, int subInput, float scale, float sigma);
    bool fetchAnalysisAlpha(Image::Image& alpha, int camera, int subInput, float scale, float sigma);
    void clearAnalysisCache();

private:
    struct Entry {
        float scale = 0.f, sigma = 0.f;
        Image::Image image;
    };
    using Cache = std::map<std::pair<int, int>, Entry>;

    static bool lookUp(const Cache& cache, int camera, int subInput, float scale, float sigma, Image::Image& out);
    // Resamples the full-size image onto out's box, stores it and copies it out.
    static void store(Cache& cache, const Image::Image& full, Image::Image& out, int camera, int subInput, float scale,
                      float sigma, bool clampToUnit);

    Cache grey_, alpha_;
};

} // namespace ImageFetcher
} // namespace Qir
