/*
 * Tests fill cameras with a colour and an alpha image per camera number, then read the counters
 * and subInputs to see what was fetched. Each fetch records its call first and then goes through
 * give, so failed fetches count too. The sub value is recorded but does not affect which image is
 * returned.
 */
#pragma once

// An image fetcher over generated camera images that counts its calls and
// can be told to fail.

#include <functional>
#include <map>
#include <set>

#include "Panorama/ImageFetcher.h"
#include "StitchTestSupport.h"

namespace stitchtest {

class FakeFetcher : public Qir::ImageFetcher::ImageFetcher {
public:
    struct Camera {
        Image colour, alpha;
    };
    std::map<int, Camera> cameras;
    int colourCalls = 0, alphaCalls = 0, bothCalls = 0, hashCalls = 0;
    // Camera numbers that fail as if they were not in cameras.
    std::set<int> failing;
    std::vector<int> subInputs; // of every fetch, in order

    bool fetchColour(Image& image, int camera, int sub) override
    {
        ++colourCalls;
        subInputs.push_back(sub);
        return give(image, camera, true);
    }
    bool fetchAlpha(Image& image, int camera, int sub) override
    {
        ++alphaCalls;
        subInputs.push_back(sub);
        return give(image, camera, false);
    }
    // Adds one subInputs entry for the pair. Failure depends on the camera alone, so cf and af
    // agree.
    bool fetchColourAndAlpha(Image& colour, Image& alpha, int camera, int sub, bool& cf, bool& af) override
    {
        ++bothCalls;
        subInputs.push_back(sub);
        cf = give(colour, camera, true);
        af = give(alpha, camera, false);
        return cf && af;
    }
    Norv::Image::Hash hash(const std::set<int>& set, int sub) override
    {
        ++hashCalls;
        Norv::Image::Hash h;
        for (int c : set)
            h.append(c);
        h.append(sub);
        h.append(version);
        return h;
    }
    // Change it to feed hash a different value for the same cameras and sub.
    int version = 0;

private:
    // On failure image is left untouched. An empty image is allocated to match the source; one
    // with different info must cover the source's box, and its extra channels keep their old
    // values.
    bool give(Image& image, int camera, bool colour)
    {
        const auto it = cameras.find(camera);
        if (it == cameras.end() || failing.count(camera))
            return false;
        const Image& src = colour ? it->second.colour : it->second.alpha;
        if (image.empty())
            image = blank(src.box(), src.components());
        if (image.info() != src.info()) {
            // Into an image of another channel count: the common channels.
            for (int c = 0; c < std::min(image.components(), src.components()); ++c)
                for (int y = src.box().y0; y < src.box().y1; ++y)
                    for (int x = src.box().x0; x < src.box().x1; ++x)
                        at(image, x, y, c) = at(src, x, y, c);
            return true;
        }
        image.copyFrom(src);
        return true;
    }
};

} // namespace stitchtest
