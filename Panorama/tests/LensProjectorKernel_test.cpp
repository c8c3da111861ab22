// The lens projector kernel against the per-pixel geometry it is built
// from, for every pair of projection types.

#include <gtest/gtest.h>

#include "../src/LensLaunch.h"
#include "../src/LensProjectorMath.h"
#include "Panorama/MapWarp.h"
#include "ProjectionTestSupport.h"

namespace {

using namespace projtest;
using namespace Qir::ImageProjection;

class LensProjectorKernel : public KernelTest {};

Lens::SideParams lensSide(int type, float w, float h)
{
    // Both lenses sit off the centre and are turned, so the depths and rotations affect the
    // result. The coefficients go to types 0 and 1 alone, since panoramic sides take no
    // distortion.
    Lens::SideParams p;
    p.type = type;
    p.size[0] = w;
    p.size[1] = h;
    p.fisheyeModel = eEquisolid;
    p.cubeLayout = eCubeBlock;
    p.rotation[1] = 12.f;
    p.position[0] = 0.3f;
    if (type < 2) {
        p.k[0] = 0.04f;
        p.shift[1] = 0.01f;
    }
    return p;
}

TEST_F(LensProjectorKernel, EveryTypePairMatchesThePixelGeometry)
{
    // 45 by 30 and the source's 60 by 40 both split into 3 by 2 square cells, of 15 and 20 pixels,
    // for the cube block.
    const int w = 45, h = 30;
    for (int target = 0; target < 4; ++target)
        for (int source = 0; source < 4; ++source) {
            detail::LensArguments args;
            args.source = lensSide(source, 60.f, 40.f);
            args.target = lensSide(target, static_cast<float>(w), static_cast<float>(h));
            // The target runs the inverse distortion and the source the default direction, so both
            // steps are compared.
            args.target.undistort = false;
            args.shared.sphereRotation[0] = 7.f;
            args.shared.depths[2] = 40.f;
            args.shared.zoneEdges[1] = 0.8f;
            args.shared.zoneFalloffs[1] = 0.1f;
            args.shared.invert = true;
            const Image coords = make(Box(0, 0, w, h), 2, [&](int x, int y, int c) {
                return c == 0 ? static_cast<float>(x) / (w - 1) : static_cast<float>(y) / (h - 1);
            });
            Image map = blank(coords.box(), 2);
            detail::runLensProjector(coords, map, args);
            const Lens::LensSetup s = Lens::makeSetup(args.source, args.target, args.shared);
            int valid = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    float mx = kInvalidMapValue, my = kInvalidMapValue;
                    // The pixel position is taken back from the stored coordinate, column 22
                    // giving 0.5 * 44 + 0.5 = 22.5, so both paths start from the same rounded
                    // float.
                    const float px = at(coords, x, y, 0) * (w - 1) + 0.5f, py = at(coords, x, y, 1) * (h - 1) + 0.5f;
                    if (!Lens::mapPixelAny(s, px, py, mx, my))
                        mx = my = kInvalidMapValue;
                    valid += mx != kInvalidMapValue;
                    ASSERT_FLOAT_EQ(at(map, x, y, 0), mx) << target << " <- " << source << " at " << x << "," << y;
                    ASSERT_FLOAT_EQ(at(map, x, y, 1), my) << target << " <- " << source << " at " << x << "," << y;
                }
            // If a pair saw nothing, the comparison of invalid values would pass without testing
            // any geometry.
            EXPECT_GT(valid, 0) << target << " <- " << source;
        }
}

TEST_F(LensProjectorKernel, UnknownProjectionTypesSeeNothing)
{
    detail::LensArguments args;
    args.source.type = 7;
    args.target.size[0] = 8.f;
    args.target.size[1] = 4.f;
    const Image coords = filled(Box(0, 0, 8, 4), 2, 0.5f);
    Image map = blank(coords.box(), 2);
    // Type 7 matches no projection. The kernel still has to write the invalid value, in both
    // channels, rather than leave the pixels blank.
    detail::runLensProjector(coords, map, args);
    EXPECT_EQ(at(map, 3, 2, 0), kInvalidMapValue);
    EXPECT_EQ(at(map, 7, 3, 1), kInvalidMapValue);
}

} // namespace
