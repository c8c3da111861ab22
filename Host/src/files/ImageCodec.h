// What the image file module gives the host. The module alone links the image
// library, so a process that reads and writes no file never loads it; the host
// opens the module on first use (ImageFile.cpp) and finds this table in it.
#pragma once

#include "ambrel/ImageFile.h"

#include <string>

namespace Ambrel {

// Bumped whenever the table changes, so a stale module is refused, not called.
constexpr int kImageCodecVersion = 2;

// No exception crosses the module's edge: failures come back as messages that
// already name the file.
struct ImageCodec {
    int version;
    // True and `out` filled (without pixels unless `pixels`), or false and `error` set.
    bool (*read)(const std::string& path, ImageFile& out, bool pixels, std::string& error);
    // Pixels of `view` into the targets (see readImageInto): true when done; false with
    // `error` set, or with `error` empty for a file of another kind.
    bool (*readInto)(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets,
                     std::string& error);
    // Writes `image` to `file` in the format of `path`'s extension; `stop` is asked
    // between chunks of rows. False with `error` set, or with `stopped` set when it
    // was stopped.
    bool (*write)(const std::string& file, const std::string& path, const ImageFile& image, SampleType type,
                  const std::string& compression, bool (*stop)(), bool& stopped, std::string& error);
    bool (*canWrite)(const std::string& path);
};

} // namespace Ambrel

// The module's one exported name.
extern "C" const Ambrel::ImageCodec* ambrelImageCodec();
