// The plug-in file as `ambrel` loads it: its knobs in `ambrel info`, the ray
// demo scene saved and reloaded, bad input failing the render, Python.
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;

// Each test gets a fresh fixture and so a scratch folder of its own: scenes and geometry are
// written there and the host is started against it. Relative names in a scene or on the command
// line, such as out.exr, are looked for in that folder afterwards.
class RayRenderAmbrel : public testing::Test {
protected:
    // Replaces a file of the same name, which lets the loops below reuse one name for each case.
    // The temporary stream closes at the end of its statement, so the whole text is on disk before
    // a run can open it. Zero bytes inside `text` are written too, since the string carries its
    // length.
    std::string write(const std::string& name, const std::string& text)
    {
        // Joining with an absolute name would drop the scratch folder and give that name alone, so
        // callers pass relative names.
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    // Runs the host to its end and hands back exit code, output and error text; a failing run is a
    // result for the caller to check and not a failure of the test by itself.
    TessimTest::RunResult ambrel(const std::string& arguments)
    {
        return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR, dir_.string()});
    }

    // Must stay ahead of `dir_`: members are initialised in the order they are declared, and
    // `dir_` takes its value from this one.
    TessimTest::ScratchDir scratch_{"rayrender"};
    fs::path dir_ = scratch_.path();
};

