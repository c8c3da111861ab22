// The image file module: every file the host reads or writes goes through the
// image library here, and only here.
#include "FileNames.h"
#include "ImageCodec.h"

#include <Norv/Image/Memory.h>
#include <Norv/Image/Thread.h>

#include <OpenImageIO/imageio.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

namespace Ambrel {

namespace {

// Thrown and caught inside the module only.
struct Failure {
    std::string message;
};
struct Stopped {};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw Failure{path + ": " + what}; }

// The library's own pools (its tasks and the EXR reader's) sized from the CPUs the
// process may use, as the host's are, not from the machine's cores.
int libraryThreads()
{
    static std::once_flag once;
    const int threads = std::max(1, Norv::Image::Thread::numCPUs);
    std::call_once(once, [threads] {
        OIIO::attribute("threads", threads);
        OIIO::attribute("exr_threads", threads);
    });
    return threads;
}

bool holdsViews(const std::string& path) { return lowerExtension(path) == "exr"; }

// Set on every part of a file whose views differ in size (see writeViews).
constexpr const char* kOwnWindow = "ambrel:viewIsDataWindow";

// Rows written at once. The library waits for its threads at the end of every
// call, so a chunk holds two blocks of 16 lines per thread (rounded to 256 rows, a
// multiple of every EXR compression's block), and at least about 8 MB: a few tens of
// megabytes converted at a time instead of a second copy of the picture.
int chunkRows(size_t rowBytes)
{
    constexpr int block = 256;
    const int threads = libraryThreads();
    const int rows = std::max(2 * 16 * threads, int((size_t(8) << 20) / std::max<size_t>(rowBytes, 1)));
    return (rows + block - 1) / block * block;
}

// The views a single-part file lists in its "multiView" attribute; empty when none.
std::vector<std::string> multiViewList(const OIIO::ImageSpec& imageSpec)
{
    std::vector<std::string> names;
    const OIIO::ParamValue* p = imageSpec.find_attribute("multiView");
    if (!p || p->type().basetype != OIIO::TypeDesc::STRING)
        return names;
    for (int i = 0; i < int(p->type().numelements()) * p->nvalues(); ++i)
        names.emplace_back(static_cast<const OIIO::ustring*>(p->data())[i].string());
    return names;
}

// A part's pixels over its display window, rows flipped to the host's order.
struct Part {
    std::string view;
    int width = 0, height = 0;
    std::vector<std::string> channels;
    std::vector<float> pixels;
};

// True for a float EXR: its stored samples are the floats asked for, unchanged.
bool sameAsStored(OIIO::ImageInput& in)
{
    const OIIO::ImageSpec& imageSpec = in.spec();
    return std::strcmp(in.format_name(), "openexr") == 0 && imageSpec.format == OIIO::TypeDesc::FLOAT &&
           imageSpec.channelformats.empty();
}

// Whether an end-of-image marker follows the start of the file's last scan (inside a scan
// a 0xff byte is followed by 0 or a restart marker, never by either of these).
bool jpegEndsAfterItsLastScan(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    bool scan = false, ended = false;
    int previous = 0;
    for (int c = std::getc(f); c != EOF; previous = c, c = std::getc(f)) {
        if (previous != 0xff)
            continue;
        if (c == 0xda) {
            scan = true;
            ended = false;
        } else if (c == 0xd9 && scan) {
            ended = true;
        }
    }
    std::fclose(f);
    return ended;
}

// Some readers (a TIFF strip or a JPEG cut short) fill the rest with zeros and answer
// true, leaving only their message behind. The JPEG library's warnings of bytes it skipped
// between segments, or of a marker it does not know, leave every pixel read: a file a
// camera wrote so reads as other viewers show it.
void failOnDamage(OIIO::ImageInput& in, const std::string& path)
{
    if (!in.has_error())
        return;
    const std::string message = in.geterror();
    static const char* const harmless[] = {"extraneous bytes before marker", "unknown JFIF revision",
                                           "Unknown Adobe color transform code"};
    bool damaged = false;
    for (std::size_t at = 0; at < message.size() && !damaged;) {
        const std::size_t end = std::min(message.find('\n', at), message.size());
        const std::string line = message.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        damaged = std::none_of(std::begin(harmless), std::end(harmless),
                               [&](const char* h) { return line.find(h) != std::string::npos; });
    }
    if (damaged)
        fail(path, "cannot read pixels: " + message);
    // The JPEG library says only its first warning: one of skipped bytes hides a later
    // one of the file ending early, so the end marker is looked for after the last scan.
    if (std::strcmp(in.format_name(), "jpeg") == 0 && !jpegEndsAfterItsLastScan(path))
        fail(path, "cannot read pixels: " + message + "; the file ends before its end marker");
}

// The rows of the current part (which covers its display window), a chunk at a time, each
// chunk spread over the targets with the rows flipped to the host's order. A chunk is one
// block of 16 lines per library thread; a float file is taken as it is stored, since the
// library's converting read keeps copies of its own of every chunk.
void readRows(OIIO::ImageInput& in, int subimage, const std::string& path, const std::vector<ChannelTarget>& targets,
              bool (*stop)())
{
    const OIIO::ImageSpec& imageSpec = in.spec();
    const int width = imageSpec.width, height = imageSpec.height, nc = imageSpec.nchannels;
    const size_t rowFloats = size_t(width) * nc;
    bool packed = targets.size() == size_t(nc);
    for (int c = 0; c < nc && packed; ++c)
        packed = targets[c].channel == c && targets[c].base == targets[0].base + c && targets[c].xStride == nc &&
                 targets[c].yStride == targets[0].yStride;
    const int threads = libraryThreads();
    const int chunk = std::min(height, std::max(64, 16 * threads));
    const bool stored = sameAsStored(in);
    std::vector<float> rows(rowFloats * size_t(chunk));
    for (int y = 0; y < height; y += chunk) {
        if (stop && stop())
            throw Stopped();
        const int end = std::min(height, y + chunk);
        const bool ok =
            stored ? in.read_native_scanlines(subimage, 0, imageSpec.y + y, imageSpec.y + end, 0, 0, nc, rows.data())
                   : in.read_scanlines(subimage, 0, imageSpec.y + y, imageSpec.y + end, 0, 0, nc, OIIO::TypeDesc::FLOAT,
                                       rows.data());
        if (!ok)
            fail(path, "cannot read pixels: " + in.geterror());
        failOnDamage(in, path);
        for (int fileRow = y; fileRow < end; ++fileRow) {
            const float* line = rows.data() + size_t(fileRow - y) * rowFloats;
            const std::ptrdiff_t hostRow = height - 1 - fileRow;
            if (packed) {
                std::memcpy(targets[0].base + hostRow * targets[0].yStride, line, rowFloats * sizeof(float));
                continue;
            }
            for (const ChannelTarget& t : targets) {
                float* out = t.base + hostRow * t.yStride;
                const float* src = line + t.channel;
                for (int x = 0; x < width; ++x)
                    out[x * t.xStride] = src[size_t(x) * nc];
            }
        }
    }
}

// Without `pixels`, only the part's size and channels.
Part readPart(OIIO::ImageInput& in, int subimage, const std::string& path, bool pixels, bool (*stop)() = nullptr)
{
    const OIIO::ImageSpec& imageSpec = in.spec();
    Part part;
    part.width = imageSpec.full_width > 0 ? imageSpec.full_width : imageSpec.width;
    part.height = imageSpec.full_height > 0 ? imageSpec.full_height : imageSpec.height;
    int fullX = imageSpec.full_width > 0 ? imageSpec.full_x : imageSpec.x;
    int fullY = imageSpec.full_height > 0 ? imageSpec.full_y : imageSpec.y;
    // A part of a file whose views differ in size: its view is its data window (all parts
    // of a file share one display window).
    if (imageSpec.get_int_attribute(kOwnWindow, 0) == 1) {
        part.width = imageSpec.width;
        part.height = imageSpec.height;
        fullX = imageSpec.x;
        fullY = imageSpec.y;
    }
    const int nc = imageSpec.nchannels;
    if (part.width <= 0 || part.height <= 0 || nc <= 0 || imageSpec.depth > 1)
        fail(path, "unsupported picture size or depth");
    // A header may declare any size: check it before the pixels are allocated
    // (the decoded rows, then the picture they are turned into).
    for (const auto& [w, h] : {std::pair<int, int>{imageSpec.width, imageSpec.height}, {part.width, part.height}})
        if (const std::string why = Norv::Image::Memory::imageSizeProblem(w, h, nc, 2); !why.empty())
            fail(path, why);
    part.channels = imageSpec.channelnames;
    part.channels.resize(nc);
    for (int c = 0; c < nc; ++c)
        if (part.channels[c].empty())
            part.channels[c] = "channel" + std::to_string(c);
    if (!pixels)
        return part;

    // The usual file covers its display window exactly: its rows go straight into place.
    if (imageSpec.width == part.width && imageSpec.height == part.height && imageSpec.x == fullX &&
        imageSpec.y == fullY) {
        part.pixels.resize(size_t(part.width) * part.height * nc);
        std::vector<ChannelTarget> targets;
        for (int c = 0; c < nc; ++c)
            targets.push_back({c, part.pixels.data() + c, nc, std::ptrdiff_t(part.width) * nc});
        readRows(in, subimage, path, targets, stop);
        return part;
    }

    std::vector<float> data(size_t(imageSpec.width) * imageSpec.height * nc);
    if (!in.read_image(subimage, 0, 0, nc, OIIO::TypeDesc::FLOAT, data.data()))
        fail(path, "cannot read pixels: " + in.geterror());
    failOnDamage(in, path);

    part.pixels.assign(size_t(part.width) * part.height * nc, 0.0f);
    for (int fy = 0; fy < imageSpec.height; ++fy) {
        const int dy = imageSpec.y + fy - fullY; // top-down row in the display window
        if (dy < 0 || dy >= part.height)
            continue;
        const int hostRow = part.height - 1 - dy;
        for (int fx = 0; fx < imageSpec.width; ++fx) {
            const int dx = imageSpec.x + fx - fullX;
            if (dx < 0 || dx >= part.width)
                continue;
            std::memcpy(&part.pixels[(size_t(hostRow) * part.width + dx) * nc],
                        &data[(size_t(fy) * imageSpec.width + fx) * nc], sizeof(float) * nc);
        }
    }
    return part;
}

ImageView viewFromPart(const Part& part, const std::string& name, const std::vector<int>& channels,
                       const std::vector<std::string>& channelNames)
{
    ImageView v;
    v.name = name;
    v.width = part.width;
    v.height = part.height;
    v.channels = channelNames;
    if (part.pixels.empty())
        return v; // a header
    const size_t nIn = part.channels.size(), nOut = channels.size();
    v.pixels.resize(size_t(v.width) * v.height * nOut);
    for (size_t p = 0, n = size_t(v.width) * v.height; p < n; ++p)
        for (size_t c = 0; c < nOut; ++c)
            v.pixels[p * nOut + c] = part.pixels[p * nIn + size_t(channels[c])];
    return v;
}

// Splits a single-part multi-view file: "right.R" belongs to view "right",
// channels without a view prefix to the first (default) view.
void splitViews(const Part& part, const std::vector<std::string>& viewNames, ImageFile& out)
{
    for (size_t vi = 0; vi < viewNames.size(); ++vi) {
        std::vector<int> idx;
        std::vector<std::string> names;
        const std::string prefix = viewNames[vi] + ".";
        for (size_t c = 0; c < part.channels.size(); ++c) {
            const std::string& ch = part.channels[c];
            std::string owner;
            for (const std::string& vn : viewNames)
                if (ch.compare(0, vn.size() + 1, vn + ".") == 0)
                    owner = vn;
            if (owner == viewNames[vi]) {
                idx.push_back(int(c));
                names.push_back(ch.substr(prefix.size()));
            } else if (owner.empty() && vi == 0) {
                idx.push_back(int(c));
                names.push_back(ch);
            }
        }
        out.views.push_back(viewFromPart(part, viewNames[vi], idx, names));
    }
}

// Adds a part's channels to the view it belongs to, creating the view on first use.
void mergePart(Part&& part, ImageFile& out, const std::string& path)
{
    for (ImageView& v : out.views) {
        if (v.name != part.view)
            continue;
        if (v.width != part.width || v.height != part.height)
            fail(path, "parts of view '" + part.view + "' differ in size");
        const size_t nA = v.channels.size(), nB = part.channels.size();
        v.channels.insert(v.channels.end(), part.channels.begin(), part.channels.end());
        if (part.pixels.empty())
            return; // headers
        std::vector<float> merged(size_t(v.width) * v.height * (nA + nB));
        for (size_t p = 0, n = size_t(v.width) * v.height; p < n; ++p) {
            std::copy_n(&v.pixels[p * nA], nA, &merged[p * (nA + nB)]);
            std::copy_n(&part.pixels[p * nB], nB, &merged[p * (nA + nB) + nA]);
        }
        v.pixels.swap(merged);
        return;
    }
    ImageView v;
    v.name = std::move(part.view);
    v.width = part.width;
    v.height = part.height;
    v.channels = std::move(part.channels);
    v.pixels = std::move(part.pixels);
    out.views.push_back(std::move(v));
}

OIIO::TypeDesc typeDesc(SampleType type)
{
    switch (type) {
    case SampleType::UInt8:
        return OIIO::TypeDesc::UINT8;
    case SampleType::UInt16:
        return OIIO::TypeDesc::UINT16;
    case SampleType::Half:
        return OIIO::TypeDesc::HALF;
    default:
        return OIIO::TypeDesc::FLOAT;
    }
}

SampleType sampleTypeOf(OIIO::TypeDesc t)
{
    if (t == OIIO::TypeDesc::UINT8)
        return SampleType::UInt8;
    if (t == OIIO::TypeDesc::UINT16)
        return SampleType::UInt16;
    if (t == OIIO::TypeDesc::HALF)
        return SampleType::Half;
    if (t == OIIO::TypeDesc::FLOAT)
        return SampleType::Float;
    return SampleType::Automatic;
}

OIIO::TypeDesc sampleTypeFor(const std::string& path, SampleType type, SampleType source)
{
    if (type != SampleType::Automatic)
        return typeDesc(type);
    const std::string ext = lowerExtension(path);
    if (ext == "png")
        return source == SampleType::UInt16 ? OIIO::TypeDesc::UINT16 : OIIO::TypeDesc::UINT8;
    if (ext == "jpg" || ext == "jpeg")
        return OIIO::TypeDesc::UINT8;
    if (ext == "exr")
        return source == SampleType::Half ? OIIO::TypeDesc::HALF : OIIO::TypeDesc::FLOAT;
    if ((ext == "tif" || ext == "tiff") && source != SampleType::Automatic)
        return typeDesc(source);
    return OIIO::TypeDesc::FLOAT;
}

OIIO::ImageSpec specFor(const ImageView& v, OIIO::TypeDesc type, double pixelAspect, bool tagView,
                        const std::string& compression, const std::string& path)
{
    OIIO::ImageSpec imageSpec(v.width, v.height, int(v.channels.size()), type);
    imageSpec.channelnames = v.channels;
    imageSpec.alpha_channel = v.channelIndex("A");
    imageSpec.z_channel = v.channelIndex("Z");
    // The values go out as they are, as they came in (see readImageFile).
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    if (pixelAspect != 1.0)
        imageSpec.attribute("PixelAspectRatio", float(pixelAspect));
    if (lowerExtension(path) == "png") {
        // Always deflated: "none" stores the rows at level 0.
        if (compression == "none")
            imageSpec.attribute("png:compressionLevel", 0);
    } else if (!compression.empty()) {
        imageSpec.attribute("compression", compression);
    }
    if (tagView && !v.name.empty()) {
        imageSpec.attribute("view", v.name);
        imageSpec.attribute("oiio:subimagename", v.name);
    }
    return imageSpec;
}

std::unique_ptr<OIIO::ImageInput> openFile(const std::string& path)
{
    // Keep the values the file holds: no multiplying colour by alpha on the way in.
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    libraryThreads();
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in)
        fail(path, "cannot open image: " + OIIO::geterror());
    return in;
}

