// The print-outs are read by people and by scripts that scrape them: each
// item on its own line, with its label, in a fixed order.
#include <libTessimVR/Rig/qnSphericalTransform.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace Quennel::Research;

namespace {
std::vector<std::string> printedLines(const std::function<void()>& print)
{
    testing::internal::CaptureStderr();
    print();
    std::istringstream text(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// Each expected line is either the whole line or, for the vector and
// matrix forms of the numerics library, the label that starts it.
struct Line {
    std::string text;
    bool whole;
};

void expectLines(const std::vector<std::string>& lines, const std::vector<Line>& expected)
{
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        if (expected[i].whole)
            EXPECT_EQ(lines[i], expected[i].text);
        else
            EXPECT_EQ(lines[i].compare(0, expected[i].text.size(), expected[i].text), 0) << lines[i];
    }
}

CameraDefinition printedCamera()
{
    CameraDefinition c;
    c.setName("rear");
    c.setProjection(eProjectionRectilinear);
    c.setUndistort(false);
    c.setFormatWidth(640.0);
    c.setFormatHeight(480.0);
    c.setFormatPixelAspect(2.0);
    c.setFocalLength(18.0);
    c.setFieldOfView(90.0);
    c.setCentreShift(0.5, -0.25);
    c.setPosition(1.0, 2.0, 3.0);
    c.setDistortion(0.125, 0.0, -0.5);
    return c;
}
} // namespace

TEST(CameraDefinition, PrintWritesOneLabelledLinePerField)
{
    const CameraDefinition c = printedCamera();
    expectLines(printedLines([&] { c.print(); }), {{"name: rear", true},
                                                   {"projType: 0", true},
                                                   {"undistort: 0", true},
                                                   {"formatWidth: 640", true},
                                                   {"formatHeight: 480", true},
                                                   {"formatPixelAspect: 2", true},
                                                   {"focalLength: 18", true},
                                                   {"fieldOfView: 90", true},
                                                   {"sensorSize: ", false},
                                                   {"centreShift: ", false},
                                                   {"position: ", false},
                                                   {"rotation: ", false},
                                                   {"K: ", false}});
}

TEST(SphericalTransform, PrintWritesProjectionLensPoseAndSizes)
{
    SphericalTransform t(printedCamera());
    t.setConvergenceDepth(2.0f);
    t.setOutputImageSize(400.0f, 200.0f);
    const std::vector<std::string> lines = printedLines([&] { t.print(); });
    // The rotation matrix takes one line per row between the offset and the input size.
    ASSERT_EQ(lines.size(), 12u);
    const std::vector<std::string> around{lines[0], lines[1], lines[2],  lines[3], lines[4],
                                          lines[5], lines[6], lines[10], lines[11]};
    expectLines(around, {{"Spherical Transform -------", true},
                         {"Projection type = 0", true},
                         {"Convergence = 2", true},
                         {"Fisheye Focal = 1.27324", true}, // 1/atan(1) = 4/pi for a 90-degree pinhole
                         {"Rectilinear Focal = 1", true},
                         {"Lens: centre (0.5,-0.25) K (0.125,0,-0.5)", true},
                         {"Transform: offset (1,2,3)", true},
                         {"Input: width 640 height 480", true},
                         {"Output: width 400 height 200", true}});
}
