// The tracker plug-in file as the host application loads it: `ambrel` run
// as a subprocess on small scripts, and the file opened in this process.
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <TestSupport/AmbrelRun.h>
#include <ambrel/ImageFile.h>
#include <TestSupport/ScratchDir.h>

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Fixture for tests that run `ambrel` as a subprocess. A test writes a script into its own scratch
// directory, runs a command line with the plug-in directory on the search path, and judges by exit
// code, captured text and the files left behind.
class TrackerAmbrel : public testing::Test {
protected:
    // Builds a five-frame script: a 64 x 32 constant plate feeding a tracker named T. tracks is
    // put into a JSON string, so its double quotes are escaped here. extra is pasted in as it is
    // after the tracks knob, so it must start with a comma and already be valid JSON.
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
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before a subprocess opens it. A second call with the same name replaces the file.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        return path;
    }
    AmbrelRun ambrel(const std::string& arguments) { return TessimTest::runAmbrelLine(arguments, {PLUGIN_DIR}); }
    // The line of `ambrel info` that lists a knob.
    static std::string infoLine(const std::string& info, const std::string& knob)
    {
        // The line break, two spaces and trailing blank around the name keep it from matching
        // inside a longer knob name or in help text. A knob that is not listed gives an empty
        // string, and a last line without a line break still comes back whole because substr cuts
        // the length to fit.
        const size_t at = info.find("\n  " + knob + " ");
        return at == std::string::npos ? std::string() : info.substr(at + 1, info.find('\n', at + 1) - at - 1);
    }

    // Must stay declared before dir_, which is initialised from its path; members are built in the
    // order they are declared.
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
    // The second class name is only another way in: its info has to say that it creates the
    // tracker class.
    const AmbrelRun alias = ambrel("info VR_LatLongTracker1_0");
    ASSERT_EQ(alias.exitCode, 0) << alias.err;
    EXPECT_NE(alias.out.find("creates S_Tracker1_0"), std::string::npos) << alias.out;
    const AmbrelRun view = ambrel("info SphericalToPerspective");
    ASSERT_EQ(view.exitCode, 0) << view.err;
    for (const char* text : {"viewingDirection", "viewingExtent", "viewingPadding", "fieldOfView", "blackOutside",
                             "resampleType", "Performs a simple, non-GPU transform"})
        EXPECT_NE(view.out.find(text), std::string::npos) << text;
    // Kinds by name: the view's filter knob, the tracker's toolbar and stop button.
    EXPECT_NE(infoLine(view.out, "resampleType").find(" filter "), std::string::npos) << view.out;
    EXPECT_NE(infoLine(info.out, "track_controls").find(" toolbar "), std::string::npos) << info.out;
    EXPECT_NE(infoLine(info.out, "track_stop").find(" stop button "), std::string::npos) << info.out;
}

TEST_F(TrackerAmbrel, ScriptWithTracksSavesAndReloadsByteIdentical)
{
    const std::string script = write("tracks.json", json(kTracks, R"(, "transform": "stabilize")"));
    const std::string first = (dir_ / "first.json").string(), second = (dir_ / "second.json").string();
    const AmbrelRun a = ambrel("save '" + script + "' -o '" + first + "'");
    ASSERT_EQ(a.exitCode, 0) << a.err;
    // Saves what was just saved. The comparison is between the two outputs and not with the
    // handwritten script, whose layout may differ; equal bytes mean that loading loses nothing
    // saving wrote.
    const AmbrelRun b = ambrel("save '" + first + "' -o '" + second + "'");
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::string saved = TessimTest::readText(first);
    EXPECT_EQ(saved, TessimTest::readText(second));
    EXPECT_NE(saved.find("{curve 1 10 5 12}"), std::string::npos) << saved;
    EXPECT_NE(saved.find("{curve 3 -20}"), std::string::npos);
    // These two knobs hold passing state of the panel and must not reach a script.
    EXPECT_EQ(saved.find("\"helper\""), std::string::npos);
    EXPECT_EQ(saved.find("\"exportMenu\""), std::string::npos);
}

TEST_F(TrackerAmbrel, ZoomWindowKnobsKeepTheirItemsThroughTheScript)
{
    const std::string script =
        write("zoom.json", json(kTracks, R"(, "zoom_window_size": "x2", "zoom_magnification_size": "x8", )"
                                         R"("snap_to_markers": "corners", "zoom_window_behaviour": "never")"));
    const std::string first = (dir_ / "first.json").string(), second = (dir_ / "second.json").string();
    const AmbrelRun a = ambrel("save '" + script + "' -o '" + first + "'");
    ASSERT_EQ(a.exitCode, 0) << a.err;
    // The second run loads the spellings the first one wrote, so it also shows that "3", "2" and
    // "4" are read back as the same items that "x8", "corners" and "never" chose.
    const AmbrelRun b = ambrel("save '" + first + "' -o '" + second + "'");
    ASSERT_EQ(b.exitCode, 0) << b.err;
    const std::string saved = TessimTest::readText(first);
    EXPECT_EQ(saved, TessimTest::readText(second));
    // The second "3" item is position 4: written by its label, never as a number naming "x4".
    for (const char* text : {"\"zoom_window_size\": \"x2\"", "\"zoom_magnification_size\": \"3\"",
                             "\"snap_to_markers\": \"2\"", "\"zoom_window_behaviour\": \"4\""})
        EXPECT_NE(saved.find(text), std::string::npos) << text << "\n" << saved;
    EXPECT_EQ(saved.find("\"zoom_window\""), std::string::npos);
}

TEST_F(TrackerAmbrel, RendersItsInputAsItIsOrTurned)
{
    for (const char* extra : {"", R"(, "transform": "stabilize", "pan_tilt_roll": "{30 10 5}")"}) {
        const std::string script = write("render.json", json(kTracks, extra));
        const std::string out = (dir_ / "out.exr").string();
        // Both passes use the same output path, so a file left by the first would make the check
        // below pass even if the second wrote nothing.
        fs::remove(out);
        const AmbrelRun r = ambrel("render '" + script + "' -n T -F 3 -o '" + out + "' -q");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(fs::exists(out)) << extra;
    }
}

