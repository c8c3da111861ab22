// The tracker plug-in file as the host application loads it: `ambrel` run
// as a subprocess on small scripts, and the file opened in this process.
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ScratchDir.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {
namespace fs = std::filesystem;

using AmbrelRun = TessimTest::RunResult;

// Three tracks: the first with keyed position and error cells.
const char* const kTracks =
    "{{true \"track 1\" {curve 1 10 5 12} 20 0 0 36 -80 1 true true false {curve 1 0.1 5 0.2} 0.1 0.2 -10 -10 10 "
    "10 -7 -7 7 7 0 0 0 0 0 0 0 0 0 0 0} "
    "{true \"track 2\" 30 15 1 2 0 0 0.9 false false false 0 1 0 -12 -10 12 10 -7 -7 7 7 0 0 0 0 0 0 0 0 0 0 0} "
    "{false \"track 3\" 40 10 0 0 0 0 1 false true false 0 1 0 -10 -10 10 10 -7 -7 7 7 {curve 3 1} {curve 3 -20} "
    "{curve 3 -20} {curve 3 20} {curve 3 20} {curve 3 -10} {curve 3 -10} {curve 3 10} {curve 3 10} {curve 3 0} "
    "{curve 3 0}}}";

class TrackerAmbrel : public testing::Test {
protected:
    std::string json(const std::string& tracks, const std::string& extra = "")
    {
        std::string escaped;
        for (char c : tracks)
            escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        return R"({"first_frame": 1, "last_frame": 5, "nodes": [
 {"class": "Constant", "name": "Plate", "knobs": {"format": "64 32 1", "color": "{0.2 0.4 0.6}"}},
 {"class": "S_Tracker1_0", "name": "T", "inputs": ["Plate"], "knobs": {"tracks": ")" +
               escaped + "\"" + extra + "}}]}";
    }
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    AmbrelRun ambrel(const std::string& arguments) { return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR}); }

    TessimTest::ScratchDir scratch_{"tracker"};
    fs::path dir_ = scratch_.path();
};

TEST_F(TrackerAmbrel, InfoListsBothClassesAndTheView)
{
    const AmbrelRun info = ambrel("info S_Tracker1_0");
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const char* text :
         {"S_Tracker1_0  [Sep  7 2016 for 9.0v6]", "<h3>S_Tracker 1.0v2</h3>", "tracks", "table", "key_centre_offset_y",
          "pan_tilt_roll", "rt \"Translate/Rotate\"", "{every frame}", "3 \"none\"", "Cubic", "0.01", "0.2"})
        EXPECT_NE(info.out.find(text), std::string::npos) << text;
    const AmbrelRun alias = ambrel("info VR_LatLongTracker1_0");
    ASSERT_EQ(alias.exitCode, 0) << alias.err;
    EXPECT_NE(alias.out.find("creates S_Tracker1_0"), std::string::npos) << alias.out;
    const AmbrelRun view = ambrel("info SphericalToPerspective");
    ASSERT_EQ(view.exitCode, 0) << view.err;
    for (const char* text : {"viewingDirection", "viewingExtent", "viewingPadding", "fieldOfView", "blackOutside",
                             "resampleType", "Performs a simple, non-GPU transform"})
        EXPECT_NE(view.out.find(text), std::string::npos) << text;
}

TEST_F(TrackerAmbrel, ScriptWithTracksSavesAndReloadsByteIdentical)
{
    const std::string script = write("tracks.json", json(kTracks, R"(, "transform": "stabilize")"));
    const std::string first = (dir_ / "first.json").string(), second = (dir_ / "second.json").string();
    const AmbrelRun a = ambrel("save '" + script + "' -o '" + first + "'");
    ASSERT_EQ(a.exitCode, 0) << a.err;
    const AmbrelRun b = ambrel("save '" + first + "' -o '" + second + "'");
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::string saved = TessimTest::readText(first);
    EXPECT_EQ(saved, TessimTest::readText(second));
    EXPECT_NE(saved.find("{curve 1 10 5 12}"), std::string::npos) << saved;
    EXPECT_NE(saved.find("{curve 3 -20}"), std::string::npos);
    EXPECT_EQ(saved.find("\"helper\""), std::string::npos);
    EXPECT_EQ(saved.find("\"exportMenu\""), std::string::npos);
}

TEST_F(TrackerAmbrel, RendersItsInputAsItIsOrTurned)
{
    for (const char* extra : {"", R"(, "transform": "stabilize", "pan_tilt_roll": "{30 10 5}")"}) {
        const std::string script = write("render.json", json(kTracks, extra));
        const std::string out = (dir_ / "out.exr").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("render '" + script + "' -n T -F 3 -o '" + out + "' -q");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::exists(out)) << extra;
    }
}