// Compares the host's listing with a table in three steps: the class line as a prefix, each knob's
// line searched for from the previous match on, and last the number of lines, which rules out
// extra ones.
TEST_F(RayRenderAmbrel, InfoListsTheKnobsInOrder)
{
    auto r = ambrel("info S_ZirIvozov1_0");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means "starts with" and text further down cannot satisfy it.
    EXPECT_EQ(r.out.rfind("S_ZirIvozov1_0  [Sep  7 2016 for 9.0v6]\n", 0), 0u) << r.out;
    // The texture filter, then the table: tabs by their label, old script names last.
    const char* const lines[] = {
        "filter ",
        "projection_mode                menu      {render camera}",
        "projection_mode_conversion     array     {0 1 3 4}",
        "stochastic_samples             int       0  \"stochastic samples\"  [0 50]",
        "triangle_intersection_epsilon  float     3.464e-05  \"intersection epsilon\"  [0 0.001]",
        "MotionBlur                     tab\n",
        "interpolate_animation          bool      false  \"interpolate animation\"\n",
        "samples                        int       1  [1 50]\n",
        "shutter ",
        "shutteroffset ",
        "shuttercustomoffset ",
        "uniform_distribution           bool      false  \"uniform distribution\"\n",
        "AOVs                           tab\n",
        "output_shader_vectors          bool      false  \"output AOV\"\n",
        "AOV_Point                      channel   none  \"surface point\"\n",
        "AOV_Normal                     channel   none  \"surface normal\"\n",
        "AOV_Motion                     channel   none  \"motion vector\"\n",
        "AOV_Direct_Diffuse             channel   none  \"direct diffuse\"\n",
        "AOV_Direct_Specular            channel   none  \"direct specular\"\n",
        "AOV_Reflection                 channel   none  \"reflection\"\n",
        "AOV_Emissive                   channel   none  \"emissive\"\n",
        "Camera                         tab\n",
        "stereoScan                     bool      false  \"Stereo Scan Enable\"\n",
        "leftView                       view      0  \"Left View\"\n",
        "rightView                      view      0  \"Right View\"\n",
        "eyeSeparation                  float     0.065  \"Eye Separation\"  [0 10]\n",
        "convergenceDistance            float     100  \"Convergence Distance\"  [0 100]\n",
        "falloffType                    menu      Cosine  (None, Linear, Cosine)  \"Falloff Type\"\n",
        "separationFalloffStartAngle    float     0  \"Start Angle\"  [0 90]\n",
        "separationFalloffExponent      float     1  \"Falloff Exponent\"  [0 2]\n",
        "eyeConvergence                 obsolete  knob separationFalloffExponent $value\n",
        "separationFalloff              obsolete  knob separationFalloffExponent $value\n",
        "convergenceFallOff             obsolete  \"\"\n",
    };
    // Where the search for the next line starts; it only moves forward, so two knobs that swapped
    // places make the second search fail.
    std::size_t at = 0;
    for (const char* line : lines) {
        // The line end and two spaces in front tie the text to the start of a knob's line. Entries
        // of the table without a line end of their own, such as "shutter ", check only how the
        // line begins.
        std::size_t found = r.out.find(std::string("\n  ") + line, at);
        ASSERT_NE(found, std::string::npos) << line << " after " << at << " in\n" << r.out;
        // Steps over the leading line end alone. An entry that closes with a line end shares it
        // with the start of the next one, so skipping the whole match would hide the following
        // line.
        at = found + 1;
    }
    // Nothing else between them: the class line, the help line and one line each.
    EXPECT_EQ(static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n')), std::size(lines) + 2) << r.out;
    // The second name is listed as creating the first class; its line must show that as well as
    // the same build stamp.
    auto second = ambrel("info RI_DedOzeroz1_0");
    EXPECT_EQ(second.out.rfind("RI_DedOzeroz1_0 (creates S_ZirIvozov1_0)  [Sep  7 2016 for 9.0v6]", 0), 0u)
        << second.out;
}

// Loads and saves the scene without a change, so a knob written in another order, form or number
// format shows up as a difference in the text.
TEST_F(RayRenderAmbrel, DemoSceneSavesByteForByte)
{
    const std::string copy = (dir_ / "saved.json").string();
    auto r = ambrel(std::string("save ") + DEMO_SCENE + " -o " + copy);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(TessimTest::readText(copy), TessimTest::readText(DEMO_SCENE));
    // Renders the copy and not the original, which shows that the saved text is also a scene the
    // host can load and use.
    auto render = ambrel("render saved.json -n Render -o out.exr -q");
    EXPECT_EQ(render.exitCode, 0) << render.err;
    EXPECT_TRUE(fs::exists(dir_ / "out.exr"));
}

// Runs one small scene once for each row, with a single thing wrong in it. The run must exit with
// 1, print the row's message and leave no picture. All four nodes stand in every scene; the row
// decides which of them the renderer's second and third inputs name.
TEST_F(RayRenderAmbrel, BadInputFailsTheRenderNamingTheNode)
{
    // A binary PLY cut inside its face list.
    {
        // Opened as binary because the bytes are cut at an exact count and written out again as
        // they are.
        std::ifstream in("/usr/share/assimp/models/PLY/cube_binary.ply", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Guards the cut below: with 350 bytes or fewer, substr would return the whole file and
        // the case would test a valid mesh.
        ASSERT_GT(bytes.size(), 350u);
        write("cut.ply", bytes.substr(0, 350));
    }
    // The strings are pasted into the JSON as they stand. Knob fields hold pairs such as "near":
    // "1e-300" without a comma in front; `obj` and `cam` bring their own quotes so that they can
    // also be null; `views`, when given, ends in a comma because more keys follow it. The last
    // three have defaults, so rows that don't need them can stop at the message.
    struct Case {
        std::string file, camKnobs, obj, cam, renderKnobs, message, meshKnobs = "", lampKnobs = "", views = "";
    };
    // Never created, so opening it has to fail. It is absolute, and the expected message repeats
    // it in full.
    const std::string missing = (dir_ / "missing.obj").string();
    const std::string box = "/usr/share/assimp/models/OBJ/box.obj";
    const std::string focal = "\"focal_length\": \"50\"";
    // Ends in a comma because each row that uses it adds one more knob. The eye knobs number the
    // views from 1, so 1 and 2 are the "left" and "right" of the list below.
    const std::string stereo =
        "\"projection_mode\": \"spherical\", \"stereoScan\": \"true\", \"leftView\": \"1\", \"rightView\": \"2\", ";
    const std::string views = "\"views\": [\"left\", \"right\"], ";
    // Messages that end in a colon or an open quote leave out what follows, such as the reader's
    // own reason; the others are given up to their last word.
    const Case cases[] = {
        {missing, focal, "\"Mesh\"", "\"Cam\"", "", "Mesh: cannot read geometry file '" + missing + "': "},
        {"/usr/share/assimp/models/invalid/malformed.obj", focal, "\"Mesh\"", "\"Cam\"", "",
         "Mesh: cannot read geometry file '/usr/share/assimp/models/invalid/malformed.obj': "},
        {(dir_ / "cut.ply").string(), focal, "\"Mesh\"", "\"Cam\"", "", "Mesh: cannot read geometry file '"},
        {box, "\"focal_length\": \"0\"", "\"Mesh\"", "\"Cam\"", "", "Cam: focal_length must be above 0"},
        {box, focal, "null", "\"Cam\"", "", "Render: input 'obj/scn' is not connected"},
        {box, focal, "\"Mesh\"", "\"Plate\"", "", "Render: input 'cam' must be a camera"},
        // Found only when the render builds its scenes, before the first row.
        {box, "\"projection\": \"uv\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: RayRender does not support the input camera's uv projection mode."},
        // Focal length 50 at the frame, -50 at the shutter's close (samples at frames 0, 1 and 2).
        {box, "\"focal_length\": \"{curve 1 50 2 -50}\"", "\"Mesh\"", "\"Cam\"",
         "\"samples\": \"3\", \"shutter\": \"2\"", "Render: input 'cam' at frame 2: focal_length must be above 0"},
        // Outside the knob's range, a script's epsilon would miss every triangle.
        {box, focal, "\"Mesh\"", "\"Cam\"", "\"triangle_intersection_epsilon\": \"-1\"",
         "Render: triangle_intersection_epsilon must be between 0 and 0.001 (it is -1)"},
        {box, focal, "\"Mesh\"", "\"Cam\"", "\"triangle_intersection_epsilon\": \"1e30\"",
         "Render: triangle_intersection_epsilon must be between 0 and 0.001 (it is 1e+30)"},
        // Clip ranges the host takes but 32-bit floats make empty.
        {box, "\"near\": \"1e-300\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': near 1e-300 is too small to render (at least 1.17549e-38)"},
        {box, "\"far\": \"1e39\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': far 1e+39 is too large to render (at most 3.40282e+38)"},
        {box, "\"projection\": \"orthographic\", \"far\": \"1e30\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': near 0.1 and far 1e+30 give no rays in 32-bit floats"},
        // A lens that makes the same matrix empty is named with the clip range.
        {box, "\"focal_length\": \"1e-30\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': near 0.1 and far 10000 give no rays in 32-bit floats (focal_length 1e-30, "
         "horizontal_aperture 24.576, win_scale 1 1, win_translate 0 0)"},
        // A camera scaled to nothing, also where the lat-long camera would render the background alone.
        {box, "\"transform\": \"{scaling {0 0 0}}\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': its transform has no inverse (determinant 0 at the shutter's open)"},
        {box, "\"transform\": \"{scaling {0 0 0}}\"", "\"Mesh\"", "\"Cam\"", "\"projection_mode\": \"spherical\"",
         "Render: input 'cam': its transform has no inverse (determinant 0 at the shutter's open)"},
        // One axis scaled to nothing flattens the picture instead.
        {box, "\"transform\": \"{scaling {1 0 1}}\"", "\"Mesh\"", "\"Cam\"", "",
         "Render: input 'cam': its transform has no inverse (determinant 0 at the shutter's open)"},
        {box, "\"transform\": \"{scaling {1e-20 1e-20 1e-20}}\"", "\"Mesh\"", "\"Cam\"",
         "\"projection_mode\": \"spherical\"",
         "Render: input 'cam': its transform has no inverse (determinant 1e-60 at the shutter's open)"},
        // Eye knobs past a float: each eye would see the background alone.
        {box, focal, "\"Mesh\"", "\"Cam\"", stereo + "\"eyeSeparation\": \"1e39\"",
         "Render: the eyes give no rays in 32-bit floats (eyeSeparation 1e+39, convergenceDistance 100, falloff "
         "exponent 1)",
         "", "", views},
        {box, focal, "\"Mesh\"", "\"Cam\"", stereo + "\"separationFalloffExponent\": \"-1e30\"",
         "Render: the eyes give no rays in 32-bit floats (eyeSeparation 0.065, convergenceDistance 100, falloff "
         "exponent -1e+30)",
         "", "", views},
        // Values each knob takes whose matrix or product overflows a float.
        {box, "\"transform\": \"{translate {1e39 0 0}}\"", "\"Mesh\"", "\"Cam\"", "",
         "Cam: transform: the matrix is not finite"},
        {box, "\"focal_length\": \"1e39\"", "\"Mesh\"", "\"Cam\"", "",
         "Cam: focal_length: not finite as a 32-bit float (it is 1e+39)"},
        {box, focal, "\"Mesh\"", "\"Cam\"", "", "Mesh: transform: the matrix is not finite",
         "\"transform\": \"{scaling {1 1e39 1}}\""},
        {box, focal, "\"Lamp\"", "\"Cam\"", "", "Lamp: intensity: not finite as a 32-bit float", "",
         "\"intensity\": \"1e39\""},
        {box, focal, "\"Lamp\"", "\"Cam\"", "", "Lamp: color: not finite as a 32-bit float", "",
         "\"color\": \"{1e39 1 1}\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Clears the output name before each run, so the check at the end of the loop speaks of
        // this row alone.
        fs::remove(dir_ / "out.exr");
        // The null in the inputs leaves the renderer's background unconnected. Mesh knobs follow
        // the file knob and need a comma between, which is added only when there are some; the
        // lamp's knobs stand alone in their braces and need none.
        write("bad.json", "{" + c.views +
                              "\"first_frame\": 1, \"last_frame\": 1, \"nodes\": ["
                              "{\"class\": \"ReadMesh\", \"name\": \"Mesh\", \"knobs\": {\"file\": \"" +
                              c.file + "\"" + (c.meshKnobs.empty() ? "" : ", " + c.meshKnobs) +
                              "}}, {\"class\": \"Camera\", \"name\": \"Cam\", \"knobs\": {" + c.camKnobs +
                              "}}, {\"class\": \"Constant\", \"name\": \"Plate\"},"
                              "{\"class\": \"PointLight\", \"name\": \"Lamp\", \"knobs\": {" +
                              c.lampKnobs +
                              "}},"
                              "{\"class\": \"S_ZirIvozov1_0\", \"name\": \"Render\", \"inputs\": [null, " +
                              c.obj + ", " + c.cam + "], \"knobs\": {" + c.renderKnobs + "}}]}");
        auto r = ambrel("render bad.json -n Render -o out.exr -q");
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // The prefix makes sure that the message is reported by the host itself and begins with
        // the node's name, not that the words turn up somewhere in the output.
        EXPECT_NE(r.err.find("ambrel: " + c.message), std::string::npos) << r.err;
        // A failed render must not leave a picture behind, not even a partial one that could pass
        // for a result.
        EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
    }
}

// The script names no view anywhere; the ones found in the saved scene can come only from setting
// the knobs.
TEST_F(RayRenderAmbrel, PythonStereoScanCreatesTheViewsTheSaveKeeps)
{
    // Runs in the scratch folder as a file of its own. The save at the end is the script's only
    // result, and the checks below read that file rather than the script's output.
    write("stereo.py", "import ambrel\n"
                       "r = ambrel.createNode('S_ZirIvozov1_0', 'Render')\n"
                       "r['projection_mode'].setValue(2)\n"
                       "r['stereoScan'].setValue(1)\n"
                       "ambrel.save('stereo.json')\n");
    auto r = ambrel("python -q stereo.py");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Read as plain text. Searching for the names with both quotes keeps the keys "leftView" and
    // "rightView" from counting as the views "left" and "right".
    const std::string saved = TessimTest::readText((dir_ / "stereo.json").string());
    EXPECT_NE(saved.find("\"left\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"right\""), std::string::npos) << saved;
    // Views 2 and 3 after "main".
    EXPECT_NE(saved.find("\"leftView\": \"2\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"rightView\": \"3\""), std::string::npos) << saved;
}

// Loads the plug-in into the test's own process instead of starting the host, because the registry
// can be asked directly only from inside.
TEST_F(RayRenderAmbrel, TheFileRegistersBothNamesOnce)
{
    // RTLD_NOW resolves every function symbol at once, so a missing one fails here with the text
    // of dlerror and not at some later call. RTLD_LOCAL keeps the file's symbols from serving
    // other libraries.
    void* handle = dlopen(PLUGIN_DIR "/rayrender.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"S_ZirIvozov1_0", "RI_DedOzeroz1_0"}) {
        const Norv::Image::Description* d = Norv::Image::Description::find(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
        // A count of 1 shows that loading the file registered the name and did not do so twice.
        EXPECT_EQ(Norv::Image::Description::registrationCount(name), 1);
    }
    // A node asked for under the second name must hold an op of the first class, which is how
    // scenes that use either name get the same renderer.
    Norv::Image::Node node("RI_DedOzeroz1_0", "Render");
    EXPECT_STREQ(node.firstOp()->Class(), "S_ZirIvozov1_0");
    // Not closed: the registry keeps pointers into the file.
}

namespace {

// Two objects and a light over a 48 x 24 background; rows of the statistics report.
const char* const kSmallScene =
    "{\"first_frame\": 1, \"last_frame\": 1, \"nodes\": ["
    "{\"class\": \"Constant\", \"name\": \"Plate\", \"knobs\": {\"format\": \"{48 24 1}\"}},"
    "{\"class\": \"Sphere\", \"name\": \"Ball\"},"
    "{\"class\": \"Cube\", \"name\": \"Box\"},"
    "{\"class\": \"PointLight\", \"name\": \"Lamp\"},"
    "{\"class\": \"Scene\", \"name\": \"All\", \"inputs\": [\"Ball\", \"Box\", \"Lamp\"]},"
    "{\"class\": \"S_ZirIvozov1_0\", \"name\": \"Render\", \"inputs\": [\"Plate\", \"All\", null]}]}";

// The value after "label: " on its line of the report, or -1.
long long reported(const std::string& out, const std::string& label)
{
    // Looks for the label only at the start of a line. The 3 added to its length covers the line
    // end, the colon and the space: "Render Lines Count" has 18 characters, so its number starts
    // 21 after the match. The conversion stops at the first character that is not part of the
    // number, and -1 cannot be mistaken for a count.
    const std::size_t at = out.find("\n" + label + ": ");
    return at == std::string::npos ? -1 : std::stoll(out.substr(at + label.size() + 3));
}

// Moves on by one character and not by a whole match, so overlapping matches count. For a rule of
// 64 equal signs this makes the length exact: a run of 65 would count as 2. `what` must not be
// empty.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Checks that the statistics are printed once for the whole render and not once per thread, and
// that the counts the threads gathered add up to the picture's size.
TEST_F(RayRenderAmbrel, VerboseRenderReportsItsRowsOnce)
{
    write("small.json", kSmallScene);
    const std::string rule(64, '=');
    // `mostThreads` bounds the threads reported, not those asked for: the picture has 24 rows, so
    // of 200 threads no more than 24 can have rendered one.
    struct Case {
        const char* threads;
        long long mostThreads;
    } cases[] = {{"4", 4}, {"200", 24}}; // more threads than rows and than the 128 slots
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threads);
        // The value is "0" on purpose: the report is expected all the same, so it is the
        // variable's presence that turns it on. The host inherits it from this process.
        setenv("QN_RAYRENDER_VERBOSE", "0", 1);
        auto r = ambrel(std::string("render small.json -n Render -o out.exr -q -j ") + c.threads);
        // Removed before the first assertion, which returns from the test when it fails and would
        // otherwise leave the variable set for the tests after it.
        unsetenv("QN_RAYRENDER_VERBOSE");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(occurrences(r.out, rule), 1u) << r.out;
        EXPECT_EQ(occurrences(r.out, std::string(64, '-')), 1u) << r.out;
        // The report has to be the first thing printed, with the node's name in its title.
        EXPECT_EQ(r.out.rfind("\n" + rule + "\nRayRender Statistics(Render)\n\n\n", 0), 0u) << r.out;
        // The sphere and the cube; the light in the same scene is not counted.
        EXPECT_EQ(reported(r.out, "Scene Objects Count"), 2);
        EXPECT_EQ(reported(r.out, "Render Lines Count"), 24);
        // 1152, each pixel counted once however the rows were shared out. A row counted by two
        // threads, or lost between them, changes this number or the one before.
        EXPECT_EQ(reported(r.out, "Render Pixel Count"), 48 * 24);
        // Only a range can be checked, since how many threads get a row before the work runs out
        // depends on the machine.
        const long long threads = reported(r.out, "Render Thread Count");
        EXPECT_GE(threads, 1);
        EXPECT_LE(threads, c.mostThreads);
        EXPECT_TRUE(fs::exists(dir_ / "out.exr"));
    }

    // Without the variable the render says nothing.
    unsetenv("QN_RAYRENDER_VERBOSE");
    auto quiet = ambrel("render small.json -n Render -o out.exr -q -j 4");
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    // Compared with nothing at all, so any other message on the standard output would fail here
    // too.
    EXPECT_EQ(quiet.out, "");
}

// Gives an empty string for a file that cannot be opened; callers that compare two files have to
// check for that first.
std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lit, shadowed, half-transparent and moving surfaces at 4 samples a pixel.
const char* const kMixedScene = R"({"first_frame": 1, "last_frame": 1, "nodes": [
  {"class": "Constant", "name": "Bg", "knobs": {"format": "{64 32 1}", "color": "{0.1 0.1 0.1 1}"}},
  {"class": "Constant", "name": "Glass", "knobs": {"color": "{0.2 0.5 0.9 0.5}"}},
  {"class": "Diffuse", "name": "Matte", "knobs": {"white": "{0.8 0.8 0.8}"}},
  {"class": "Sphere", "name": "Ball", "inputs": ["Glass"],
   "knobs": {"transform": "{translate {{curve 1 -0.5 2 0.5} 0 -4}}"}},
  {"class": "Cube", "name": "Box", "inputs": ["Matte"], "knobs": {"size": "2", "transform": "{translate {0 0 -7}}"}},
  {"class": "PointLight", "name": "Lamp", "knobs": {"cast_shadows": "true", "transform": "{translate {1 2 0}}"}},
  {"class": "Scene", "name": "All", "inputs": ["Ball", "Box", "Lamp"]},
  {"class": "S_ZirIvozov1_0", "name": "Render", "inputs": ["Bg", "All", null],
   "knobs": {"stochastic_samples": "4", "samples": "3"}}]})";

