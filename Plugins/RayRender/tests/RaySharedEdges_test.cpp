// A lit sphere of 16 x 32 segments at 640 x 480: no camera ray slips between two of its
// triangles to the far side, at the smallest, the default and the largest tolerance.
#include "RayGraph.h"

#include <Norv/Image/Channel.h>
#include <Norv/Image/Row.h>
#include <Ray/qnRayCamera.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace Norv::Image;
using Ambrel::ScriptNode;
namespace QR = Quennel::Ray;

namespace {

constexpr int kWidth = 640, kHeight = 480;
const QR::Vec3f kCentre(0, 0, -2.5f);

struct Count {
    int inside = 0, lit = 0, leaks = 0;
};

// Pixels whose ray passes the centre within 0.9 of the radius: well inside the tessellated
// outline, their front hit lies before the chord's middle and a hit of the far side beyond it.
Count leaksAt(const std::string& epsilon)
{
    auto graph = RayGraph::makeGraph(
        {{"Constant", "Bg", {}, {{"format", "{640 480 1}"}}},
         {"Diffuse", "Matte", {}, {{"white", "{0.8 0.8 0.8}"}}},
         {"Sphere", "Ball", {"Matte"}, {{"rows", "16"}, {"columns", "32"}, {"transform", "{translate {0 0 -2.5}}"}}},
         {"PointLight", "Lamp", {}, {{"transform", "{translate {2 3 0}}"}}},
         {"Scene", "Geo", {"Ball", "Lamp"}, {}},
         {"Camera", "Cam", {}, {}},
         {"S_ZirIvozov1_0", "Render", {"Bg", "Geo", "Cam"}, {{"triangle_intersection_epsilon", epsilon}}}});
    Ambrel::Ray::RayRender* op = RayGraph::rayOp(*graph);
    ChannelSet channels = Mask_RGBA;
    channels += Chan_Z;
    op->validate(true);
    op->request(0, 0, kWidth, kHeight, channels, 1);
    op->prepareRender();
    Count c;
    for (int y = 0; y < kHeight; ++y) {
        Row row(0, kWidth);
        op->get(y, 0, kWidth, channels, row);
        for (int x = 0; x < kWidth; ++x) {
            QR::CameraSample s;
            s.x = static_cast<float>(x) + 0.5f;
            s.y = static_cast<float>(y) + 0.5f;
            QR::RayDifferential ray;
            op->camera()->generateRay(s, ray);
            const QR::Vec3f o = ray.ray.origin, d = ray.ray.direction;
            const float middle = QR::dot(kCentre - o, d) / QR::dot(d, d);
            const QR::Vec3f closest = o + d * middle - kCentre;
            if (QR::dot(closest, closest) > 0.81f)
                continue;
            ++c.inside;
            const float z = row[Chan_Z][x];
            c.lit += row[Chan_Red][x] > 0.05f;
            // No depth is a ray that found nothing; a small one the far side.
            if (!(z > 0.0f) || 1.0f / z > middle)
                ++c.leaks;
        }
    }
    op->finishRender();
    return c;
}

} // namespace

TEST(RaySharedEdges, LitSphereShowsNoFarSide)
{
    for (const char* epsilon : {"0", "3.464e-05", "0.001"}) {
        SCOPED_TRACE(epsilon);
        const Count c = leaksAt(epsilon);
        EXPECT_GT(c.inside, 10000);
        EXPECT_GT(c.lit, c.inside / 4);
        EXPECT_EQ(c.leaks, 0);
    }
}
