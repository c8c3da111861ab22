/*
 * Carries a list of sample positions from the full-resolution image down an image pyramid. Each
 * level is derived from the list of the level before it, so levels must be handled from fine to
 * coarse. The result is false as soon as a level has no samples, with the coarser lists left
 * empty.
 */
#include <Tracker/MatchState.h>

#include <cmath>

namespace Norv {
namespace Image {

bool buildLevelSamples(const std::vector<ImageBuffer<float>>& pyramid, const SampleList& fullResolution,
                       std::vector<SampleList>& levels)
{
    levels.clear();
    if (pyramid.empty())
        return false;
    levels.resize(pyramid.size());
    levels[0] = fullResolution;
    if (pyramid.size() == 1)
        return true;
    ImageBuffer<unsigned char> counts;
    counts.allocate(pyramid[1].width, pyramid[1].height, 1);
    for (std::size_t L = 1; L < pyramid.size(); ++L) {
        const ImageBuffer<float>& level = pyramid[L];
        const ImageBuffer<float>& finer = pyramid[L - 1];
        // The counting image is as big as level 1; coarser levels use its corner.
        for (long i = 0; i < counts.elementCount(); ++i)
            counts.pixels[i] = 0;
        const float sx = static_cast<float>(level.width) / static_cast<float>(finer.width);
        const float sy = static_cast<float>(level.height) / static_cast<float>(finer.height);
        for (const SamplePoint& p : levels[L - 1]) {
            // Pixel centres are scaled, not corners. At half size, x = 4 and x = 5 give 2.25 and
            // 2.75, so both fall on 2.
            const int x = static_cast<int>(std::floor((p.first + 0.5f) * sx));
            const int y = static_cast<int>(std::floor((p.second + 0.5f) * sy));
            if (x < 0 || y < 0 || x >= level.width || y >= level.height || x >= counts.width || y >= counts.height)
                continue;
            unsigned char& c = counts.at(x, y, 0);
            // Stops at 255, because wrapping round to 0 would lose a well-covered pixel.
            if (c < 255)
                ++c;
        }
        SampleList& list = levels[L];
        // A pixel is kept if at least two finer samples fell on it. Scanning the counts gives a
        // row-ordered list without duplicates.
        for (int y = 0; y < level.height && y < counts.height; ++y)
            for (int x = 0; x < level.width && x < counts.width; ++x)
                if (counts.at(x, y, 0) > 1)
                    list.emplace_back(x, y);
        if (list.empty())
            return false;
    }
    return true;
}

} // namespace Image
} // namespace Norv