// Renders one scene with 1 and with 16 threads and compares the files byte for byte. Its several
// samples a pixel, moving sphere and shadows would show it if a sample's value depended on which
// thread took it or on the order of the rows.
TEST_F(RayRenderAmbrel, ThreadCountsGiveIdenticalFiles)
{
    write("mixed.json", kMixedScene);
    for (const char* threads : {"1", "16"}) {
        auto r = ambrel(std::string("render mixed.json -n Render -o j") + threads + ".exr -q -j " + threads);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    const std::string one = readBytes(dir_ / "j1.exr");
    // Two missing files would both read as empty and compare equal.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, readBytes(dir_ / "j16.exr"));
}

// Asks for more colour channels than the renderer takes and expects an error that names the node
// and the number, and no output file.
TEST_F(RayRenderAmbrel, TooManyOutputChannelsFailTheRender)
{
    std::string channels = "rgba.red rgba.green rgba.blue rgba.alpha";
    // Red, green and blue and 397 more: 400 colour channels besides alpha.
    for (int i = 0; i < 397; ++i)
        channels += " wide" + std::to_string(i) + ".red";
    // The background carries the channels and the Write node asks for "all", so the request that
    // reaches the renderer holds all of them. This is why the run below renders Out and not
    // Render.
    write("wide.json", R"({"first_frame": 1, "last_frame": 1, "nodes": [
      {"class": "Constant", "name": "Bg", "knobs": {"format": "{8 4 1}", "channels": ")" +
                           channels + R"("}},
      {"class": "Cube", "name": "Box", "knobs": {"transform": "{translate {0 0 -5}}"}},
      {"class": "S_ZirIvozov1_0", "name": "Render", "inputs": ["Bg", "Box", null]},
      {"class": "Write", "name": "Out", "inputs": ["Render"], "knobs": {"file": "wide.exr", "channels": "all"}}]})");
    auto r = ambrel("render wide.json -n Out -q");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Render: RayRender: 400 output channels requested"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "wide.exr"));
}

} // namespace

