// Diagnostic MAT files of images and matcher records, for looking at a
// match outside the tracker.
#include <Tracker/ImageBuffer.h>
#include <Tracker/MatchState.h>

#include <vnl/vnl_matlab_filewrite.h>
#include <vnl/vnl_matrix.h>

#include <string>

namespace Norv {
namespace Image {

// Stores the channels one after another as separate matrices in a single file, since a matrix has
// no third dimension.
template <> void ImageBuffer<float>::writeMat(const std::string& fileName) const
{
    vnl_matlab_filewrite out(fileName.c_str(), "image");
    for (int c = 0; c < depth; ++c) {
        // Rows are y and columns are x, so the matrix has the image's layout when displayed.
        vnl_matrix<double> m(static_cast<unsigned>(height), static_cast<unsigned>(width));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                m(static_cast<unsigned>(y), static_cast<unsigned>(x)) = at(x, y, c);
        out.write(m);
    }
}

// The index follows the prefix directly: with "a_" two images become a_0.mat and a_1.mat.
void writeMatSequence(const std::vector<ImageBuffer<float>>& images, const std::string& prefix)
{
    for (std::size_t i = 0; i < images.size(); ++i)
        images[i].writeMat(prefix + std::to_string(i) + ".mat");
}

// Writes both pyramids and, per pattern level, a mask that is 1 at sampled pixels and 0 elsewhere.
// The mask has the size of its level, so the two can be overlaid. The prefix is used as it stands,
// so a folder needs its trailing separator.
void PatternMatchState::writeMat(const std::string& prefix) const
{
    writeMatSequence(patternLevels, prefix + "pat_");
    writeMatSequence(searchLevels, prefix + "src_");
    for (std::size_t i = 0; i < patternSamples.size() && i < patternLevels.size(); ++i) {
        const ImageBuffer<float>& level = patternLevels[i];
        ImageBuffer<float> mask;
        mask.allocate(level.width, level.height, 1);
        for (long k = 0; k < mask.elementCount(); ++k)
            mask.pixels[k] = 0;
        // A stale list may name positions outside its level.
        for (const SamplePoint& p : patternSamples[i])
            if (p.first >= 0 && p.first < mask.width && p.second >= 0 && p.second < mask.height)
                mask.at(p.first, p.second, 0) = 1;
        mask.writeMat(prefix + "pix_" + std::to_string(i) + ".mat");
    }
}

} // namespace Image
} // namespace Norv