// An RGBA and an RGBAZ file (depth twice the red) through `ambrel render`, as
// they are and turned: depth comes through beside the colour, which stays as
// from RGBA alone.
TEST_F(TrackerAmbrel, RendersEveryChannelOfAFiveChannelFile)
{
    // Writes a float file with the first 4 or 5 of the channels, sends it through Read, tracker
    // and Write in one script, and returns the image read back. extra follows the filter knob and
    // needs a leading comma.
    const auto render = [&](int channels, const std::string& extra) {
        Ambrel::ImageFile file;
        Ambrel::ImageView view;
        view.width = 64;
        view.height = 32;
        view.channels = {"R", "G", "B", "A", "Z"};
        view.channels.resize(channels);
        // Red repeats the steps 0 to 1, green and blue are 2 and 3 times it, alpha is 1 and depth
        // twice red. At (1, 1) the step is 10 / 10, so the pixel is 1, 2, 3, 1, 2.
        for (int y = 0; y < view.height; ++y)
            for (int x = 0; x < view.width; ++x)
                for (int c = 0; c < channels; ++c)
                    view.pixels.push_back(c == 3 ? 1.f : float((x * 7 + y * 3) % 11) / 10.f * (c == 4 ? 2.f : c + 1.f));
        file.views.push_back(std::move(view));
        // Channel count and turn go into the names, so the four renders keep separate files in one
        // directory.
        const std::string tag = std::to_string(channels) + (extra.empty() ? "none" : "turned");
        const std::string in = (dir_ / (tag + "-in.exr")).string(), out = (dir_ / (tag + "-out.exr")).string();
        Ambrel::writeImageFile(in, file, Ambrel::SampleType::Float);
        const std::string script =
            write(tag + ".json", R"({"nodes": [
 {"class": "Read", "name": "In", "knobs": {"file": ")" +
                                     in + R"("}},
 {"class": "S_Tracker1_0", "name": "T", "inputs": ["In"], "knobs": {"filter": "Bilinear")" +
                                     extra + R"(}},
 {"class": "Write", "name": "Out", "inputs": ["T"], "knobs": {"file": ")" +
                                     out + R"(", "channels": "all", "datatype": "32 bit float"}}]})");
        const AmbrelRun r = ambrel("render '" + script + "' -q");
        // EXPECT and not ASSERT, since an ASSERT cannot return from a lambda that gives back a
        // value. After a failed render the read that follows has no file to open.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return Ambrel::readImageFile(out).views.at(0);
    };
    for (const std::string extra : {"", R"(, "transform": "stabilize", "pan_tilt_roll": "{30 10 5}")"}) {
        SCOPED_TRACE(extra);
        const Ambrel::ImageView rgba = render(4, extra), wide = render(5, extra);
        ASSERT_EQ(rgba.channels.size(), 4u);
        ASSERT_EQ(wide.channels.size(), 5u);
        ASSERT_EQ(wide.width, rgba.width);
        ASSERT_EQ(wide.height, rgba.height);
        // Channels are looked up by name because the order in the written file need not be the
        // order they were given in.
        const int red = wide.channelIndex("R"), depth = wide.channelIndex("Z");
        ASSERT_GE(red, 0);
        ASSERT_GE(depth, 0);
        int mismatches = 0;
        double depthSum = 0;
        // Pixels are interleaved, so x is multiplied by 5 in the wide image and by 4 in the other.
        // Mismatches are counted rather than reported one by one, which would print up to
        // thousands of lines.
        for (int y = 0; y < wide.height; ++y)
            for (int x = 0; x < wide.width; ++x) {
                // Colour must be equal to the bit, because a fifth channel may not change how the
                // other four are resampled.
                for (const std::string& name : rgba.channels)
                    mismatches +=
                        wide.row(y)[x * 5 + wide.channelIndex(name)] != rgba.row(y)[x * 4 + rgba.channelIndex(name)];
                // Resampling is linear, so depth stays twice red when turned too; the tolerance
                // allows for rounding in the two separate sums.
                mismatches += std::fabs(wide.row(y)[x * 5 + depth] - 2.f * wide.row(y)[x * 5 + red]) > 1e-5f;
                depthSum += wide.row(y)[x * 5 + depth];
            }
        EXPECT_EQ(mismatches, 0);
        // An all-zero depth would also be twice an all-zero red. Untouched, the 2048 pixels
        // average a depth of about 1, so a sum above 100 shows that real values came through.
        EXPECT_GT(depthSum, 100.);
    }
}

TEST_F(TrackerAmbrel, BadTracksTextFailsNamingNodeAndKnob)
{
    struct Case {
        std::string tracks, names;
    };
    // The first row has 6 cells where 34 are needed. The second has all 34 but a word where the x
    // position belongs, so the message has to name that column.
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
        // Saving must fail as well: a script written after the table was refused would hold the
        // node without the user's tracks.
        EXPECT_EQ(ambrel("save '" + script + "' -o '" + saved + "'").exitCode, 1);
        EXPECT_FALSE(fs::exists(saved));
    }
}

