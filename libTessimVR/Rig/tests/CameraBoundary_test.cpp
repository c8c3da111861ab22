/*
 * Checks how CameraBoundary walks the border of a crop in image pixels, maps it to the output
 * panorama through a SphericalTransform and cuts it into polylines where it crosses the left or
 * right panorama edge. The constructor already builds the draw list, so tests read it directly;
 * buildBoundary starts it afresh, while addEdgeToDrawList adds to what is there. The images are
 * 200 x 100 and the panorama is 400 x 200, so the two kinds of coordinates are not
 * interchangeable.
 */
#include <libTessimVR/Rig/qnCameraBoundary.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace Quennel::Research;

namespace {
constexpr double kOutW = 400.0;
constexpr double kOutH = 200.0;

// Only the rotation about Y varies. With 0 the image centre lands in the middle of the panorama,
// and near 180 the image lies across its left and right edges.
SphericalTransform transformLookingAt(double ry)
{
    CameraDefinition c;
    c.setFocalLength(12.0);
    c.setFormatWidth(200.0);
    c.setFormatHeight(100.0);
    c.setRotation(0.0, ry, 0.0);
    SphericalTransform t(c);
    t.setOutputImageSize(static_cast<float>(kOutW), static_cast<float>(kOutH));
    return t;
}

CropDefinition crop(CropShapeEnum shape, double sx, double sy)
{
    CropDefinition c;
    c.setShape(shape);
    c.setSize(sx, sy);
    return c;
}

// Sums over the pieces, so a test can count the points that splitting added wherever the cuts
// fell.
std::size_t totalPoints(const std::vector<CameraBoundary::Polyline>& list)
{
    std::size_t n = 0;
    for (const auto& line : list)
        n += line.size();
    return n;
}
} // namespace

TEST(CameraBoundary, RectangularEdgesWalkTheCropBorderAndClose)
{
    CameraBoundary boundary(transformLookingAt(0.0), crop(eCropRectangular, 0.5, 0.5));
    // The vector starts with three elements, so a size of exactly 164 shows that the old contents
    // are replaced.
    std::vector<vnl_double_2> points(3);
    boundary.createRectangularEdges(points);
    // Four sides of 41 points each, both corners included. Half of 200 x 100 centred on (100, 50)
    // spans x 50 to 150 and y 25 to 75. A corner appears twice, as the end of one side and the
    // start of the next (40 and 41), and point 20 is the middle of the first side.
    ASSERT_EQ(points.size(), 164u);
    EXPECT_EQ(points[0], vnl_double_2(50.0, 25.0));
    EXPECT_EQ(points[40], vnl_double_2(150.0, 25.0));
    EXPECT_EQ(points[41], vnl_double_2(150.0, 25.0));
    EXPECT_EQ(points[81], vnl_double_2(150.0, 75.0));
    EXPECT_EQ(points[123], vnl_double_2(50.0, 75.0));
    EXPECT_EQ(points[163], points[0]);
    EXPECT_EQ(points[20], vnl_double_2(100.0, 25.0));
}

TEST(CameraBoundary, FullRectangleIsTheImageBorder)
{
    CameraBoundary boundary(transformLookingAt(0.0));
    std::vector<vnl_double_2> points;
    boundary.createRectangularEdges(points);
    EXPECT_EQ(points[0], vnl_double_2(0.0, 0.0));
    // Index 82 is 2 * 41, the start of the third side, which is the corner opposite point 0.
    EXPECT_EQ(points[82], vnl_double_2(200.0, 100.0));
}

TEST(CameraBoundary, UnitEllipseIsACircleThroughTheImageCorners)
{
    CameraBoundary boundary(transformLookingAt(0.0), crop(eCropElliptical, 1.0, 1.0));
    std::vector<vnl_double_2> points(500);
    boundary.createEllipticalEdges(points);
    // 160 steps plus a closing point. The ends are compared with a tolerance below, unlike the
    // exact corners of the rectangle.
    ASSERT_EQ(points.size(), 161u);
    // Half the image diagonal, about 111.8, so the circle reaches beyond the 100 pixel half width
    // of the image.
    const double radius = 0.5 * std::sqrt(200.0 * 200.0 + 100.0 * 100.0);
    for (const auto& p : points)
        EXPECT_NEAR((p - vnl_double_2(100.0, 50.0)).magnitude(), radius, 1e-9);
    EXPECT_NEAR(points[0][0], points[160][0], 1e-9);
    EXPECT_NEAR(points[0][1], points[160][1], 1e-9);
}