ImageFile readFile(const std::string& path, bool pixels, bool (*stop)())
{
    auto in = openFile(path);
    ImageFile out;
    const float aspect = in->spec().get_float_attribute("PixelAspectRatio", 1.0f);
    out.pixelAspect = aspect > 0.0f ? aspect : 1.0;
    out.sourceType = sampleTypeOf(in->spec().format);
    for (int s = 0; in->seek_subimage(s, 0); ++s) {
        Part part = readPart(*in, s, path, pixels, stop);
        part.view = in->spec().get_string_attribute("view");
        const std::vector<std::string> listed = multiViewList(in->spec());
        if (s == 0 && listed.size() > 1 && part.view.empty()) {
            splitViews(part, listed, out);
            continue;
        }
        mergePart(std::move(part), out, path);
    }
    if (out.views.empty())
        fail(path, "no picture in the file");
    return out;
}

// A file of one picture that covers its display window is decoded a chunk of rows at a
// time and each chunk spread over the targets. False for files of other kinds.
bool readIntoTargets(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets,
                     bool (*stop)())
{
    auto in = openFile(path);
    const OIIO::ImageSpec imageSpec = in->spec();
    if (in->seek_subimage(1, 0) || !in->seek_subimage(0, 0) || multiViewList(imageSpec).size() > 1)
        return false;
    const Part shape = readPart(*in, 0, path, false);
    const int fullX = imageSpec.full_width > 0 ? imageSpec.full_x : imageSpec.x;
    const int fullY = imageSpec.full_height > 0 ? imageSpec.full_y : imageSpec.y;
    if (imageSpec.width != shape.width || imageSpec.height != shape.height || imageSpec.x != fullX ||
        imageSpec.y != fullY)
        return false;
    // Checked against what the host was told of the file: it may have changed since.
    if (shape.width != view.width || shape.height != view.height || shape.channels != view.channels)
        fail(path, "the file changed while it was being read");
    const int nc = int(view.channels.size());
    for (const ChannelTarget& t : targets)
        if (t.channel < 0 || t.channel >= nc || !t.base)
            fail(path, "no such channel to read");
    readRows(*in, 0, path, targets, stop);
    return true;
}