TEST_F(TrackerAmbrel, PythonReadsAndEditsTableCells)
{
    // The table text goes inside a double-quoted Python string, so its quotes are escaped here
    // just as for JSON.
    std::string escaped;
    for (char c : std::string(kTracks))
        escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
    // Goes through the table's Python calls with columns given both by name and by number. Column
    // 12 is the error cell, which cannot be edited, and a refused call must leave earlier values
    // alone, which the 'kept' line shows. The view at the end gets the same plate, and its pixels
    // must all be finite.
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
                                                 "for call in (lambda: tracks.cellValue(0, 2, 'x'), lambda: "
                                                 "tracks.setCellValue(1, 2, 7, 'x')):\n"
                                                 "    try:\n"
                                                 "        call()\n"
                                                 "    except TypeError as e:\n"
                                                 "        print('frame refused:', e)\n"
                                                 "print('kept', tracks.cellValue(1, 2))\n"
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
    // The expected lines follow from the table: "12.0" is the key at frame 5 of the first track's
    // x curve, and 42 is the value set on the second track, still there after the refused edits.
    for (const char* text : {"rows 3", "name track 2", "x at 5 12.0", "enable False", "moved 42.0",
                             "refused: knob tracks: column error cannot be edited",
                             "refused: knob tracks: column fov takes a number, not 'wide'", "selected [2]",
                             "finite True", "frame refused: knob tracks: frame takes a number, not 'x'", "kept 42.0"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// Every refusal of a table call names the knob, with the Python error its
// argument calls for; nothing refused reaches the table.
TEST_F(TrackerAmbrel, PythonTableCallsRefuseBadRowsColumnsFramesAndValuesByTheKnob)
{
    // call is Python source placed after "tracks.", error is the name of the exception type, and
    // text is the start of its message. A wrong type gives TypeError; a right type with a bad
    // value gives ValueError.
    struct Case {
        const char* call;
        const char* error;
        const char* text;
    };
    // The large numbers test conversion as well as range: 2147483648 is one past a 32-bit int, and
    // 2**70 does not fit 64 bits, yet the message must quote each as it was typed. True is refused
    // as a column although Python counts it as an int.
    const std::vector<Case> cases = {
        {"setCellValue(0, 'track_x', 77, float('inf'))", "ValueError",
         "knob tracks: frame inf is outside the frames from -1000000000 to 1000000000"},
        {"setCellValue(0, 'track_x', 77, float('nan'))", "ValueError", "knob tracks: frame nan is outside"},
        {"setCellValue(0, 'track_x', 77, 2**40)", "ValueError", "knob tracks: frame 1099511627776 is outside"},
        {"setCellValue(0, 'track_x', 77, -1e9 - 1)", "ValueError", "knob tracks: frame -1000000001.0 is outside"},
        {"cellValue(0, 'track_x', 1e300)", "ValueError", "knob tracks: frame 1e+300 is outside"},
        {"setCellValue(0, 'track_x', float('inf'))", "ValueError", "knob tracks: column track_x takes a number"},
        {"setCellValue(0, 'track_x', float('nan'))", "ValueError", "knob tracks: column track_x takes a number"},
        {"setCellValue(0, 2147483648, 1)", "ValueError", "knob tracks has no column 2147483648"},
        {"setCellValue(0, 34, 1)", "ValueError", "knob tracks has no column 34"},
        {"setCellValue(0, 1.5, 1)", "TypeError", "knob tracks: column takes a name or an int, not 1.5"},
        {"setCellValue(0, None, 1)", "TypeError", "knob tracks: column takes a name or an int, not None"},
        {"setCellValue(0, float('inf'), 1)", "TypeError", "knob tracks: column takes a name or an int, not inf"},
        {"cellValue(0, True)", "TypeError", "knob tracks: column takes a name or an int, not True"},
        {"setCellValue(0, 'track_x\\0', 3)", "ValueError", "knob tracks, column name: the text holds a NUL"},
        {"cellValue(0, 'nowhere')", "ValueError", "knob tracks has no column nowhere"},
        {"setCellValue(3, 2, 1)", "ValueError", "knob tracks has no row 3"},
        {"cellValue(-1, 2)", "ValueError", "knob tracks has no row -1"},
        {"cellValue(2**70, 2)", "ValueError", "knob tracks has no row 1180591620717411303424"},
        {"setCellValue('0', 2, 1)", "TypeError", "knob tracks: row takes an int, not '0'"},
        {"selectRows([7])", "ValueError", "knob tracks has no row 7"},
        {"selectRows([0.5])", "TypeError", "knob tracks: row takes an int, not 0.5"},
        {"selectRows(0)", "TypeError", "knob tracks: selectRows takes a list of rows, not 0"},
        {"selectRows(None)", "TypeError", "knob tracks: selectRows takes a list of rows, not None"},
    };
    std::string py = "import ambrel\n"
                     "plate = ambrel.createNode('Constant', 'Plate')\n"
                     "t = ambrel.createNode('S_Tracker1_0', 'T')\n"
                     "t.setInput(0, plate)\n"
                     "tracks = t['tracks']\n"
                     "tracks.fromScript('{{true \"track 1\" 30 16 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 "
                     "-4 4 4 0 0 0 0 0 0 0 0 0 0 0}}')\n"
                     "before = tracks.toScript()\n"
                     "for i, call in enumerate([\n";
    // Each call is wrapped in a lambda, so it runs inside the loop's try and not while the list is
    // built; otherwise the first refusal would end the script.
    for (const Case& c : cases)
        py += std::string("        lambda: tracks.") + c.call + ",\n";
    py += "]):\n"
          "    try:\n"
          "        call()\n"
          "        print(i, 'taken')\n"
          "    except Exception as e:\n"
          "        print(i, type(e).__name__, e)\n"
          "print('unchanged', tracks.toScript() == before)\n";
    const AmbrelRun r = ambrel("python -q '" + write("table.py", py) + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    // The printed index ties an output line to its case. A call that was accepted prints 'taken'
    // instead and so fails the search.
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string line = std::to_string(i) + " " + cases[i].error + " " + cases[i].text;
        EXPECT_NE(r.out.find(line), std::string::npos) << cases[i].call << "\n" << r.out;
    }
    // The table's text is compared after all the calls, so one refused call that had changed a
    // cell on its way to the error would be seen here.
    EXPECT_NE(r.out.find("unchanged True"), std::string::npos) << r.out;
}

// The view's distance is 0 (from the box) or positive; a negative one would
// look away from the viewing direction.
TEST_F(TrackerAmbrel, NegativeFieldOfViewFailsTheViewByTheKnob)
{
    for (const char* fov : {"-1", "-1e30", "0", "0.8"}) {
        SCOPED_TRACE(fov);
        const std::string out = (dir_ / "view.exr").string();
        // The same path serves all four values, so the file is removed before each run to make its
        // presence or absence belong to that run.
        fs::remove(out);
        const std::string script = write("view.json", std::string(R"({"first_frame": 1, "last_frame": 1, "nodes": [
 {"class": "Constant", "name": "Plate", "knobs": {"format": "64 32 1", "color": "{0.2 0.4 0.6}"}},
 {"class": "SphericalToPerspective", "name": "View", "inputs": ["Plate"],
  "knobs": {"viewingDirection": "{32 16}", "viewingExtent": "{24 8 40 24}", "fieldOfView": ")") +
                                                          fov + R"("}},
 {"class": "Write", "name": "W", "inputs": ["View"], "knobs": {"file": ")" +
                                                          out + R"("}}]})");
        const AmbrelRun r = ambrel("render '" + script + "' -q");
        // A leading minus marks the two values that must fail. Index 2 then tells "-1e30" from
        // "-1", where it is the closing NUL; the message prints the former as -1e+30.
        if (fov[0] == '-') {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find(std::string("View: fieldOfView is ") + (fov[2] == 'e' ? "-1e+30" : "-1") + ":"),
                      std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(out));
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(fs::exists(out));
        }
    }
}