namespace {

// A lit lat-long render of one geometry file: its picture, and the run.
const char* const kMeshScene = R"({"first_frame": 1, "last_frame": 1, "nodes": [
  {"class": "Constant", "name": "Bg", "knobs": {"format": "{128 64 1}"}},
  {"class": "Diffuse", "name": "Matte", "knobs": {"white": "{0.8 0.8 0.8}"}},
  {"class": "ReadMesh", "name": "Mesh", "inputs": ["Matte"], "knobs": {"file": "FILE", "render": "RENDER"}},
  {"class": "PointLight", "name": "Lamp", "knobs": {"transform": "{translate {0.5 0.5 0}}"}},
  {"class": "Scene", "name": "All", "inputs": ["Mesh", "Lamp"]},
  {"class": "Camera", "name": "View", "knobs": {"projection": "spherical"}},
  {"class": "S_ZirIvozov1_0", "name": "Render", "inputs": ["Bg", "All", "View"]}]})";

// Replaces every occurrence and goes on behind the inserted text, so a replacement may contain
// what it replaces. Turning "\n" into "\r\n" relies on this: in "a\nb" the match is at 1 and the
// search resumes at 3, past the line end just written; resuming earlier would find it again
// without end. `what` must not be empty.
std::string replaced(std::string text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

} // namespace