TEST(CameraBoundary, OutlineInsideThePanoramaIsOnePolyline)
{
    struct Case {
        CropShapeEnum shape;
        std::size_t points;
    };
    for (const Case& tc : {Case{eCropRectangular, 164u}, Case{eCropElliptical, 161u}, Case{eCropSource, 164u}}) {
        SCOPED_TRACE(static_cast<int>(tc.shape));
        CameraBoundary boundary(transformLookingAt(0.0), crop(tc.shape, 0.8, 0.8));
        const auto& list = boundary.getDrawList();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].size(), tc.points);
        // Strictly inside both edges: a point at 0 or kOutW would mean that the outline had been
        // cut.
        for (const auto& p : list[0]) {
            EXPECT_GT(p[0], 0.0);
            EXPECT_LT(p[0], kOutW);
        }
    }
}

TEST(CameraBoundary, OutlineAcrossTheWrapIsSplitAtMatchingHeights)
{
    // Looking (almost) along +Z: the panorama's left and right edges run
    // through the middle of the image.
    CameraBoundary boundary(transformLookingAt(179.0), crop(eCropRectangular, 0.8, 0.8));
    const auto& list = boundary.getDrawList();
    // Two crossings give three pieces; the last one merges into the first.
    ASSERT_EQ(list.size(), 2u);
    // Each of the two crossings adds two points, one on either edge of the panorama, to the 164 of
    // the plain outline.
    EXPECT_EQ(totalPoints(list), 164u + 4u);
    for (const auto& line : list) {
        ASSERT_GE(line.size(), 2u);
        // Exact comparison works only if the cut points are set to the edge value itself and not
        // to a nearby interpolated one.
        const bool startsAtEdge = line.front()[0] == 0.0 || line.front()[0] == kOutW;
        const bool endsAtEdge = line.back()[0] == 0.0 || line.back()[0] == kOutW;
        EXPECT_TRUE(startsAtEdge);
        EXPECT_TRUE(endsAtEdge);
    }
    // Each crossing ends one polyline and starts the other at the same height.
    EXPECT_DOUBLE_EQ(list[0].back()[1], list[1].front()[1]);
    // After the merge the first polyline runs from the second crossing to the first, and the other
    // one runs back, so the ends pair up crosswise.
    EXPECT_DOUBLE_EQ(list[1].back()[1], list[0].front()[1]);
    EXPECT_NE(list[0].back()[0], list[1].front()[0]);
}

TEST(CameraBoundary, BuildBoundaryReplacesThePreviousDrawList)
{
    CameraBoundary boundary(transformLookingAt(0.0));
    int index = 0;
    boundary.addEdgeToDrawList(index, {vnl_double_2(100.0, 50.0)});
    // The constructor left 164 points in polyline 0 and the added point makes 165.
    EXPECT_EQ(boundary.getDrawList()[0].size(), 165u);
    boundary.buildBoundary();
    ASSERT_EQ(boundary.getDrawList().size(), 1u);
    EXPECT_EQ(boundary.getDrawList()[0].size(), 164u);
}

TEST(CameraBoundary, AddEdgeToANewPolylineIndexGrowsTheList)
{
    CameraBoundary boundary(transformLookingAt(0.0));
    int index = 3;
    boundary.addEdgeToDrawList(index, {vnl_double_2(100.0, 50.0), vnl_double_2(110.0, 50.0)});
    // Index 3 on a list of one polyline grows it to four, so polylines 1 and 2 come into being on
    // the way.
    ASSERT_EQ(boundary.getDrawList().size(), 4u);
    EXPECT_EQ(boundary.getDrawList()[3].size(), 2u);
    EXPECT_NEAR(boundary.getDrawList()[3][0][0], kOutW / 2.0, 1e-9);
    // A negative index is ignored and leaves the list at its size.
    int negative = -1;
    boundary.addEdgeToDrawList(negative, {vnl_double_2(100.0, 50.0)});
    EXPECT_EQ(boundary.getDrawList().size(), 4u);
}
