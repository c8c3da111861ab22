#include "TestSupport.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace AmbrelTest {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  std::string templ = (fs::temp_directory_path() / "ambrel-test-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a scratch folder");
  path_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::list() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Running startAmbrel(const std::vector<std::string>& args, const std::string& captureDir) {
  Running run;
  run.outPath = captureDir + "/ambrel.out";
  run.errPath = captureDir + "/ambrel.err";
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(run.outPath.c_str(), "w", stdout) || !freopen(run.errPath.c_str(), "w", stderr)) _exit(126);
    setenv("AMBREL_PLUGIN_PATH", AMBREL_TEST_PLUGIN_DIR, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(AMBREL_EXE));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(AMBREL_EXE, argv.data());
    _exit(127);
  }
  run.pid = pid;
  return run;
}

RunResult finishAmbrel(const Running& run) {
  RunResult r;
  int status = 0;
  if (run.pid > 0 && waitpid(run.pid, &status, 0) == run.pid && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  r.out = readText(run.outPath);
  r.err = readText(run.errPath);
  return r;
}

RunResult runAmbrel(const std::vector<std::string>& args) {
  ScratchDir capture;
  return finishAmbrel(startAmbrel(args, capture.path()));
}

std::vector<RunResult> runAmbrelAll(const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::unique_ptr<ScratchDir>> captures;
  std::vector<Running> running;
  for (const auto& args : runs) {
    captures.push_back(std::make_unique<ScratchDir>());
    running.push_back(startAmbrel(args, captures.back()->path()));
  }
  std::vector<RunResult> results;
  for (const Running& r : running) results.push_back(finishAmbrel(r));
  return results;
}

Pixels patternPixels(int width, int height, std::vector<std::string> channels, bool eightBit) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.channels = std::move(channels);
  const size_t n = p.channels.size();
  p.values.resize(size_t(width) * height * n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (size_t c = 0; c < n; ++c) {
        const int k = int((x * 7 + y * 31 + int(c) * 53) % 256);
        p.values[(size_t(y) * width + x) * n + c] = eightBit ? k / 255.0f : 0.001f * k + 0.37f * float(y) - 0.5f * float(c);
      }
  return p;
}

void writeFixture(const std::string& path, const Pixels& p, const std::vector<std::string>& views, bool eightBit) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << path;
  const OIIO::TypeDesc type = eightBit ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::FLOAT;
  std::vector<OIIO::ImageSpec> specs;
  const size_t parts = std::max<size_t>(views.size(), 1);
  for (size_t v = 0; v < parts; ++v) {
    OIIO::ImageSpec imageSpec(p.width, p.height, int(p.channels.size()), type);
    imageSpec.channelnames = p.channels;
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    if (!views.empty()) {
      imageSpec.attribute("view", views[v]);
      imageSpec.attribute("oiio:subimagename", views[v]);
    }
    specs.push_back(imageSpec);
  }
  for (size_t v = 0; v < parts; ++v) {
    ASSERT_TRUE(v == 0 ? out->open(path, int(parts), specs.data())
                       : out->open(path, specs[v], OIIO::ImageOutput::AppendSubimage))
        << out->geterror();
    // Each view differs a little so that a mix-up shows.
    std::vector<float> values = p.values;
    for (float& f : values) f += eightBit ? 0.0f : float(v);
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data())) << out->geterror();
  }
  ASSERT_TRUE(out->close());
}

void writeFixtureAs(const std::string& path, const Pixels& p, const std::string& type) {
  auto out = OIIO::ImageOutput::create(path);
  ASSERT_TRUE(out) << path;
  OIIO::ImageSpec imageSpec(p.width, p.height, int(p.channels.size()), OIIO::TypeDesc(type.c_str()));
  imageSpec.channelnames = p.channels;
  imageSpec.attribute("oiio:UnassociatedAlpha", 1);
  ASSERT_TRUE(out->open(path, imageSpec)) << out->geterror();
  ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.values.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

std::string fixtureType(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  return in ? std::string(in->spec().format.c_str()) : std::string();
}

Pixels readFixture(const std::string& path, int subimage) {
  Pixels p;
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in || !in->seek_subimage(subimage, 0)) return p;
  const OIIO::ImageSpec& imageSpec = in->spec();
  p.width = imageSpec.width;
  p.height = imageSpec.height;
  p.channels = imageSpec.channelnames;
  p.values.resize(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
  in->read_image(subimage, 0, 0, imageSpec.nchannels, OIIO::TypeDesc::FLOAT, p.values.data());
  return p;
}

std::vector<std::string> fixtureViews(const std::string& path) {
  std::vector<std::string> views;
  auto in = OIIO::ImageInput::open(path);
  for (int s = 0; in && in->seek_subimage(s, 0); ++s) views.push_back(in->spec().get_string_attribute("view"));
  return views;
}

}  // namespace AmbrelTest