TEST_F(TrackerAmbrel, BadTracksTextFailsNamingNodeAndKnob)
{
    struct Case {
        std::string tracks, names;
    };
    for (const Case& c : {Case{"{{true \"track 1\" 10 20 0 0}}", "34 columns"},
                          Case{"{{true \"track 1\" abc 20 0 0 0 0 1 false false false 0 1 0 -10 -10 10 10 -7 -7 7 7 "
                               "0 0 0 0 0 0 0 0 0 0 0}}",
                               "track_x"}}) {
        const std::string script = write("bad.json", json(c.tracks));
        const std::string out = (dir_ / "bad.exr").string();
        const AmbrelRun r = ambrel("render '" + script + "' -n T -o '" + out + "' -q");
        EXPECT_EQ(r.exitCode, 1) << c.tracks;
        EXPECT_NE(r.err.find("'T'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("'tracks'"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        const std::string saved = (dir_ / "saved.json").string();
        EXPECT_EQ(ambrel("save '" + script + "' -o '" + saved + "'").exitCode, 1);
        EXPECT_FALSE(fs::exists(saved));
    }
}

TEST_F(TrackerAmbrel, PythonReadsAndEditsTableCells)
{
    std::string escaped;
    for (char c : std::string(kTracks))
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    const std::string py = write("cells.py", "import ambrel, math\n"
                                             "plate = ambrel.createNode('Constant', 'Plate')\n"
                                             "plate['format'].setValue('64 32 1')\n"
                                             "t = ambrel.createNode('S_Tracker1_0', 'T')\n"
                                             "t.setInput(0, plate)\n"
                                             "tracks = t['tracks']\n"
                                             "tracks.fromScript(\"" +
                                                 escaped +
                                                 "\")\n"
                                                 "print('rows', tracks.rowCount())\n"
                                                 "print('name', tracks.cellValue(1, 1))\n"
                                                 "print('x at 5', tracks.cellValue(0, 'track_x', 5))\n"
                                                 "print('enable', tracks.cellValue(2, 0))\n"
                                                 "tracks.setCellValue(1, 'track_x', 42)\n"
                                                 "print('moved', tracks.cellValue(1, 2))\n"
                                                 "try:\n"
                                                 "    tracks.setCellValue(0, 12, 0.5)\n"
                                                 "except ValueError as e:\n"
                                                 "    print('refused:', e)\n"
                                                 "try:\n"
                                                 "    tracks.setCellValue(0, 'fov', 'wide')\n"
                                                 "except ValueError as e:\n"
                                                 "    print('refused:', e)\n"
                                                 "tracks.selectRows([2])\n"
                                                 "print('selected', tracks.selectedRows())\n"
                                                 "view = ambrel.createNode('SphericalToPerspective', 'View')\n"
                                                 "view.setInput(0, plate)\n"
                                                 "view['viewingDirection'].setValue(32, 0)\n"
                                                 "view['viewingDirection'].setValue(16, 1)\n"
                                                 "view['viewingExtent'].fromScript('{32 16 32 16}')\n"
                                                 "view['blackOutside'].setValue(False)\n"
                                                 "p = ambrel.pixels(view)\n"
                                                 "print('finite', all(math.isfinite(v) for v in p['values']))\n");
    const AmbrelRun r = ambrel("python -q '" + py + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    for (const char* text :
         {"rows 3", "name track 2", "x at 5 12.0", "enable False", "moved 42.0",
          "refused: knob tracks: column error cannot be edited",
          "refused: knob tracks: column fov takes a number, not 'wide'", "selected [2]", "finite True"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST_F(TrackerAmbrel, RangeButtonsFillHelperOnlyWhenThePanelIsAccepted)
{
    const std::string py = write("range.py", "import ambrel, sys\n"
                                             "plate = ambrel.createNode('Constant', 'Plate')\n"
                                             "t = ambrel.createNode('S_Tracker1_0', 'T')\n"
                                             "t.setInput(0, plate)\n"
                                             "ambrel.setFrame(4)\n"
                                             "if len(sys.argv) > 1:\n"
                                             "    t['add_track'].execute()\n"
                                             "try:\n"
                                             "    t['track_bkwd_range'].execute()\n"
                                             "except RuntimeError as e:\n"
                                             "    print('failed:', e)\n"
                                             "print('helper', [t['helper'].value(i) for i in range(4)])\n");
    const AmbrelRun no = ambrel("python -q '" + py + "'");
    ASSERT_EQ(no.exitCode, 0) << no.err;
    EXPECT_NE(no.out.find("helper [0.0, 0.0, 0.0, 0.0]"), std::string::npos) << no.out;
    EXPECT_EQ(no.out.find("failed:"), std::string::npos) << no.out;
    // Accepted, the range is tracked; with no track selected that fails the
    // press, which leaves helper as it was.
    const AmbrelRun none = ambrel("python --yes -q '" + py + "'");
    ASSERT_EQ(none.exitCode, 0) << none.err;
    EXPECT_NE(none.out.find("failed: T.track_bkwd_range: the button failed: No tracks selected."), std::string::npos)
        << none.out;
    EXPECT_NE(none.out.find("helper [0.0, 0.0, 0.0, 0.0]"), std::string::npos) << none.out;
    const AmbrelRun yes = ambrel("python --yes -q '" + py + "' track");
    ASSERT_EQ(yes.exitCode, 0) << yes.err;
    EXPECT_EQ(yes.out.find("failed:"), std::string::npos) << yes.out;
    EXPECT_NE(yes.out.find("helper [4.0, 1.0, -1.0, 1.0]"), std::string::npos) << yes.out;
}

TEST(TrackerPluginFile, RegistersItsClassesOnceWithTheBuildStamp)
{
    void* handle = dlopen(PLUGIN_DIR "/tracker.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"S_Tracker1_0", "VR_LatLongTracker1_0", "SphericalToPerspective"}) {
        const Norv::Image::Description* d = Norv::Image::Description::find(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
        EXPECT_EQ(Norv::Image::Description::registrationCount(name), 1) << name;
    }
    EXPECT_EQ(Norv::Image::Description::find("S_Tracker1_0")->builder(),
              Norv::Image::Description::find("VR_LatLongTracker1_0")->builder());
    {
        Norv::Image::Node node("S_Tracker1_0", "T");
        EXPECT_STREQ(node.firstOp()->displayName(), "S_Tracker");
    }
    // Not closed: the registry keeps pointers into the file.
}

} // namespace
