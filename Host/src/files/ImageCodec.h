// What the image file module gives the host. The module alone links the image
// library, so a process that reads and writes no file never loads it; the host
// opens the module on first use (ImageFile.cpp) and finds this table in it.
#pragma once

#include "ambrel/ImageFile.h"

#include <string>

namespace Ambrel {

// Bumped whenever the table or what it passes changes, so a stale module is refused,
// not called.
constexpr int kImageCodecVersion = 4;

// No exception crosses the module's edge: failures come back as messages that
// already name the file. Two modules offer the table: the general one (every format,
// through the image library) and the EXR one (the usual EXR files, through OpenEXR
// alone), whose false answer with an empty error (and, writing, not stopped) means
// "ask the general module".
struct ImageCodec {
    int version;
    // True and `out` filled (without pixels unless `pixels`), or false and `error` set.
    // The reads ask `stop` between chunks of rows: false with `stopped` set when it
    // answered true.
    bool (*read)(const std::string& path, ImageFile& out, bool pixels, bool (*stop)(), bool& stopped,
                 std::string& error);
    // Pixels of `view` into the targets (see readImageInto): true when done; false with
    // `error` set, or with `error` empty (and not stopped) for a file of another kind.
    bool (*readInto)(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets,
                     bool (*stop)(), bool& stopped, std::string& error);
    // Writes `image` to `file` in the format of `path`'s extension; `stop` is asked
    // between chunks of rows. False with `error` set, or with `stopped` set when it
    // was stopped.
    bool (*write)(const std::string& file, const std::string& path, const ImageFile& image, SampleType type,
                  const std::string& compression, bool (*stop)(), bool& stopped, std::string& error);
    bool (*canWrite)(const std::string& path);
};

} // namespace Ambrel

// The modules' one exported name each.
extern "C" const Ambrel::ImageCodec* ambrelImageCodec();
extern "C" const Ambrel::ImageCodec* ambrelExrCodec();