// Renders a file with bad faces, lines or points and a file without them, and expects the same
// picture down to the last bit, along with one message that counts what was left out.
TEST_F(RayRenderAmbrel, TrianglesThatAreNotFiniteOrFlatRenderAsWithoutThem)
{
    // Two triangles over four vertices. OBJ files count vertices from 1, so a vertex that a row
    // appends is number 5.
    const std::string valid = "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nv 1 1 -2.5\nf 1 2 3\nf 2 4 3\n";
    // Three vertices only, so here an appended vertex is number 4.
    const std::string triangle = "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nf 1 2 3\n";
    // The same shape with a normal at each corner; the one a row appends is normal 2.
    const std::string withNormals =
        "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nv 1 1 -2.5\nvn 0 0 1\nf 1//1 2//1 3//1\nf 2//1 4//1 3//1\n";
    // `leftOut` counts triangles and not faces: the polygon with four corners counts as 2 although
    // only one of its corners is bad.
    struct Case {
        const char* what;
        std::string file;        // with the bad faces
        std::string clean;       // without them; empty: nothing rendered
        int leftOut;             // triangles
        std::string strays = ""; // the lines and points left out, as the warning counts them
    } cases[] = {
        {"a NaN corner alone", "v nan nan nan\nv 1 0 -2\nv 0 1 -2\nf 1 2 3\n", "", 1},
        {"a NaN corner beside valid triangles", valid + "v nan 0 -2\nf 1 2 5\nf 5 2 3\n", valid, 2},
        {"an infinite corner", valid + "v 0 inf -2\nf 1 5 3\n", valid, 1},
        {"corners on one line", valid + "v 2 0 -2\nf 1 2 5\n", valid, 1},
        {"a polygon with a NaN corner", valid + "v 0.5 nan -2\nf 1 2 4 5\n", valid, 2},
        // A normal that is not finite would shade the face black.
        {"a NaN normal", withNormals + "v 0 -1 -2\nvn nan 0 1\nf 1//2 5//1 2//1\n", withNormals, 1},
        // Lines and points beside polygons are no surface either, even out of the polygons' bounds.
        {"a triangle beside lines", triangle + "v 5 5 -9\nl 1 4 2\n", triangle, 0, "2 lines"},
        {"a triangle beside lines and a point", triangle + "v 5 5 -9\nl 3 4\np 4\n", triangle, 0, "1 line and 1 point"},
        {"lines beside a NaN corner", valid + "v nan 0 -2\nf 1 2 5\nl 1 4\n", valid, 1, "1 line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("bad.obj", c.file);
        write("bad.json", replaced(replaced(kMeshScene, "FILE", "bad.obj"), "RENDER", "true"));
        // With nothing valid to compare against, a good file is still written but its "render"
        // knob is set to false below, so the comparison picture comes from the same scene with no
        // visible mesh.
        write("clean.obj", c.clean.empty() ? valid : c.clean);
        write("clean.json",
              replaced(replaced(kMeshScene, "FILE", "clean.obj"), "RENDER", c.clean.empty() ? "false" : "true"));
        auto bad = ambrel("render bad.json -n Render -o bad.exr -q");
        ASSERT_EQ(bad.exitCode, 0) << bad.err;
        // Built the way the host words it, with "1 triangle" but "2 triangles"; the text continues
        // with "of 'bad.obj'", so a wrong plural fails the search.
        const std::size_t triangles = bad.err.find("Mesh message: left out " + std::to_string(c.leftOut) + " triangle" +
                                                   (c.leftOut == 1 ? "" : "s") + " of 'bad.obj'");
        // A row that leaves out lines or points alone has a 0 here, and then no message may speak
        // of triangles.
        if (c.leftOut)
            EXPECT_NE(triangles, std::string::npos) << bad.err;
        else
            EXPECT_EQ(bad.err.find(" triangle"), std::string::npos) << bad.err;
        const std::string strays =
            "Mesh message: left out " + c.strays + " of 'bad.obj': lines and points have no surface to render";
        if (!c.strays.empty()) {
            // Searching again from one character after the first match finds a second copy of the
            // message, wherever it stands.
            const std::size_t at = bad.err.find(strays);
            EXPECT_NE(at, std::string::npos) << bad.err;
            EXPECT_EQ(bad.err.find(strays, at + 1), std::string::npos) << "warned more than once: " << bad.err;
        } else
            EXPECT_EQ(bad.err.find("lines and points"), std::string::npos) << bad.err;
        auto clean = ambrel("render clean.json -n Render -o clean.exr -q");
        ASSERT_EQ(clean.exitCode, 0) << clean.err;
        const TessimTest::Pixels a = TessimTest::readFixture((dir_ / "bad.exr").string());
        const TessimTest::Pixels b = TessimTest::readFixture((dir_ / "clean.exr").string());
        // The values can be compared one by one only if both pictures have the same channels.
        ASSERT_EQ(a.channels, b.channels);
        // Exact and not within a tolerance: leaving out a face must not move any ray's result. A
        // NaN in either picture fails as well, because it equals nothing, not even itself.
        EXPECT_EQ(a.values, b.values);
        // Something was lit, or nothing at all for the triangle alone.
        const float most = *std::max_element(a.values.begin(), a.values.end());
        // Keeps two black pictures from passing as equal where something should be lit, and asks
        // for black where the only triangle was left out.
        EXPECT_EQ(most > 0.0f, !c.clean.empty());
    }
}

// Renders one triangle through a spherical camera twice, with the default clip range and with one
// that lies outside what a 32-bit float can hold, and expects equal pictures.
TEST_F(RayRenderAmbrel, TheLatLongCamerasIgnoreTheClipRange)
{
    // A clip range that the projective cameras refuse renders as any other here.
    write("tri.obj", "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nf 1 2 3\n");
    const std::string scene = replaced(replaced(kMeshScene, "FILE", "tri.obj"), "RENDER", "true");
    write("plain.json", scene);
    const std::string spherical = "\"projection\": \"spherical\"";
    // 1e-300 is far below the smallest normal float, about 1.2e-38, and 1e39 above the largest,
    // about 3.4e38. The same two values make a projective camera fail in the test of bad input.
    write("clip.json", replaced(scene, spherical, spherical + ", \"near\": \"1e-300\", \"far\": \"1e39\""));
    auto plain = ambrel("render plain.json -n Render -o plain.exr -q");
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    auto clip = ambrel("render clip.json -n Render -o clip.exr -q");
    ASSERT_EQ(clip.exitCode, 0) << clip.err;
    EXPECT_EQ(TessimTest::readFixture((dir_ / "clip.exr").string()).values,
              TessimTest::readFixture((dir_ / "plain.exr").string()).values);
}

namespace {

// Writes the lowest byte first whatever the machine's own order: 2000000000 is 0x77359400 and
// gives the bytes 00 94 35 77. The string is made with its length, so zero bytes stay in it.
std::string le32(std::uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// COUNT is replaced by each case. In a binary file such a vertex takes 12 bytes, so 60 bytes of
// data can hold at most 5, and 36 bytes are exactly three vertices.
const std::string kPlyVertex = "element vertex COUNT\nproperty float x\nproperty float y\nproperty float z\n";
// A binary face is one byte for the number of corners and four for each index, 13 for a triangle.
// The file cut inside its face has the count and 8 bytes, which is two of the three indices.
const std::string kPlyFace = "element face 1\nproperty list uchar int vertex_indices\n";

} // namespace

// Each file must be refused with its own reason, quickly and in little memory: a count in a header
// has to be held against the file's size before anything is reserved for it.
TEST_F(RayRenderAmbrel, HostileGeometryFilesFailAtOnceNamingTheFile)
{
    const std::string ascii = "ply\nformat ascii 1.0\n", binary = "ply\nformat binary_little_endian 1.0\n";
    // Named like a mesh file, so only a look at what kind of entry it is can tell it from one.
    fs::create_directory(dir_ / "folder.ply");
    // Nothing ever writes to this pipe. Opening it for reading in the usual way would wait for a
    // writer for ever, so the kind of file has to be known before it is opened.
    ASSERT_EQ(mkfifo((dir_ / "pipe.obj").c_str(), 0600), 0);
    // The limits in the reasons follow from the bytes present. In text, a coordinate takes at
    // least a digit and a separator, so a vertex needs 6 bytes and the 14 after the first header
    // hold 2. A binary STL triangle takes 50 bytes, so the 100 after its count hold 2 as well.
    struct Case {
        std::string file, bytes; // no bytes: the file is there already
        std::string reason;
    } cases[] = {
        {"huge.ply", ascii + replaced(kPlyVertex, "COUNT", "2000000000") + kPlyFace + "end_header\n0 0 0\n3 0 0 0\n",
         "declares 2000000000 vertices, the file can hold at most 2"},
        {"huge-binary.ply",
         binary + replaced(kPlyVertex, "COUNT", "2000000000") + kPlyFace + "end_header\n" + std::string(60, '\0'),
         "declares 2000000000 vertices, the file can hold at most 5"},
        {"nan.ply", binary + replaced(kPlyVertex, "COUNT", "nan") + "end_header\n",
         "its count of vertices 'nan' is not a whole number from 0 up"},
        {"1e39.ply", ascii + replaced(kPlyVertex, "COUNT", "1") + "element face 1e39\nend_header\n0 0 0\n",
         "its count of faces '1e39' is not a whole number from 0 up"},
        {"header-only.ply", ascii, "its header ends before end_header"},
        {"past-the-vertices.ply",
         ascii + replaced(kPlyVertex, "COUNT", "3") + kPlyFace + "end_header\n0 0 -2\n1 0 -2\n0 1 -2\n3 0 1 7\n",
         "a face names a vertex the file does not have"},
        {"negative-vertex.ply",
         ascii + replaced(kPlyVertex, "COUNT", "3") + kPlyFace + "end_header\n0 0 -2\n1 0 -2\n0 1 -2\n3 0 -1 2\n",
         "a face names a vertex the file does not have"},
        // Valid files with nothing to draw.
        {"one-vertex.ply",
         ascii + replaced(kPlyVertex, "COUNT", "1") + replaced(kPlyFace, "face 1", "face 0") + "end_header\n0 0 -2\n",
         "it holds no polygons (no faces)"},
        {"no-faces.ply", ascii + replaced(kPlyVertex, "COUNT", "1") + "end_header\n0 0 -2\n",
         "it holds no polygons (no faces)"},
        {"nothing.ply", ascii + replaced(kPlyVertex, "COUNT", "0") + "end_header\n", "it holds no polygons (no faces)"},
        {"endless-header.ply", ascii + std::string(70000, '\n'),
         "its header has no end_header within its first 64 KiB"},
        {"cut.ply", ascii + replaced(kPlyVertex, "COUNT", "3") + kPlyFace + "end_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1",
         "ends after 0 of its 1 faces"},
        {"cut-binary.ply",
         binary + replaced(kPlyVertex, "COUNT", "3") + kPlyFace + "end_header\n" + std::string(36, '\0') + "\3" +
             std::string(8, '\0'),
         "ends after 0 of its 1 faces"},
        {"huge.stl", std::string(80, ' ') + le32(2000000000) + std::string(100, '\0'),
         "declares 2000000000 triangles, the file can hold at most 2"},
        {"huge.off", "OFF\n2000000000 1 0\n0 0 0\n", "declares 2000000000 vertices, the file can hold at most 1"},
        // The reader knows PLY and OFF by their first bytes, whatever the name.
        {"huge-ply.txt",
         "PLY" + ascii.substr(3) + replaced(kPlyVertex, "COUNT", "2000000000") + kPlyFace +
             "end_header\n0 0 0\n3 0 0 0\n",
         "declares 2000000000 vertices, the file can hold at most 2"},
        {"huge-off.txt", "OFF\n2000000000 1 0\n0 0 0\n", "declares 2000000000 vertices, the file can hold at most 1"},
        {"huge.glb", "glTF" + le32(2) + le32(60) + le32(4000000000u) + "JSON" + std::string(40, ' '),
         "declares a chunk 0 of 4000000000 bytes, the file holds 40 after it"},
        // Files the reader takes but finds no mesh in.
        {"points.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\n", "it holds no polygons"},
        {"noise.obj", std::string(1024, '\x7f'), "it holds no polygons"},
        // Lines and points alone would render nothing; a polyline of 4 corners is 3 lines.
        {"lines.obj", "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nv 1 1 -2\nl 1 2 3 4\n", "it holds no polygons (only 3 lines)"},
        {"marks.obj", "v 0 0 -2\nv 1 0 -2\np 1 2\n", "it holds no polygons (only 2 points)"},
        {"lines-marks.obj", "v 0 0 -2\nv 1 0 -2\nv 0 1 -2\nv 1 1 -2\nl 1 2 3 4\np 1\np 2\n",
         "it holds no polygons (only 3 lines and 2 points)"},
        {"folder.ply", "", "it is a folder"},
        {"/dev/zero", "", "it is a device"},
        {"pipe.obj", "", "it is a FIFO (a named pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The folder, the pipe and the device must not be written to; opening the pipe for writing
        // would itself wait for a reader.
        if (!c.bytes.empty())
            write(c.file, c.bytes);
        // The name goes into the scene as the row has it, and the message is expected to repeat it
        // in that form, not as a full path.
        write("hostile.json", replaced(replaced(kMeshScene, "FILE", c.file), "RENDER", "true"));
        const auto start = std::chrono::steady_clock::now();
        // A folder apart from the scene's, new for each case; it lives until the end of the round
        // and so outlasts the run that was given it.
        TessimTest::ScratchDir capture{"rayrender-capture"};
        auto r = TessimTest::finishAmbrel(
            TessimTest::startAmbrel({"render", "hostile.json", "-n", "Render", "-o", "out.exr", "-q"}, capture.path(),
                                    {PLUGIN_DIR, dir_.string()}));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The reason has to follow directly on the file's name, so being refused for some other
        // reason does not count.
        EXPECT_NE(r.err.find("Mesh: cannot read geometry file '" + c.file + "': " + c.reason), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
        // Loose bounds for a loaded machine; the checks themselves take milliseconds.
        EXPECT_LT(seconds, 10.0);
        // Filling the 2000000000 vertices that some headers declare, at 12 bytes each, would take
        // 24 GB and go far past this bound.
        EXPECT_LT(r.peakKilobytes, TessimTest::memoryBound(200 * 1024)) << "peak resident memory in KB";
    }
}

// Small valid PLY files of one triangle, however their headers are laid out, render as
// the plainest of them (the reader lost an element's properties, or the element, at a
// comment after the format line, and refused faces ahead of the vertices).
TEST_F(RayRenderAmbrel, SmallPlyFilesOfOneFaceRenderAsThePlainOne)
{
    const std::string xyz = "property float x\nproperty float y\nproperty float z\n";
    const std::string list = "property list uchar int vertex_indices\n";
    const std::string body = "end_header\n0 0 -2\n1 0 -2\n0 1 -2\n3 0 1 2\n";
    // Keeps its header apart from `xyz`, `list` and `body` so that the rows below can put comments
    // and line ends between the same pieces.
    const std::string plain = "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + "element face 1\n" + list + body;
    // The binary form of the same triangle: 11 bytes of "end_header" and its line end, 36 of
    // vertices and 13 of the face. One row takes the parts out again by these numbers to put the
    // face first.
    std::string binaryBody = "end_header\n";
    for (float v : {0.0f, 0.0f, -2.0f, 1.0f, 0.0f, -2.0f, 0.0f, 1.0f, -2.0f}) {
        std::uint32_t bits;
        // Copies the float's bit pattern into an integer; a conversion would turn it into a whole
        // number.
        std::memcpy(&bits, &v, sizeof bits);
        binaryBody += le32(bits);
    }
    binaryBody += "\3" + le32(0) + le32(1) + le32(2);
    // Used on text alone. In the binary row it covers the header up to the face list, while
    // `binaryBody` is added unchanged, because a byte put into the data would shift every value
    // after it.
    auto crlf = [](std::string text) { return replaced(text, "\n", "\r\n"); };
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"comments and obj_info before the format", "ply\ncomment by hand\nobj_info one triangle\nformat ascii 1.0\n"
                                                    "element vertex 3\n" +
                                                        xyz + "element face 1\n" + list + body},
        {"a comment after an element line",
         "ply\nformat ascii 1.0\nelement vertex 3\ncomment corners\n" + xyz + "element face 1\n" + list + body},
        {"a comment between properties", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\ncomment y next\n"
                                         "property float y\nproperty float z\nelement face 1\n" +
                                             list + body},
        {"obj_info before the face list",
         "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + "element face 1\nobj_info\n" + list + body},
        {"a comment before end_header",
         "ply\nformat ascii 1.0\nelement vertex 3\n" + xyz + "element face 1\n" + list + "comment last\n" + body},
        {"CRLF line ends and comments",
         crlf("ply\nformat ascii 1.0\nelement vertex 3\ncomment c\n" + xyz + "element face 1\n" + list + body)},
        {"binary with a comment after an element line",
         crlf("ply\nformat binary_little_endian 1.0\nelement vertex 3\ncomment c\n" + xyz + "element face 1\n" + list) +
             binaryBody},
        {"the last value without a line end", plain.substr(0, plain.size() - 1)},
        // The reader refused faces ahead of the vertices ("Vertices should be declared before faces").
        {"faces before vertices, the last without a line end", "ply\nformat ascii 1.0\nelement face 1\n" + list +
                                                                   "element vertex 3\n" + xyz +
                                                                   "end_header\n3 0 1 2\n0 0 -2\n1 0 -2\n0 1 -2"},
        {"faces before vertices, comments and an empty element",
         "ply\nformat ascii 1.0\nelement face 1\ncomment f\n" + list + "element vertex 3\n" + xyz +
             "element edge 0\nproperty int a\nend_header\n3 0 1 2\n\n0 0 -2\n1 0 -2\n0 1 -2\n"},
        {"binary faces before vertices", "ply\nformat binary_little_endian 1.0\nelement face 1\n" + list +
                                             "element vertex 3\n" + xyz + "end_header\n" +
                                             binaryBody.substr(binaryBody.size() - 13) + binaryBody.substr(11, 36)},
    };
    write("plain.ply", plain);
    write("plain.json", replaced(replaced(kMeshScene, "FILE", "plain.ply"), "RENDER", "true"));
    auto r = ambrel("render plain.json -n Render -o plain.exr -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const TessimTest::Pixels expected = TessimTest::readFixture((dir_ / "plain.exr").string());
    // Without something lit here, the comparisons below would pass on black pictures.
    ASSERT_GT(*std::max_element(expected.values.begin(), expected.values.end()), 0.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("one.ply", c.bytes);
        write("one.json", replaced(replaced(kMeshScene, "FILE", "one.ply"), "RENDER", "true"));
        auto one = ambrel("render one.json -n Render -o one.exr -q");
        ASSERT_EQ(one.exitCode, 0) << one.err;
        // The layouts are valid, so a warning would be wrong even where the picture comes out
        // right.
        EXPECT_EQ(one.err, "");
        EXPECT_EQ(TessimTest::readFixture((dir_ / "one.exr").string()).values, expected.values);
    }
}

namespace {

// Whether process `pid` has `path` open.
bool hasOpen(int pid, const fs::path& path)
{
    // With an error code the iterator of a process that is already gone is simply empty, where the
    // plain form would throw.
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link;
        // A descriptor can be closed between being listed and being read; the link then reads as
        // an empty path, which matches nothing. The links show resolved paths, so `path` has to be
        // canonical.
        if (fs::read_symlink(fd.path(), link) == path)
            return true;
    }
    return false;
}

} // namespace

// Interrupts the host in the middle of reading a mesh and expects it to stop soon after one
// signal, with the matching exit code, its message and no picture.
TEST_F(RayRenderAmbrel, OneSignalDuringAGeometryFileReadEndsTheRender)
{
    // A grid of about a million triangles as text: seconds to read.
    const int n = 700;
    // With n at 700 this declares 490000 vertices and 2 x 699 x 699 = 977202 triangles. The counts
    // must agree with the loops below, or the file would be refused for its header before the long
    // read starts.
    std::string ply = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(n * n) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(2 * (n - 1) * (n - 1)) + "\nproperty list uchar int vertex_indices\nend_header\n";
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            ply += std::to_string(x) + " " + std::to_string(y) + " -2\n";
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            // Vertices were written row by row, so x + y * n is the index of a cell's first
            // corner. For x = 1 and y = 2 it is 1401, and the cell's triangles are 1401 1402 2102
            // and 1401 2102 2101, which share their diagonal.
            const int a = y * n + x;
            ply += "3 " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + n + 1) + "\n3 " +
                   std::to_string(a) + " " + std::to_string(a + n + 1) + " " + std::to_string(a + n) + "\n";
        }
    write("grid.ply", ply);
    write("grid.json", replaced(replaced(kMeshScene, "FILE", "grid.ply"), "RENDER", "true"));
    // The shell's convention of 128 plus the signal's number: 15 for SIGTERM gives 143 and 2 for
    // SIGINT gives 130.
    const struct {
        int signal, status;
    } cases[] = {{SIGTERM, 143}, {SIGINT, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        TessimTest::ScratchDir capture{"rayrender-capture"};
        // Started without waiting for its end, since the test needs the process number while the
        // host is still at work.
        const TessimTest::Running run =
            TessimTest::startAmbrel({"render", "grid.json", "-n", "Render", "-o", "out.exr", "-q"}, capture.path(),
                                    {PLUGIN_DIR, dir_.string()});
        // Signalled once it reads the file (the check's pass or the reader's).
        for (int i = 0; i < 20000 && !hasOpen(run.pid, fs::canonical(dir_ / "grid.ply")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(run.pid, c.signal);
        // Measured from the signal on, so the time the host took to start and to reach the file
        // does not count.
        const auto start = std::chrono::steady_clock::now();
        const TessimTest::RunResult r = TessimTest::finishAmbrel(run);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find("ambrel: interrupted"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
    }
}

// Lowers the data limit for one run, so that reading the mesh runs out of memory, and expects an
// error that names the file and the limit in place of a crash or a bare exception.
TEST_F(RayRenderAmbrel, MemoryThatRunsOutReadingAGeometryFileGivesTheLimitMessage)
{
    if (TessimTest::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's shadow memory does not fit a data limit";
    // Two million triangles in binary: more to read than a data limit of 150 MB that the
    // host itself fits in (a million came to fit once the read kept no empty corner values).
    const int n = 1000;
    // A million vertices at 12 bytes and 1996002 triangles at 13 make a file of about 38 MB, well
    // under the limit itself; it is what the read builds from them that goes past it.
    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n * n) +
                      "\nproperty float x\nproperty float y\nproperty float z\nelement face " +
                      std::to_string(2 * (n - 1) * (n - 1)) + "\nproperty list uchar int vertex_indices\nend_header\n";
    // Copies values as they lie in memory, so the machine must store the low byte first, as the
    // header declares.
    auto append = [&ply](const void* p, std::size_t bytes) { ply.append(static_cast<const char*>(p), bytes); };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float p[3] = {static_cast<float>(x), static_cast<float>(y), -2.0f};
            append(p, sizeof p);
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            // 32 bits wide to match the "int" of the face list; two triangles for each cell, laid
            // out as in the text grid above.
            const std::int32_t a = y * n + x, t[2][3] = {{a, a + 1, a + n + 1}, {a, a + n + 1, a + n}};
            for (const auto& corners : t) {
                // The corner count is a single byte, the list's "uchar", and is written apart from
                // the indices so that no padding gets between them.
                const char three = 3;
                append(&three, 1);
                append(corners, sizeof corners);
            }
        }
    write("grid.ply", ply);
    write("grid.json", replaced(replaced(kMeshScene, "FILE", "grid.ply"), "RENDER", "true"));
    struct rlimit before = {};
    getrlimit(RLIMIT_DATA, &before);
    // A copy, so that the hard limit stays as it is: only the soft one is lowered, and a process
    // may raise that again without special rights.
    struct rlimit small = before;
    small.rlim_cur = 150000000;
    setenv("AMBREL_NUM_CPUS", "2", 1);
    // The limit applies to this process and is inherited by the host it starts. Between here and
    // the restoring call there is nothing but the run, to keep the test's own allocations under
    // the small limit few.
    setrlimit(RLIMIT_DATA, &small);
    auto r = ambrel("render grid.json -n Render -o out.exr -q -j 2");
    // Put back before the first check, so that building failure messages and the tests that follow
    // have their memory again.
    setrlimit(RLIMIT_DATA, &before);
    unsetenv("AMBREL_NUM_CPUS");
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("Mesh: cannot read geometry file 'grid.ply': it needs more memory than the machine gave "
                         "(the limit is "),
              std::string::npos)
        << r.err;
    // The name of the C++ exception would tell a user nothing about the file or the limit, so it
    // must not appear even beside the right message.
    EXPECT_EQ(r.err.find("bad_alloc"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.exr"));
}
