// Helpers shared by the host's tests: scratch folders, tiny generated images,
// and `ambrel` run as a subprocess.
#pragma once

#include <string>
#include <vector>

namespace AmbrelTest {

// A fresh folder, removed with everything in it when the object goes.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> list() const;  // file names, sorted

private:
  std::string path_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the built `ambrel` with the arguments, with AMBREL_PLUGIN_PATH set to
// the test plug-in folder.
RunResult runAmbrel(const std::vector<std::string>& args);

// Several runs at once (each `ambrel` takes a while to start); results in
// the order of the runs.
std::vector<RunResult> runAmbrelAll(const std::vector<std::vector<std::string>>& runs);

// `ambrel` running in the background; its output goes to files in `capture`.
struct Running {
  int pid = -1;
  std::string outPath, errPath;
};
Running startAmbrel(const std::vector<std::string>& args, const std::string& captureDir);
RunResult finishAmbrel(const Running& running);

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);

// Pixels in file order (top row first), interleaved.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::string> channels;
  std::vector<float> values;
};

// A picture whose every value differs: value(x, y, c) from a simple formula,
// quantised to 8 bits when `eightBit` so that 8-bit files hold it exactly.
Pixels patternPixels(int width, int height, std::vector<std::string> channels, bool eightBit = false);
// Writes a file with OpenImageIO; views given: one EXR part per view.
void writeFixture(const std::string& path, const Pixels& pixels, const std::vector<std::string>& views = {},
                  bool eightBit = false);
// One view stored as `type` ("uint8", "uint16", "half", "float").
void writeFixtureAs(const std::string& path, const Pixels& pixels, const std::string& type);
Pixels readFixture(const std::string& path, int subimage = 0);
std::string fixtureType(const std::string& path);  // the file's sample type name
std::vector<std::string> fixtureViews(const std::string& path);

}  // namespace AmbrelTest