// File rows first..end of a view held in sources, interleaved top-down into `out`.
void gatherRows(const ImageView& v, int first, int end, float* out)
{
    const size_t nc = v.channels.size();
    for (int fileRow = first; fileRow < end; ++fileRow)
        for (size_t c = 0; c < nc; ++c) {
            const ChannelSource& source = v.sources[c];
            const float* in = source.base + std::ptrdiff_t(v.height - 1 - fileRow) * source.yStride;
            float* o = out + size_t(fileRow - first) * v.width * nc + c;
            for (int x = 0; x < v.width; ++x)
                o[size_t(x) * nc] = in[std::ptrdiff_t(x) * source.xStride];
        }
}

// An HDR pixel keeps one exponent for its three components: one that is not finite, or
// past the largest the exponent holds, turned the whole pixel black. Such a component
// becomes 0 (NaN) or the brightest value the format holds, as 8-bit formats clamp.
void clampForSharedExponent(float* values, size_t count)
{
    constexpr float kBrightest = 1.7e38f; // below 2^127, the largest power the exponent reaches
    for (size_t i = 0; i < count; ++i) {
        const float v = values[i];
        if (std::isnan(v))
            values[i] = 0.0f;
        else if (v > kBrightest)
            values[i] = kBrightest;
    }
}

