// The stitcher's configuration, cache keys and progress.

#include "Panorama/Stitcher.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "StitchSupport.h"

namespace Qir {
namespace ImageStitcher {

// Holds the stitcher's settings and passes them on to what depends on them: both pyramid
// factories, the layouts of the analysis images, the sorted key frames and the cache. The
// constructor gives the Gaussian and Laplacian factories the same setup, because stitch multiplies
// and adds their levels index by index. It then derives the image layouts from the default
// analysis box. The remaining methods place the current frame among the key frames, build cache
// keys from the current state and pass progress on when a receiver is set.
Stitcher::Stitcher()
{
    for (ImagePyramid::GaussianImagePyramidFactory* f :
         {static_cast<ImagePyramid::GaussianImagePyramidFactory*>(&gaussian_),
          static_cast<ImagePyramid::GaussianImagePyramidFactory*>(&laplacian_)}) {
        f->setSigma(pyramidSigma_);
        f->setInitialScale(1.0f);
        f->setLevelRatio(0.5f);
        f->setMinimumLevelSize(16);
        f->setResampleMode(ImagePyramid::eResampleLatLong);
        f->setBlurMethod(ImagePyramid::eBlurSeparable);
    }
    setAnalysisRegion(analysisBox_);
    cameras_.clear();
    pairs_.clear();
}

Stitcher::~Stitcher() = default;

// Sets the box and both layouts together, so that newVectorImage (two float channels) and
// newScalarImage (one) cover the same pixels. The detail goes back to 1 because an explicit box is
// not derived from it.
void Stitcher::setAnalysisRegion(const Box& box)
{
    analysisBox_ = box;
    vectorDetail_ = 1.0f;
    vectorInfo_ = Image::Info(box, 2, Pixel::eFloat32);
    scalarInfo_ = Image::Info(box, 1, Pixel::eFloat32);
}

// A detail of 0.5 gives a box of 1024 x 512.
void Stitcher::setVectorDetail(float d)
{
    // From the fixed 2048 x 1024 grid, not the output region.
    const Box box(0, 0, static_cast<int>(std::rint(2048.f * d)), static_cast<int>(std::rint(1024.f * d)));
    setAnalysisRegion(box);
    // Must follow setAnalysisRegion, which resets the detail to 1.
    vectorDetail_ = d;
}

void Stitcher::setPyramidSigma(float sigma)
{
    pyramidSigma_ = sigma;
    gaussian_.setSigma(sigma);
    laplacian_.setSigma(sigma);
}

// Types 1 and 2 are the ones stitch blends over pyramids. Both resample as lat-long, and type 2
// also blurs spherically.
void Stitcher::setBlendType(int type)
{
    blendType_ = type;
    if (type == 1 || type == 2) {
        for (ImagePyramid::GaussianImagePyramidFactory* f :
             {static_cast<ImagePyramid::GaussianImagePyramidFactory*>(&gaussian_),
              static_cast<ImagePyramid::GaussianImagePyramidFactory*>(&laplacian_)}) {
            f->setResampleMode(ImagePyramid::eResampleLatLong);
            f->setBlurMethod(type == 2 ? ImagePyramid::eBlurSpherical : ImagePyramid::eBlurSeparable);
        }
    } else {
        gaussian_.setResampleMode(ImagePyramid::eResampleBilinear);
        laplacian_.setResampleMode(ImagePyramid::eResampleBilinear);
    }
}

void Stitcher::setKeyFrames(const std::vector<int>& frames)
{
    keyFrames_ = frames;
    // Sorted so that positions in the list follow time; duplicates are kept.
    std::sort(keyFrames_.begin(), keyFrames_.end());
}

void Stitcher::setImageCache(ImageCache* cache, int first, int last)
{
    cache_ = cache;
    // A null cache just detaches the current one; otherwise entries outside first to last are
    // dropped at once.
    if (cache_)
        cache_->eraseFramesOutside(first, last);
}

// Returns 2 when the current frame lies before key k, 1 when it is at or after it, and 0 when
// there is no such key. With keys 10 and 20 at frame 15, key 0 gives 1 and key 1 gives 2.
int Stitcher::keyPosition(int k) const
{
    if (k < 0 || static_cast<std::size_t>(k) >= keyFrames_.size())
        return 0;
    return frame_ < keyFrames_[static_cast<std::size_t>(k)] ? 2 : 1;
}

bool Stitcher::takesPart(const StitchCamera& camera, const CameraSet& set) const
{
    return camera.isValid() && !camera.isOutside(set);
}

ImagePtr Stitcher::newVectorImage() const { return detail::newImage(processingDevice_, vectorInfo_); }
ImagePtr Stitcher::newScalarImage() const { return detail::newImage(processingDevice_, scalarInfo_); }

StitchCamera* Stitcher::cameraAt(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= cameras_.size())
        return nullptr;
    return &cameras_[static_cast<std::size_t>(index)];
}

void Stitcher::message(const std::string& text)
{
    if (progress_)
        progress_->setProgressMessage(text);
}

void Stitcher::interval(double start, double end)
{
    // Recorded even when no progress receiver is set.
    intervalEnd_ = end;
    if (progress_)
        progress_->setProgressInterval(start, end);
}

void Stitcher::fraction(double f)
{
    if (progress_)
        progress_->setProgressFraction(f);
}

// Keys 1 and 5 give "Computing Vectors [using frames 1, 5] ", with a trailing space; without keys
// the text stays bare.
std::string Stitcher::progressMessage() const
{
    std::string text = "Computing Vectors";
    if (!keyFrames_.empty()) {
        text += " [using ";
        text += keyFrames_.size() >= 2 ? "frames " : "frame ";
        for (std::size_t i = 0; i < keyFrames_.size(); ++i)
            text += (i ? ", " : "") + std::to_string(keyFrames_[i]);
        text += "] ";
    }
    return text;
}

// Pairs (0,1) and (1,2) with the role give "(0,1)(1,2)"; no match gives an empty string.
std::string Stitcher::pairListText(int roleBit) const
{
    std::string text;
    for (const StitchCameraPair& p : pairs_)
        if (p.hasRole(roleBit))
            text += "(" + std::to_string(p.firstCamera()) + "," + std::to_string(p.secondCamera()) + ")";
    return text;
}

// The key holds the frame number, not keyIndex, so it still fits after the key list changes.
// keyIndex must be a valid position, as it is not checked here.
std::string Stitcher::cameraKey(int camera, int keyIndex, const char* what) const
{
    // Shifts the sign so that -1 becomes 0.
    const int eye = stereoParameters_.eyeSeparationSign() + 1;
    return std::to_string(camera) + "," + std::to_string(eye) + "," +
           std::to_string(keyFrames_[static_cast<std::size_t>(keyIndex)]) + what;
}

// Cameras 0 and 1 with overlap 5, camera 0, frame 10, pass 2 and "x" in stereo give
// "0,1,5,0,10,2xStereo". The suffix keeps mono and stereo results apart.
std::string Stitcher::pairKey(const StitchCameraPair& pair, int camera, int keyIndex, int pass, const char* what) const
{
    std::ostringstream os;
    os << pair.firstCamera() << "," << pair.secondCamera() << "," << pair.overlapSize() << "," << camera << ","
       << keyFrames_[static_cast<std::size_t>(keyIndex)] << "," << pass << what << (stereo_ ? "Stereo" : "Mono");
    return os.str();
}

} // namespace ImageStitcher
} // namespace Qir
