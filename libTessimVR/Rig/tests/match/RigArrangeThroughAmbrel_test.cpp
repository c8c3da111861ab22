// Arranging a rig from the images alone, as a user runs it: `ambrel` cuts the 8-view ring out
// of a real photograph, TestRigMatch in its arrange mode forgets every rotation, arranges the
// cameras and prints the lens model and the arranged rig as rig metadata text.
#include "../../../Host/tests/TestSupport.h"
#include "../FeatureHost.h"

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_det.h>
#include <vnl/vnl_matrix_fixed.h>

#include <sstream>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace {
namespace fs = std::filesystem;
using namespace Quennel::Research;
using AmbrelTest::RunResult;

// Eight views 45 degrees apart close the circle; the expected directions below rely on that
// spacing.
constexpr int kViews = 8;
constexpr double kDegrees = 180.0 / 3.141592653589793;

std::string footage(const std::string& name)
{
    return (fs::path(TESSIM_SOURCE_DIR) / ".cache" / "footage" / (name + ".exr")).string();
}

// The doubles of every "vr/camera<i>/<tag> = double ..." line, by camera number.
std::map<int, std::vector<double>> cameraValues(const std::string& out, const std::string& tag)
{
    // With tag "rotation", a line "vr/camera3/rotation = double 0 90 0" becomes values[3] = {0,
    // 90, 0}. Keys keep the metadata's numbering from 1, and a later line for the same camera
    // replaces the earlier one. The tag goes into the pattern unescaped, so it must hold no regex
    // characters meant literally.
    std::map<int, std::vector<double>> values;
    const std::regex line("vr/camera(\\d+)/" + tag + " = double ([^\\n]*)");
    for (std::sregex_iterator i(out.begin(), out.end(), line), end; i != end; ++i) {
        std::istringstream in((*i)[2].str());
        std::vector<double> v;
        for (double x; in >> x;)
            v.push_back(x);
        values[std::stoi((*i)[1])] = v;
    }
    return values;
}

// Two runs: the first writes the script with the arrange option, the second executes its Match
// node for frame 1. A failed write is recorded with EXPECT because ASSERT can't be used in a
// function that returns a value; the second run still takes place.
RunResult arrangeCity(AmbrelTest::ScratchDir& scratch)
{
    const std::string script = scratch.file("ring.json");
    const RunResult write = AmbrelTest::runAmbrel({"python", MATCH_RING_SCRIPT, footage("city"), script, "--arrange"});
    EXPECT_EQ(write.exitCode, 0) << write.err;
    return AmbrelTest::runAmbrel({"execute", script, "-n", "Match", "-F", "1"});
}

} // namespace

TEST(ArrangeRingThroughAmbrel, PrintsTheLensModelAndTheFullyLinkedRig)
{
    ASSERT_TRUE(fs::exists(footage("city"))) << "no " << footage("city") << "; run scripts/fetch-footage.sh";
    AmbrelTest::ScratchDir scratch;
    const RunResult run = arrangeCity(scratch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Arranged: true"), std::string::npos) << run.out;
    // The lens model is looked for on standard error, while the arranged rig is on standard
    // output.
    EXPECT_NE(run.err.find("LENS MODEL: \n            centre "), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("vr/rig/numberOfCameras = int 8"), std::string::npos) << run.out;
    // The ring's neighbour links are replaced by links to every other camera.
    for (int v = 1; v <= kViews; ++v) {
        // For v = 3 this builds "1,2,4,5,6,7,8". The closing quote and newline in the search make
        // the whole list match, not just its beginning.
        std::string all;
        for (int w = 1; w <= kViews; ++w)
            if (w != v)
                all += (all.empty() ? "" : ",") + std::to_string(w);
        EXPECT_NE(run.out.find("vr/camera" + std::to_string(v) + "/links = string \"" + all + "\"\n"),
                  std::string::npos)
            << v << "\n"
            << run.out;
    }
}

TEST(ArrangeRingThroughAmbrel, CityRingDirectionsFieldsOfViewAndLens)
{
    ASSERT_TRUE(fs::exists(footage("city"))) << "no " << footage("city") << "; run scripts/fetch-footage.sh";
    AmbrelTest::ScratchDir scratch;
    const RunResult run = arrangeCity(scratch);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Arranged: true"), std::string::npos) << run.out;

    std::smatch lens;
    // The lazy group skips as few indented lines as it can before the k[1] line, so the terms
    // printed ahead of it may vary in number.
    ASSERT_TRUE(std::regex_search(
        run.err, lens, std::regex(R"(LENS MODEL: \n(?:            [^\n]*\n)*?            k\[1\] ([-0-9.e+]+)\n)")))
        << run.err;
    EXPECT_NEAR(std::stod(lens[1]), 0.0, 0.02);

    const auto rotations = cameraValues(run.out, "rotation");
    const auto fovs = cameraValues(run.out, "hfov");
    // Both sizes are checked first because the at() calls below throw for a camera that was not
    // printed.
    ASSERT_EQ(rotations.size(), static_cast<std::size_t>(kViews)) << run.out;
    ASSERT_EQ(fovs.size(), static_cast<std::size_t>(kViews)) << run.out;
    // The rotation that best aligns the arranged directions with the ring's.
    std::vector<vnl_double_3> solved, truth;
    // Images alone fix the cameras relative to each other, not the heading of the whole ring, so
    // the two sets are compared after one common rotation. M sums truth times solved transposed;
    // its singular value decomposition yields the orthogonal Q that best carries solved onto
    // truth.
    vnl_matrix_fixed<double, 3, 3> M(0.0);
    for (int v = 0; v < kViews; ++v) {
        const std::vector<double>& r = rotations.at(v + 1);
        ASSERT_EQ(r.size(), 3u);
        // Only the rotation comes from the output. Printed camera v + 1 is paired with the ring's
        // camera at 45 v degrees, so camera 3 belongs to 90 degrees.
        CameraDefinition c = featurehost::squareCamera();
        c.setRotation(r[0], r[1], r[2]);
        solved.push_back(c.getWorldDirection());
        truth.push_back(featurehost::squareCamera(45.0 * v).getWorldDirection());
        M += outer_product(truth.back(), solved.back());
        // The tolerance of 1.8 degrees is 2 % of the 90 degree field of view.
        EXPECT_NEAR(fovs.at(v + 1).at(0), 90.0, 1.8) << "camera " << v;
    }
    vnl_svd<double> svd(M.as_ref());
    vnl_matrix<double> Q = svd.U() * svd.V().transpose();
    // A negative determinant means Q mirrors as well as turns. Flipping the column of the smallest
    // singular value makes it a proper rotation at the least cost in fit. The true directions lie
    // in one plane, so that value is about zero here and its sign is arbitrary.
    if (vnl_det(vnl_matrix_fixed<double, 3, 3>(Q)) < 0.0) {
        vnl_matrix<double> V = svd.V();
        V.scale_column(2, -1.0);
        Q = svd.U() * V.transpose();
    }
    for (int v = 0; v < kViews; ++v) {
        const vnl_vector<double> aligned = Q * solved[static_cast<std::size_t>(v)].as_ref();
        const double cosine = dot_product(aligned, truth[static_cast<std::size_t>(v)].as_ref()) /
                              (aligned.two_norm() * truth[static_cast<std::size_t>(v)].magnitude());
        // Rounding can lift the cosine just above 1, where acos gives NaN and the comparison would
        // fail for a perfect match.
        EXPECT_LT(std::acos(std::min(1.0, cosine)) * kDegrees, 1.0) << "camera " << v << "\n" << run.out;
    }
}