void writeViews(const std::string& temporary, const std::string& path, const ImageFile& image, SampleType type,
                const std::string& compression, bool (*stop)())
{
    if (image.views.empty())
        fail(path, "nothing to write");
    const bool several = image.views.size() > 1;
    if (several && !holdsViews(path))
        fail(path, "this file format cannot hold several views; write EXR or put %V in the file name");
    libraryThreads();
    auto out = OIIO::ImageOutput::create(path);
    if (!out)
        fail(path, "no writer for this file format");
    const OIIO::TypeDesc sample = sampleTypeFor(path, type, image.sourceType);

    std::vector<OIIO::ImageSpec> specs;
    for (const ImageView& v : image.views) {
        if (v.width <= 0 || v.height <= 0 || v.channels.empty() ||
            (v.sources.empty() ? v.pixels.size() != size_t(v.width) * v.height * v.channels.size()
                               : v.sources.size() != v.channels.size()))
            fail(path, "view '" + v.name + "' has no pixels");
        specs.push_back(specFor(v, sample, image.pixelAspect, several || holdsViews(path),
                                lowerExtension(path) == "exr" && compression.empty() ? "zip" : compression, path));
    }
    if (several && !out->supports("multiimage"))
        fail(path, "this writer cannot hold several views");
    // The parts of one file must share their display window: views of different sizes keep
    // their own windows as data windows inside the largest one, and say so.
    bool sizesDiffer = false;
    int fullWidth = 0, fullHeight = 0;
    for (const ImageView& v : image.views) {
        sizesDiffer = sizesDiffer || v.width != image.views[0].width || v.height != image.views[0].height;
        fullWidth = std::max(fullWidth, v.width);
        fullHeight = std::max(fullHeight, v.height);
    }
    if (sizesDiffer)
        for (OIIO::ImageSpec& imageSpec : specs) {
            imageSpec.full_x = imageSpec.full_y = 0;
            imageSpec.full_width = fullWidth;
            imageSpec.full_height = fullHeight;
            imageSpec.attribute(kOwnWindow, 1);
        }

    for (size_t i = 0; i < image.views.size(); ++i) {
        const ImageView& v = image.views[i];
        bool opened = i == 0 ? out->open(temporary, int(specs.size()), specs.data())
                             : out->open(temporary, specs[i], OIIO::ImageOutput::AppendSubimage);
        if (!opened)
            fail(path, "cannot write: " + out->geterror());
        // The host's rows run bottom-up: each chunk starts at its top row and steps downwards.
        // Chunks of rows keep the library's converted copy small: a few megabytes, not a
        // second picture, and still enough blocks at once for its encoding threads.
        const OIIO::stride_t rowBytes = OIIO::stride_t(v.width) * v.channels.size() * sizeof(float);
        const int chunk = chunkRows(size_t(rowBytes));
        // Pixels held elsewhere are gathered a chunk at a time, in the file's row order;
        // so are those whose values the format needs changed.
        const bool sharedExponent = lowerExtension(path) == "hdr";
        const bool gather = !v.sources.empty() || sharedExponent;
        const size_t rowValues = size_t(v.width) * v.channels.size();
        std::vector<float> gathered(gather ? rowValues * chunk : 0);
        for (int y = 0; y < v.height; y += chunk) {
            if (stop())
                throw Stopped();
            const int end = std::min(v.height, y + chunk);
            const float* first = gather ? gathered.data() : v.row(v.height - 1 - y);
            if (!v.sources.empty())
                gatherRows(v, y, end, gathered.data());
            else if (gather)
                for (int fileRow = y; fileRow < end; ++fileRow)
                    std::copy_n(v.row(v.height - 1 - fileRow), rowValues,
                                gathered.data() + size_t(fileRow - y) * rowValues);
            if (sharedExponent)
                clampForSharedExponent(gathered.data(), size_t(end - y) * rowValues);
            if (!out->write_scanlines(y, end, 0, OIIO::TypeDesc::FLOAT, first, OIIO::AutoStride,
                                      gather ? rowBytes : -rowBytes)) {
                if (stop())
                    throw Stopped();
                fail(path, "cannot write pixels: " + out->geterror());
            }
        }
    }
    if (!out->close())
        fail(path, "cannot finish the file: " + out->geterror());
}

