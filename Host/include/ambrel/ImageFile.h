// Image files in and out of the host, over OpenImageIO (loaded with the
// image file module on the first read or write).
//
// Pixels are held as interleaved 32-bit floats with the host's row order:
// row 0 is the bottom row of the picture. Files store rows top-down, so
// reading and writing flip them; a file read and written back is unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ambrel {

class ImageFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where one channel's samples lie when a view's pixels are held elsewhere (a rendered
// plane): the sample at (x, host row y) is base[x * xStride + y * yStride] (in floats).
struct ChannelSource {
    const float* base;
    std::ptrdiff_t xStride, yStride;
};

// One view of a picture: every channel of every layer, as named in the file
// ("R", "G", "B", "A", "Z", "diffuse.R", ...).
struct ImageView {
    std::string name; // "" for a file without views
    int width = 0;
    int height = 0;
    std::vector<std::string> channels;
    std::vector<float> pixels; // width * height * channels.size(), bottom row first
    // For writing only: one per channel instead of `pixels`, which then stays empty.
    // What they point at must outlive the write.
    std::vector<ChannelSource> sources;

    float* row(int y) { return pixels.data() + size_t(y) * width * channels.size(); }
    const float* row(int y) const { return pixels.data() + size_t(y) * width * channels.size(); }
    int channelIndex(const std::string& channel) const
    { // -1 when absent
        auto it = std::find(channels.begin(), channels.end(), channel);
        return it == channels.end() ? -1 : int(it - channels.begin());
    }
};

// Sample type of files. Automatic on writing: the type the pixels were read
// with when the format holds it (so a 16-bit PNG or a half EXR stays one),
// else float for EXR, HDR and TIFF and 8 bits for PNG and JPEG.
enum class SampleType { Automatic, UInt8, UInt16, Half, Float };

struct ImageFile {
    std::vector<ImageView> views; // at least one after a successful read
    double pixelAspect = 1.0;
    SampleType sourceType = SampleType::Automatic; // what the file held, when read

    const ImageView* view(const std::string& name) const; // null when absent
};

// Reads the whole display window. A multi-part EXR whose parts carry a "view"
// attribute, or a single-part EXR with a "multiView" list, gives one view per
// named view. Throws ImageFileError naming the file on any failure.
ImageFile readImageFile(const std::string& path);

// The views of a file as readImageFile gives them, with names, sizes and channels
// but no pixels: only the headers are read (sizes are checked as for a read).
ImageFile readImageHeader(const std::string& path);

// Where one channel of a view goes: the sample at (x, host row y) lands at
// base[x * xStride + y * yStride] (strides in floats).
struct ChannelTarget {
    int channel; // index in the view's channels
    float* base;
    std::ptrdiff_t xStride, yStride;
};

// Decodes the pixels of `view` (as readImageHeader described it) straight into the
// targets, a few rows at a time: no decoded copy of the whole picture is made. False,
// with nothing written, when the file holds several pictures (parts or views) or a
// data window of its own (readImageFile reads those). Throws ImageFileError naming
// the file on failure, also when the file no longer matches `view`.
bool readImageInto(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets);

// Writes every view: several views need a format that holds them (EXR).
// `compression` is the image library's name of a compression of the format (EXR:
// "zip", "piz", ...; TIFF: "none", "zip", "lzw", "packbits"; PNG: "none" or "zip");
// empty: the format's usual one (EXR: zip of 16 lines). Throws ImageFileError naming
// the file on any failure.
void writeImageFile(const std::string& path, const ImageFile& image, SampleType type = SampleType::Automatic,
                    const std::string& compression = "");

// Marks a temporary file as under way for its lifetime, so that a signal
// ending the process removes it (removeUnfinishedFile). One at a time.
class UnfinishedFile {
public:
    explicit UnfinishedFile(const std::string& path);
    ~UnfinishedFile();
    UnfinishedFile(const UnfinishedFile&) = delete;
    UnfinishedFile& operator=(const UnfinishedFile&) = delete;
};

// Removes the temporary file of the write under way, if any. Safe in a
// signal handler: the process may end right after it.
void removeUnfinishedFile();

// Names used in metadata ("uint8", "uint16", "half", "float"; "" for Automatic).
std::string sampleTypeName(SampleType type);
SampleType sampleTypeFromName(const std::string& name); // Automatic when unknown

// True when the file's extension names a format that can hold several views.
bool formatHoldsViews(const std::string& path);

// The channels a format takes, by the file's extension: any (EXR, TIFF),
// at most red, green, blue and alpha (PNG), or red, green and blue (JPEG, HDR).
enum class FormatChannels { Any, RGBA, RGB };
FormatChannels formatChannels(const std::string& path);

// True when OpenImageIO has a writer for the file's extension (loads the module).
bool canWriteFormat(const std::string& path);

} // namespace Ambrel