// A long table loads and saves whole, in memory that follows its rows.
TEST_F(TrackerAmbrel, ALongTracksTableLoadsAndSavesWhole)
{
    // Enough rows that any cost growing faster than the row count would break through the memory
    // bound below: at about 12 KB a row the table needs some 240 MB of the 1 GiB allowed.
    constexpr int kRows = 20000;
    std::string rows;
    for (int r = 0; r < kRows; ++r)
        rows += (r ? " {true \"track " : "{true \"track ") + std::to_string(r + 1) + "\" " +
                std::to_string(10 + r % 40) +
                " 16 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 -4 4 4 0 0 0 0 0 0 0 0 0 0 0}";
    const std::string script = write("long.json", json("{" + rows + "}"));
    const std::string saved = (dir_ / "saved.json").string();
    const AmbrelRun r = ambrel("save '" + script + "' -o '" + saved + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // About 12 KB a row today.
    EXPECT_LT(r.peakKilobytes, TessimTest::memoryBound(1024 * 1024));
    const std::string text = TessimTest::readText(saved);
    size_t count = 0;
    // In the saved JSON the quotes inside the table are escaped, so the pattern looks for a
    // backslash before the quote. Each match is one row, and the search goes on one character
    // later.
    for (size_t at = text.find("{true \\\"track "); at != std::string::npos; at = text.find("{true \\\"track ", at + 1))
        ++count;
    EXPECT_EQ(count, size_t(kRows));
    // The last row has index 19999, and 19999 % 40 is 39, so its x is 10 + 39 = 49. Finding it
    // shows that the end of the table was not cut off.
    EXPECT_NE(text.find("{true \\\"track 20000\\\" 49 16 "), std::string::npos);
}

// A menu set by number from Python takes only an item's index: warp 9 would
// reach the tracking as a warp without a matcher and key a made-up position.
TEST_F(TrackerAmbrel, MenusSetFromPythonTakeOnlyTheirItems)
{
    const std::string py = write("menus.py", R"(import ambrel
t = ambrel.createNode('S_Tracker1_0', 'T')
for knob, value in (('warp', 4), ('warp', 9), ('warp', -1), ('pretrack_filter', 3), ('grab_behaviour', 5)):
    try:
        t[knob].setValue(value)
        print(knob, value, 'taken')
    except ValueError as e:
        print(knob, value, 'refused:', e)
print('warp', t['warp'].value())
)");
    // Refusals are caught in the script, so the exit code is 0 although three of the five values
    // are turned down.
    const AmbrelRun r = ambrel("python -q '" + py + "'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* text :
         {"warp 4 taken", "warp 9 refused: knob warp refused the value 9.000000: menu item out of range",
          "warp -1 refused:", "pretrack_filter 3 refused:", "grab_behaviour 5 taken", "warp a"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

TEST_F(TrackerAmbrel, RangeButtonsFillHelperOnlyWhenThePanelIsAccepted)
{
    // Any extra argument makes the script add a track first, so one file serves both the run with
    // a track and the runs without. A failed button is caught and printed, so all three runs exit
    // with 0, and helper is printed whatever happened.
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
    // Without --yes the range panel is declined. That is no error: nothing is tracked, nothing is
    // printed as failed, and helper keeps its zeros.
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
    // The press came at frame 4 and goes backward, so the first three values are from 4, to 1,
    // step -1, the same as the panel's text shows.
    EXPECT_NE(yes.out.find("helper [4.0, 1.0, -1.0, 1.0]"), std::string::npos) << yes.out;
    // The panel shows its fields with their labels.
    for (const AmbrelRun* run : {&no, &yes})
        EXPECT_NE(run->err.find("T question: Enter backward tracking range (from: 4, to: 1, step: -1)"),
                  std::string::npos)
            << run->err;
}

// A flat RGB plate written once, read back as a clip of `last` frames.
class TrackerPress : public TrackerAmbrel {
protected:
    // Returns the path of a script in which a Read holds one flat plate over frames 1 to last and
    // feeds tracker T. trackerKnobs is pasted between the knob braces, so it must be valid JSON
    // without a leading comma. The script is always clip.json, so a second call replaces the
    // first.
    std::string clipScript(long long last, const std::string& trackerKnobs, const std::string& format = "64 32 1")
    {
        // The format goes into the file name with its blanks turned into dashes, as in
        // plate-64-32-1.exr, so plates of different sizes can lie side by side in one test.
        std::string tag = format;
        std::replace(tag.begin(), tag.end(), ' ', '-');
        const std::string plate = (dir_ / ("plate-" + tag + ".exr")).string();
        // Rendering the plate costs a subprocess, so it is done once for each format in a test's
        // directory.
        if (!fs::exists(plate)) {
            // Written with rgb only, so the clip has no alpha; the press that asks for alpha
            // relies on this to fail.
            const std::string w = write("plate.json", R"({"first_frame": 1, "last_frame": 1, "nodes": [
 {"class": "Constant", "name": "C", "knobs": {"format": ")" +
                                                          format +
                                                          R"(", "color": "{0.2 0.4 0.6}"}},
 {"class": "Write", "name": "W", "inputs": ["C"], "knobs": {"file": ")" +
                                                          plate + R"(", "channels": "rgb"}}]})");
            // EXPECT, because ASSERT cannot be used in a function that returns a string.
            EXPECT_EQ(ambrel("render '" + w + "' -q").exitCode, 0);
        }
        // The script names at most frame 1e9; the clip may run on beyond it.
        return write("clip.json", R"({"first_frame": 1, "last_frame": )" +
                                      std::to_string(std::min(last, 1000000000LL)) +
                                      R"(, "nodes": [
 {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                      plate + R"(", "hold": true, "first": 1, "last": )" + std::to_string(last) +
                                      R"(}},
 {"class": "S_Tracker1_0", "name": "T", "inputs": ["R"], "knobs": {)" +
                                      trackerKnobs + "}}]}");
    }
};

// Complete knob text for clipScript. The raw string keeps the backslashes, so the quotes around
// the name are already escaped for JSON. x has keys 30 at frame 1 and 31 at frame 2; tracking
// forward from frame 1 replaces the second.
const char* const kOneKeyedTrack =
    R"("tracks": "{{true \"track 1\" {curve 1 30 2 31} 16 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 -4 4 4 )"
    R"(0 0 0 0 0 0 0 0 0 0 0}}")";

TEST_F(TrackerPress, FailedPressesSayWhyAndChangeNothing)
{
    std::string hugeSearch = kOneKeyedTrack;
    // The nine characters are the four search margins, exchanged for a million pixels on each
    // side: within the limit for a coordinate, but an area far beyond any memory.
    hugeSearch.replace(hugeSearch.find("-4 -4 4 4"), 9, "-1e6 -1e6 1e6 1e6");
    struct Case {
        const char* what;
        int last;
        std::string knobs;
        const char* button;
        const char* reason;
    };
    // The empty knobs give a tracker with no row to select, and the one-frame clip has nowhere to
    // go from its first frame. The other two cases fail later, when pixels are asked for.
    const std::vector<Case> cases = {
        {"no track to select", 5, "", "track_next", "No tracks selected."},
        {"a one-frame clip", 1, kOneKeyedTrack, "track_to_end", "No frame range on input clip"},
        {"alpha of an RGB clip", 5, std::string(R"("channels": "alpha", )") + kOneKeyedTrack, "track_next",
         "ImageBuffer error: requested image has depth of 0."},
        {"search margins no memory holds", 5, hugeSearch, "track_next",
         "Out of memory: a selected track's pattern or search box is too large."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = clipScript(c.last, c.knobs);
        const std::string before = TessimTest::readText(script);
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("press '" + script + "' T." + c.button + " -o '" + out + "' -q");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("T.") + c.button + ": the button failed: " + c.reason), std::string::npos)
            << r.err;
        // A failed press must leave no trace: no output file is written and the script it loaded
        // keeps its bytes.
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(TessimTest::readText(script), before);
    }
    // The failed run left the track as it was: its keys, and not busy, so a
    // press with the channels it can read tracks it.
    const std::string script = clipScript(5, kOneKeyedTrack);
    // This path was removed before each failed press and not created by any, so what is read below
    // comes from this press alone.
    const std::string out = (dir_ / "out.json").string();
    const AmbrelRun r = ambrel("press '" + script + "' T.track_next -o '" + out + "' -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(TessimTest::readText(out).find("{curve 1 30 2 "), std::string::npos);
}

// A frame whose file is missing from the sequence (or lies before the first)
// fails the press with the reader's own error, naming the file, not as a
// channel the clip lacks.
TEST_F(TrackerPress, AMissingFrameFileFailsThePressNamingTheFile)
{
    // Called only to have the plate rendered; the script it returns is not used. The next lines
    // depend on the name the plate gets there.
    clipScript(5, kOneKeyedTrack);
    const fs::path plate = dir_ / "plate-64-32-1.exr";
    ASSERT_TRUE(fs::exists(plate));
    // Only frames 1 and 3 exist, so a step forward from frame 1 needs the absent frame 2, and a
    // step back needs frame 0, before the first file.
    fs::copy_file(plate, dir_ / "seq.0001.exr");
    fs::copy_file(plate, dir_ / "seq.0003.exr");
    const std::string script = write("seq.json", R"({"first_frame": 1, "last_frame": 3, "nodes": [
 {"class": "Read", "name": "R", "knobs": {"file": ")" +
                                                     (dir_ / "seq.%04d.exr").string() +
                                                     R"(", "first": 1, "last": 3}},
 {"class": "S_Tracker1_0", "name": "T", "inputs": ["R"], "knobs": {)" +
                                                     kOneKeyedTrack + "}}]}");
    const std::string before = TessimTest::readText(script);
    struct Case {
        const char* button;
        const char* frame;
        const char* file;
    };
    for (const Case& c : {Case{"track_next", "1", "seq.0002.exr"}, Case{"track_to_end", "1", "seq.0002.exr"},
                          Case{"track_prev", "1", "seq.0000.exr"}}) {
        SCOPED_TRACE(c.button);
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("press '" + script + "' T." + c.button + " -F " + c.frame + " -o '" + out + "' -q");
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(std::string("T.") + c.button + ": the button failed: "), std::string::npos) << r.err;
        // The error has to carry the operator's name and the full path of the wanted file, so a
        // user can see which frame to restore.
        EXPECT_NE(r.err.find("Operator R reported: " + (dir_ / c.file).string() + ": cannot open image"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("depth of 0"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(TessimTest::readText(script), before);
    }
}

// The tracks knob of one track: the cells of kOneKeyedTrack (unkeyed) with
// `cells` in their columns' places.
std::string oneTrack(const std::map<int, std::string>& cells)
{
    // The first 23 cells in column order. Those the tests change most are x and y at 2 and 3, the
    // offset at 4 and 5, the pattern box at 15 to 18 and the search margins at 19 to 22.
    std::vector<std::string> row = {"true",  R"(\"track 1\")",
                                    "30",    "16",
                                    "0",     "0",
                                    "0",     "0",
                                    "1",     "false",
                                    "false", "false",
                                    "0",     "1",
                                    "0",     "-5",
                                    "-5",    "5",
                                    "5",     "-4",
                                    "-4",    "4",
                                    "4"};
    // Fills the row with zeros up to the 34 columns a table row must have; these are the cells the
    // key frames use.
    row.resize(34, "0");
    // The column is used as an index without a check, so a key in cells has to lie between 0 and
    // 33.
    for (const auto& [column, text] : cells)
        row[size_t(column)] = text;
    std::string joined;
    for (const std::string& cell : row)
        joined += (joined.empty() ? "" : " ") + cell;
    return R"("tracks": "{{)" + joined + R"(}}")";
}

// Slack for a loaded machine and the sanitizer's slower runs.
const auto kQuickRun = std::chrono::seconds(TessimTest::kAddressSanitizer ? 30 : 10);

// A track typed far off the image, or with boxes no image holds, fails the
// press by its row and column before a pixel is read: nothing is keyed or saved.
TEST_F(TrackerPress, TracksThatCannotBePlacedFailThePressByRowAndColumn)
{
    struct Case {
        const char* what;
        std::map<int, std::string> cells;
        const char* format;
        const char* button;
        const char* column;
        const char* why;
    };
    // A box from -10 to 10 in both directions, 20 pixels wide and high.
    const std::map<int, std::string> twentyPixels = {{15, "-10"}, {16, "-10"}, {17, "10"}, {18, "10"}};
    // Takes the map by value and returns the changed copy, so the shared box above stays as it is
    // and calls can be nested to set two cells.
    const auto with = [](std::map<int, std::string> cells, int column, const char* text) {
        cells[column] = text;
        return cells;
    };
    // The offset point is the track plus its offset. With x at 30, -100 gives -70 and 98.5 gives
    // 128.5, both just outside the range of one 64-pixel width to either side. Up and down nothing
    // wraps, so y 16 - 20 = -4 is already off the image. The search box of 1.2e9 has two margins
    // that pass alone, and only their sum is too wide.
    const std::vector<Case> cases = {
        {"search box three billion pixels out",
         {{19, "-3e9"}},
         "64 32 1",
         "track_to_end",
         "search_x",
         "-3e+09 is beyond a billion pixels"},
        {"ten billion", {{19, "-1e10"}}, "64 32 1", "track_to_end", "search_x", "-1e+10 is beyond a billion pixels"},
        {"1e30 back", {{19, "-1e30"}}, "64 32 1", "track_prev", "search_x", "-1e+30 is beyond a billion pixels"},
        {"x 1e30", {{2, "1e30"}}, "64 32 1", "track_to_end", "track_x", "1e+30 is beyond a billion pixels"},
        {"y 1e30", {{3, "1e30"}}, "64 32 1", "track_next", "track_y", "1e+30 is beyond a billion pixels"},
        {"offset 1e30", {{4, "1e30"}}, "64 32 1", "track_to_end", "offset_x", "1e+30 is beyond a billion pixels"},
        {"pattern box -1e30",
         {{15, "-1e30"}},
         "64 32 1",
         "grab_pattern",
         "pattern_x",
         "-1e+30 is beyond a billion pixels"},
        {"a track above the image",
         {{3, "1e6"}},
         "64 32 1",
         "track_to_end",
         "track_y",
         "the track at y 1e+06 is off the image (0 to 32)"},
        {"an offset point more than a turn left",
         {{4, "-100"}},
         "64 32 1",
         "track_next",
         "offset_x",
         "the offset point at x -70 is more than a turn off the image (-64 to 128)"},
        {"an offset point more than a turn right",
         {{4, "98.5"}},
         "64 32 1",
         "set_key_frame",
         "offset_x",
         "the offset point at x 128.5 is more than a turn off the image (-64 to 128)"},
        {"an offset point below it",
         {{5, "-20"}},
         "64 32 1",
         "set_key_frame",
         "offset_y",
         "the offset point at y -4 is off the image (0 to 32)"},
        {"20 px pattern on 1 x 1", with(with(twentyPixels, 2, "0.5"), 3, "0.5"), "1 1 1", "track_to_end", "pattern_r",
         "the pattern box is 20 pixels wide, wider than the image (1)"},
        {"20 px pattern on 2 x 1", with(with(twentyPixels, 2, "1"), 3, "0.5"), "2 1 1", "track_to_end", "pattern_r",
         "the pattern box is 20 pixels wide, wider than the image (2)"},
        {"a pattern box 0 pixels wide",
         {{15, "0"}, {17, "0"}},
         "64 32 1",
         "track_to_end",
         "pattern_r",
         "the pattern box is 0 pixels wide: it holds no pixel to match (at least 1)"},
        {"a pattern box turned inside out",
         {{16, "3"}, {18, "-3"}},
         "64 32 1",
         "track_next",
         "pattern_t",
         "the pattern box is -6 pixels high: it holds no pixel to match (at least 1)"},
        {"a search margin into the pattern",
         {{21, "-3"}},
         "64 32 1",
         "track_to_end",
         "search_r",
         "-3 puts the search box's edge inside the pattern"},
        {"a search box 1.2 billion wide",
         {{19, "-6e8"}, {21, "6e8"}},
         "64 32 1",
         "track_to_end",
         "search_r",
         "the search box is 1.2e+09 pixels wide, beyond a billion pixels"},
        {"a key frame at 1e30",
         {{24, "{curve 1 21 1e30 21}"}},
         "64 32 1",
         "key_track_all",
         "key_search_x",
         "a key frame at 1e+30 is beyond the frames a key holds (-1.67772e+07 to 1.67772e+07)"},
        {"a key box 1e30 out",
         {{24, "{curve 1 21 4 21}"}, {28, "{curve 1 1e30 4 1e30}"}},
         "64 32 1",
         "key_track_all",
         "key_track_x at frame 1",
         "1e+30 is beyond a billion pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = clipScript(5, oneTrack(c.cells), c.format);
        const std::string before = TessimTest::readText(script);
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const auto start = std::chrono::steady_clock::now();
        const AmbrelRun r = ambrel("press '" + script + "' T." + c.button + " -o '" + out + "' -q");
        // Both limits show that the refusal comes first: a run that set out to allocate such a box
        // or read pixels for it would exceed the time or the memory.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickRun);
        EXPECT_LT(r.peakKilobytes, TessimTest::memoryBound(1024 * 1024));
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The message must name the track, its row and the column to correct. For a keyed cell,
        // the column text also holds the frame, as in "key_track_x at frame 1".
        EXPECT_NE(r.err.find(std::string("T.") + c.button + ": the button failed: track \"track 1\" (row 0), column " +
                             c.column + ": "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(TessimTest::readText(script), before);
    }
    // A pattern the size of a 1 x 1 image is tracked (its flat one-pixel
    // system once hung the solver, then read gradients never written): a
    // flat plate shows no motion, so every frame keys the track where it
    // was, the same on every run, and the solver has nothing to complain of.
    const std::string script = clipScript(
        5, oneTrack({{2, "0.5"}, {3, "0.5"}, {15, "-0.5"}, {16, "-0.5"}, {17, "0.5"}, {18, "0.5"}}), "1 1 1");
    const std::string out = (dir_ / "out.json").string();
    // The press writes to another file, so each of the three runs starts from the same script and
    // must give the same keys.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        fs::remove(out);
        // Run without -q, so that a complaint from the solver would be seen in the captured text.
        const AmbrelRun r = ambrel("press '" + script + "' T.track_to_end -o '" + out + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        const std::string saved = TessimTest::readText(out);
        // The pattern reaches from 0.5 - 0.5 to 0.5 + 0.5, the whole image. Both curves must hold
        // 0.5 at each of the five frames, exactly as typed.
        EXPECT_NE(
            saved.find(R"(\"track 1\" {curve 1 0.5 2 0.5 3 0.5 4 0.5 5 0.5} {curve 1 0.5 2 0.5 3 0.5 4 0.5 5 0.5})"),
            std::string::npos)
            << saved.substr(0, 400);
    }
}

// A track by the wrap seam whose offset points across it (its offset point
// beyond the image's edge, within a turn) is pressed as any other, from
// every button, and keys its point in [0, width).
TEST_F(TrackerPress, AnOffsetPointAcrossTheSeamIsPressed)
{
    struct Case {
        const char* what;
        const char* x;
        const char* offset;
        const char* button;
        int keys; // track_x keys saved
    };
    // Adding x and offset gives points from just outside the edge (2 - 2.01 = -0.01) to nearly a
    // turn away (3 - 60 = -57, 61 + 60 = 121), all within -64 to 128. The key counts are 5 for the
    // whole clip, 2 for one step with its starting frame, and 1 for a key set in place.
    const std::vector<Case> cases = {
        {"just left of the seam", "2", "-2.01", "track_to_end", 5},
        {"left, one frame", "2", "-2.01", "track_next", 2},
        {"left, keyed", "1", "-6", "set_key_frame", 1},
        {"right of the seam", "62", "5", "track_to_end", 5},
        {"right, back a frame", "63.5", "3", "track_prev", 2},
        {"almost a turn left", "3", "-60", "track_to_end", 5},
        {"almost a turn right", "61", "60", "track_next", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = clipScript(5, oneTrack({{2, c.x}, {4, c.offset}}));
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("press '" + script + "' T." + c.button + " -o '" + out + "' -q");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("off the image"), std::string::npos) << r.err;
        // The saved track_x curve, "{curve f x f x ...}", after the name.
        const std::string saved = TessimTest::readText(out);
        const std::string name = R"(\"track 1\" {curve )";
        const std::size_t at = saved.find(name);
        ASSERT_NE(at, std::string::npos) << saved.substr(0, 400);
        // Cuts out the text between "{curve " and its closing brace, leaving plain pairs of frame
        // and value for the stream to read.
        std::istringstream curve(saved.substr(at + name.size(), saved.find('}', at) - at - name.size()));
        int keys = 0;
        // Counts only complete pairs. The upper bound is open, since x 64 is the same place as x 0
        // across the seam.
        for (double frame = 0, x = 0; curve >> frame >> x; ++keys)
            EXPECT_TRUE(x >= 0 && x < 64) << "frame " << frame << " x " << x;
        EXPECT_EQ(keys, c.keys) << saved.substr(at, 200);
    }
}

// Two billion frames of keys fit no memory: the run is refused at once.
TEST_F(TrackerPress, ARunWhoseKeysNoMemoryHoldsIsRefusedBeforeItStarts)
{
    // The Read runs to frame 2000000000 while the script's own last_frame is held at 1000000000,
    // so the press must take its length from the clip: 1999999999 frames after the first.
    const std::string script = clipScript(2000000000LL, kOneKeyedTrack);
    const std::string before = TessimTest::readText(script);
    const std::string out = (dir_ / "out.json").string();
    const auto start = std::chrono::steady_clock::now();
    const AmbrelRun r = ambrel("press '" + script + "' T.track_to_end -o '" + out + "' -q");
    // Quick and small, because the size is worked out from frames and tracks before the first
    // frame is tracked, not found out by running out of memory.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kQuickRun);
    EXPECT_LT(r.peakKilobytes, TessimTest::memoryBound(1024 * 1024));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("T.track_to_end: the button failed: Tracking 1999999999 frames of 1 track would key about "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("GB of table cells, more than the memory limit of"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(TessimTest::readText(script), before);
}

// `ambrel press` tracks the selection the script saved; without one it opens
// the panel on row 0, and a saved empty selection is no selection.
TEST_F(TrackerPress, PressTracksTheSavedSelection)
{
    std::string rows;
    // The rows differ in x (30, 34, 38, 42), so a curve that starts with one of these values at
    // frame 1 tells which row was tracked.
    for (int i = 0; i < 4; ++i)
        rows += R"({true \"track )" + std::to_string(i + 1) + R"(\" )" + std::to_string(30 + 4 * i) +
                R"( 16 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 -4 4 4 0 0 0 0 0 0 0 0 0 0 0} )";
    const std::string tracks = R"("tracks": "{)" + rows + R"(}")";
    struct Case {
        const char* what;
        // Null and empty differ: without the knob the press takes row 0, while a knob saved as ""
        // means nothing is selected and the press fails.
        const char* saved; // null: no selected_tracks in the script
        std::vector<int> tracked;
        const char* savedAfter;
        const char* note; // null: no note about the selection
    };
    // Entries that name no row are dropped with a note and the rest is used: "x,-1,3" tracks row
    // 3. If nothing is left, as with "9", the press fails as for an empty selection and does not
    // fall back to row 0.
    const std::vector<Case> cases = {
        {"all four", "0,1,2,3", {0, 1, 2, 3}, "0,1,2,3", nullptr},
        {"the third", "2", {2}, "2", nullptr},
        {"none saved", nullptr, {0}, "0", nullptr},
        {"rows beyond the table left out",
         "1,7",
         {1},
         "1",
         "T: selected_tracks \"1,7\": left out \"7\": no such row among the 4 tracks (rows 0 to 3)\n"},
        {"an empty selection", "", {}, nullptr, nullptr},
        {"only a row beyond the table",
         "9",
         {},
         nullptr,
         "T: selected_tracks \"9\": left out \"9\": no such row among the 4 tracks (rows 0 to 3)\n"},
        {"text and a negative row",
         "x,-1,3",
         {3},
         "3",
         "T: selected_tracks \"x,-1,3\": left out \"x\", \"-1\": no such row among the 4 tracks (rows 0 to 3)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string knobs =
            tracks + (c.saved ? std::string(R"(, "selected_tracks": ")") + c.saved + "\"" : std::string());
        const std::string script = clipScript(5, knobs);
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("press '" + script + "' T.track_to_end -o '" + out + "'");
        // The knob's name may turn up in the error text exactly when a note is expected, so a note
        // about a valid selection fails as well.
        EXPECT_EQ(r.err.find("selected_tracks") != std::string::npos, c.note != nullptr) << r.err;
        if (c.note) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
        if (c.tracked.empty()) {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("T.track_to_end: the button failed: No tracks selected."), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(out));
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string saved = TessimTest::readText(out);
        for (int i = 0; i < 4; ++i) {
            const bool tracked = std::find(c.tracked.begin(), c.tracked.end(), i) != c.tracked.end();
            // A tracked row has keys at frames 1 and 2, while an untouched one still has a plain
            // number in this cell.
            const std::string keyed = "{curve 1 " + std::to_string(30 + 4 * i) + " 2 ";
            EXPECT_EQ(saved.find(keyed) != std::string::npos, tracked) << "row " << i;
        }
        // The selection is saved as it was used, so "1,7" comes out as "1" and a run without the
        // knob saves "0".
        EXPECT_NE(saved.find(std::string(R"("selected_tracks": ")") + c.savedAfter + "\""), std::string::npos)
            << saved.substr(saved.find("selected_tracks") == std::string::npos ? 0 : saved.find("selected_tracks"), 60);
    }
}

// del_tracks removes the selected rows, wherever they lie, and keeps the
// others in order: all of a long table, or some of a short one.
TEST_F(TrackerPress, DeletingTracksRemovesTheSelectedRowsAndKeepsTheOthersInOrder)
{
    struct Case {
        int rows;
        std::string selected;
        std::vector<int> kept;
    };
    // Selects all 3000 rows of the long table, which must leave it empty.
    std::string all;
    for (int i = 0; i < 3000; ++i)
        all += (i ? "," : "") + std::to_string(i);
    // The selection may be scattered, lie at either end, or be listed backwards, as in "6,5"; the
    // kept rows must come out in table order each time.
    const std::vector<Case> cases = {
        {7, "1,3,4,6", {0, 2, 5}}, {7, "0", {1, 2, 3, 4, 5, 6}}, {7, "6,5", {0, 1, 2, 3, 4}}, {3000, all, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selected.substr(0, 20));
        std::string rows;
        // y is 9 in all rows while x stays between 20 and 59, so the first " 9 " after a row's
        // start is its y cell and marks where to stop reading.
        for (int i = 0; i < c.rows; ++i)
            rows += R"({true \"t)" + std::to_string(i) + R"(\" )" + std::to_string(20 + i % 40) +
                    R"( 9 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 -4 4 4 0 0 0 0 0 0 0 0 0 0 0} )";
        const std::string script =
            clipScript(5, R"("tracks": "{)" + rows + R"(}", "selected_tracks": ")" + c.selected + "\"");
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        const AmbrelRun r = ambrel("press '" + script + "' T.del_tracks -o '" + out + "' -q");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string saved = TessimTest::readText(out);
        // Joins the start of each row that should remain, up to its y cell. The same is gathered
        // from the saved text below, so one comparison covers which rows were kept, how many, and
        // their order.
        std::string want;
        for (int i : c.kept)
            want += R"({true \"t)" + std::to_string(i) + R"(\" )" + std::to_string(20 + i % 40) + " 9 ";
        std::string got;
        for (std::size_t at = saved.find(R"({true \")"); at != std::string::npos;
             at = saved.find(R"({true \")", at + 1)) {
            // The three characters of " 9 " are included in the cut, to match what want holds for
            // each row.
            const std::size_t end = saved.find(" 9 ", at);
            got += saved.substr(at, end + 3 - at);
        }
        EXPECT_EQ(got, want);
        // The selected rows are gone, so the saved selection must be empty and not point at rows
        // that moved up.
        EXPECT_NE(saved.find(R"("selected_tracks": "")"), std::string::npos);
    }
}

// Key frames come back from a saved script without their images: the press
// reads them from the clip at the key times and tracks between them.
TEST_F(TrackerPress, KeyTrackingAfterLoadingReadsTheKeysAndTracksBetweenThem)
{
    // Ten curves with keys at frames 1 and 4 describe two unmoving boxes. The pattern box starts
    // at 30 - 5 = 25 and ends at its last pixel 34, so its centre lies (34 - 25) / 2 = 4.5 further
    // in; the search box adds 4 on each side, 21 to 38.
    const std::string knobs =
        R"("tracks": "{{true \"track 1\" 30 16 0 0 0 0 1 false false false 0 1 0 -5 -5 5 5 -4 -4 4 4 0 )"
        R"({curve 1 21 4 21} {curve 1 7 4 7} {curve 1 38 4 38} {curve 1 24 4 24} {curve 1 25 4 25} )"
        R"({curve 1 11 4 11} {curve 1 34 4 34} {curve 1 20 4 20} {curve 1 4.5 4 4.5} {curve 1 4.5 4 4.5}}}")";
    const std::string script = clipScript(5, knobs);
    const std::string out = (dir_ / "out.json").string();
    const AmbrelRun r = ambrel("press '" + script + "' T.key_track_all -o '" + out + "' -q");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The cell before the key boxes was 0 and must now be a curve of ones over frames 1 to 4.
    // Frame 5 lies after the last key and stays out, and the key boxes themselves are unchanged.
    const std::string saved = TessimTest::readText(out);
    // key_track marks every frame from the first key to the second.
    EXPECT_NE(saved.find("4 4 {curve 1 1 2 1 3 1 4 1} {curve 1 21 4 21}"), std::string::npos) << saved.substr(0, 600);
}

// One Ctrl-C, or one SIGTERM, stops a long run soon after it comes: the
// frames finished are kept; the run showed its progress and stayed small.
TEST_F(TrackerPress, OneInterruptStopsATrackingRunAndKeepsTheFramesItFinished)
{
    // Long enough that the run cannot finish before the signal reaches it.
    const std::string script = clipScript(100000, kOneKeyedTrack);
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        const std::string out = (dir_ / "out.json").string();
        fs::remove(out);
        // A new directory for each signal, so the progress text read below cannot come from the
        // run before.
        TessimTest::ScratchDir capture;
        const TessimTest::Running run =
            TessimTest::startAmbrel({"press", script, "T.track_to_end", "-o", out}, capture.path(), {PLUGIN_DIR});
        // Loading takes a fraction of a second of processor time; once the run
        // has used two seconds of it, it is tracking.
        // Processor seconds of the run; negative once it has ended (a zombie or gone).
        const auto cpuSeconds = [&]() {
            // Linux gives a process's state and times as one line of fields in this file. If the
            // process is gone the text is empty, which the check below turns into -1.
            std::ifstream stat("/proc/" + std::to_string(run.pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            // The second field is the command name in brackets, which may itself hold blanks or
            // brackets, so counting starts after the last closing one.
            const size_t close = text.rfind(')');
            if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
                return -1.0;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            long ticks = 0;
            // The text begins at field 3, the state. Fields 14 and 15 are the user and system time
            // in clock ticks; at 100 ticks a second, 150 and 50 make 2.0 seconds.
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15)
                    ticks += std::stol(field);
            return double(ticks) / sysconf(_SC_CLK_TCK);
        };
        // Waits on processor time, not on the clock, so a busy machine cannot cause the signal to
        // arrive while the script is still loading. A run that ends early gives a negative value
        // and ends the loop instead of hanging it.
        for (double used = cpuSeconds(); used >= 0 && used < 2.0; used = cpuSeconds())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Not a terminal: the press still gives progress lines.
        EXPECT_NE(TessimTest::readText(run.errPath).find("] T.track_to_end: Tracking..."), std::string::npos)
            << TessimTest::readText(run.errPath);
        const auto sent = std::chrono::steady_clock::now();
        kill(run.pid, sig);
        const AmbrelRun r = TessimTest::finishAmbrel(run);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, kQuickRun);
        EXPECT_LT(r.peakKilobytes, TessimTest::memoryBound(1024 * 1024));
        // The process must end by itself after saving and not be killed by the signal. Its exit
        // code follows the shell's habit of 128 plus the signal number: 130 for SIGINT, 143 for
        // SIGTERM.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitCode, 128 + sig) << r.err;
        const std::string saved = TessimTest::readText(out);
        // Frames 1, 2, 3, ... keyed in a row, and not all of them.
        const size_t at = saved.find("{curve 1 30 2 ");
        ASSERT_NE(at, std::string::npos) << saved.substr(0, 400);
        // Skips the seven characters of "{curve " and stops before the closing brace, leaving
        // pairs of frame and value.
        const std::string curve = saved.substr(at + 7, saved.find('}', at) - at - 7);
        std::istringstream values(curve);
        double frame = 0, value = 0, expected = 1;
        // After the loop, expected is one more than the last keyed frame. Above 3 means that at
        // least frames 1 to 3 were kept, and below 100000 that the run stopped before its end.
        while (values >> frame >> value) {
            EXPECT_EQ(frame, expected);
            expected += 1;
        }
        EXPECT_GT(expected, 3);
        EXPECT_LT(expected, 100000);
    }
}

TEST(TrackerPluginFile, RegistersItsClassesOnceWithTheBuildStamp)
{
    // RTLD_NOW resolves every symbol while loading, so an undefined one fails here with a message
    // and not later at its first call. RTLD_LOCAL keeps the file's symbols away from other
    // libraries. Loading is also what registers the classes looked up below.
    void* handle = dlopen(PLUGIN_DIR "/tracker.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"S_Tracker1_0", "VR_LatLongTracker1_0", "SphericalToPerspective"}) {
        const Norv::Image::Description* d = Norv::Image::Description::find(name);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_STREQ(d->buildStamp(), "Sep  7 2016 for 9.0v6");
        // A second registration under the same name would still pass the lookup, so the count is
        // checked as well.
        EXPECT_EQ(Norv::Image::Description::registrationCount(name), 1) << name;
    }
    // Both names must share one builder, which makes the second a true alias and not a class of
    // its own that could drift apart.
    EXPECT_EQ(Norv::Image::Description::find("S_Tracker1_0")->builder(),
              Norv::Image::Description::find("VR_LatLongTracker1_0")->builder());
    {
        // The node lives in its own block, so it is destroyed before the test ends. The operator
        // it builds shows the plain name, without the version digits of its class.
        Norv::Image::Node node("S_Tracker1_0", "T");
        EXPECT_STREQ(node.firstOp()->displayName(), "S_Tracker");
    }
    // Not closed: the registry keeps pointers into the file.
}

} // namespace