// The library's decoding and encoding threads free their small buffers into heaps of
// their own, which keep the pages after the file is done: give them back.
struct GiveBackFreedHeap {
    ~GiveBackFreedHeap() { malloc_trim(0); }
};

bool read(const std::string& path, ImageFile& out, bool pixels, bool (*stop)(), bool& stopped, std::string& error)
{
    const GiveBackFreedHeap trim;
    stopped = false;
    try {
        out = readFile(path, pixels, stop);
        return true;
    } catch (const Stopped&) {
        stopped = true;
    } catch (const Failure& f) {
        error = f.message;
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
    }
    return false;
}

bool readInto(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets, bool (*stop)(),
              bool& stopped, std::string& error)
{
    const GiveBackFreedHeap trim;
    error.clear();
    stopped = false;
    try {
        return readIntoTargets(path, view, targets, stop);
    } catch (const Stopped&) {
        stopped = true;
    } catch (const Failure& f) {
        error = f.message;
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
    }
    return false;
}

bool write(const std::string& file, const std::string& path, const ImageFile& image, SampleType type,
           const std::string& compression, bool (*stop)(), bool& stopped, std::string& error)
{
    const GiveBackFreedHeap trim;
    stopped = false;
    try {
        writeViews(file, path, image, type, compression, stop);
        return true;
    } catch (const Failure& f) {
        error = f.message;
    } catch (const Stopped&) {
        stopped = true;
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
    }
    return false;
}

bool canWrite(const std::string& path)
{
    return !lowerExtension(path).empty() && bool(OIIO::ImageOutput::create(path));
}

const ImageCodec codec = {kImageCodecVersion, read, readInto, write, canWrite};

} // namespace

} // namespace Ambrel

extern "C" __attribute__((visibility("default"))) const Ambrel::ImageCodec* ambrelImageCodec()
{
    return &Ambrel::codec;
}
