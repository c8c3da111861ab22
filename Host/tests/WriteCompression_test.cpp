// The Write node's EXR compression: each choice lands in the file, unknown ones are
// refused before anything is written, and scripts from before the knob keep zip.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <OpenImageIO/imageio.h>

using namespace AmbrelTest;

namespace {

// A Read of `in` written to `out`; `knob` is an extra knob entry of the Write or "".
std::string copyScript(const std::string& in, const std::string& out, const std::string& knob) {
  return R"({"first_frame": 1, "last_frame": 1, "nodes": [{"class": "Read", "name": "In", "knobs": {"file": ")" +
         in + R"("}}, {"class": "Write", "name": "Out", "inputs": ["In"], "knobs": {"file": ")" + out +
         R"(", "channels": "all")" + knob + "}}]}";
}

std::string fileCompression(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  return in ? in->spec().get_string_attribute("compression") : "";
}

}  // namespace

TEST(WriteCompression, EachChoiceIsTheFilesCompressionAndLosslessOnesKeepThePixels) {
  ScratchDir dir;
  const Pixels source = patternPixels(37, 21, {"R", "G", "B", "A"});
  writeFixture(dir.file("in.exr"), source);
  struct Case {
    const char* item;
    const char* stored;
    bool lossless;
  };
  const Case cases[] = {{"none", "none", true},   {"rle", "rle", true},       {"zip (scanline)", "zips", true},
                        {"zip (16 lines)", "zip", true}, {"piz", "piz", true}, {"pxr24", "pxr24", false},
                        {"b44", "b44", false},    {"dwaa", "dwaa", false},    {"dwab", "dwab", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    const std::string out = dir.file(std::string(c.stored) + ".exr");
    writeText(dir.file("s.json"),
              copyScript(dir.file("in.exr"), out, std::string(R"(, "compression": ")") + c.item + "\""));
    const RunResult r = runAmbrel({"render", dir.file("s.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(fileCompression(out).substr(0, std::string(c.stored).size()), c.stored);
    const Pixels back = readFixture(out);
    ASSERT_EQ(back.values.size(), source.values.size());
    if (c.lossless) {
      EXPECT_EQ(back.values, source.values);
    }
  }
}

TEST(WriteCompression, AnUnknownCompressionIsRefusedNamingNodeAndKnobAndWritesNothing) {
  ScratchDir dir;
  writeFixture(dir.file("in.exr"), patternPixels(8, 4, {"R", "G", "B"}));
  writeText(dir.file("s.json"), copyScript(dir.file("in.exr"), dir.file("out.exr"), R"(, "compression": "lzma")"));
  const RunResult r = runAmbrel({"render", dir.file("s.json")});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("'Out'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("'compression'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("lzma"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"in.exr", "s.json"}));
}

TEST(WriteCompression, AScriptWithoutTheKnobWritesZipOf16LinesAndSavesBackLoadable) {
  ScratchDir dir;
  writeFixture(dir.file("in.exr"), patternPixels(8, 4, {"R", "G", "B"}));
  writeText(dir.file("old.json"), copyScript(dir.file("in.exr"), dir.file("out.exr"), ""));
  RunResult r = runAmbrel({"render", dir.file("old.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fileCompression(dir.file("out.exr")), "zip");
  r = runAmbrel({"save", dir.file("old.json"), "-o", dir.file("new.json")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = runAmbrel({"render", dir.file("new.json")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
