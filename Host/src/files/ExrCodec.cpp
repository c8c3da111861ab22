// The EXR module: the usual EXR file (one picture of half or float channels over its
// display window) read and written through OpenEXR alone. The general image module
// loads a couple of hundred libraries, which costs more time and memory than a 4K
// picture's decoding; it is opened only for the files declined here.
//
// Declining is a false answer with an empty error: the host then asks the general
// module, which reads and writes every file this one takes in the same way.
#include "FileNames.h"
#include "ImageCodec.h"

#include <Norv/Image/Memory.h>
#include <Norv/Image/Thread.h>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputPart.h>
#include <ImfMultiPartInputFile.h>
#include <ImfOutputFile.h>
#include <ImfPartType.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace Ambrel {

namespace {

struct Failure {
    std::string message;
};
struct Declined {};
struct Stopped {};

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw Failure{path + ": " + what}; }

// The CPUs the process may use (affinity, cgroup quota, AMBREL_NUM_CPUS), not the
// machine's: under `taskset -c 0` the pool would otherwise hold a thread per core.
int hardwareThreads() { return std::max(1, Norv::Image::Thread::numCPUs); }

// The library runs a file's line buffers on its global pool, which has no threads
// until it is given some: without it every file is decoded and encoded on one thread.
void startThreadPool()
{
    static std::once_flag once;
    std::call_once(once, [] { Imf::setGlobalThreadCount(hardwareThreads()); });
}

// Threads that decode one file. The library keeps two line buffers per thread, each
// with its compressor's work space: for a 4096-wide RGBA picture in PIZ about 3 MB,
// so all of a large machine's threads would hold a hundred megabytes beside the
// picture. Four keep it near 25 MB and decode a 4K picture in a fraction of the time
// its sampling takes.
int decodeThreads() { return std::min(4, hardwareThreads()); }

// Encoding comes after the source pictures are let go of, and its buffers are about
// a third of the decoder's for the output sizes of the usual jobs: every thread.
int encodeThreads() { return hardwareThreads(); }

// Where the general module puts a channel among the others, so that a file reads
// alike through either module: by layer, then red, green, blue, alpha and depth
// before other names, then by name.
int specialRank(const std::string& suffix)
{
    static const char* const special[] = {"R",     "Red", "G",  "Green", "B",  "Blue", "Y",  "real", "imag",  "A",
                                          "Alpha", "AR",  "RA", "AG",    "GA", "AB",   "BA", "Z",    "Depth", "Zback"};
    for (int i = 0; i < int(sizeof special / sizeof *special); ++i) {
        const std::string s = special[i];
        if (s.size() == suffix.size() && std::equal(s.begin(), s.end(), suffix.begin(),
                                                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
            return i;
    }
    return 10000;
}

std::vector<std::string> orderedChannels(const Imf::ChannelList& list)
{
    struct Named {
        std::string name, layer;
        int rank;
    };
    std::vector<Named> names;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const std::string name = it.name();
        const size_t dot = name.find_last_of('.');
        const std::string layer = dot == std::string::npos ? "" : name.substr(0, dot + 1);
        names.push_back({name, layer, specialRank(dot == std::string::npos ? name : name.substr(dot + 1))});
    }
    std::stable_sort(names.begin(), names.end(), [](const Named& a, const Named& b) {
        if (a.layer != b.layer)
            return a.layer < b.layer;
        if (a.rank != b.rank)
            return a.rank < b.rank;
        return a.name < b.name;
    });
    std::vector<std::string> ordered;
    for (const Named& n : names)
        ordered.push_back(n.name);
    return ordered;
}

// What this module reads: one flat picture, all channels half or all float, unsampled,
// covering its display window, no list of views. Anything else is declined.
struct Shape {
    ImageView view; // without pixels
    double pixelAspect = 1.0;
    SampleType type = SampleType::Automatic;
    Imath::Box2i window;
};

Shape shapeOf(const Imf::MultiPartInputFile& file, const std::string& path)
{
    if (file.parts() != 1)
        throw Declined();
    const Imf::Header& h = file.header(0);
    if (h.hasType() && h.type() != Imf::SCANLINEIMAGE && h.type() != Imf::TILEDIMAGE)
        throw Declined();
    if (h.find("multiView") != h.end() || h.find("ambrel:viewIsDataWindow") != h.end())
        throw Declined();
    Shape s;
    s.window = h.dataWindow();
    if (s.window != h.displayWindow())
        throw Declined();
    const Imf::ChannelList& channels = h.channels();
    if (channels.begin() == channels.end())
        throw Declined();
    const Imf::PixelType first = channels.begin().channel().type;
    if (first != Imf::HALF && first != Imf::FLOAT)
        throw Declined();
    for (auto it = channels.begin(); it != channels.end(); ++it)
        if (it.channel().type != first || it.channel().xSampling != 1 || it.channel().ySampling != 1)
            throw Declined();
    s.view.width = s.window.max.x - s.window.min.x + 1;
    s.view.height = s.window.max.y - s.window.min.y + 1;
    s.view.channels = orderedChannels(channels);
    const int nc = int(s.view.channels.size());
    if (s.view.width <= 0 || s.view.height <= 0)
        fail(path, "unsupported picture size or depth");
    if (const std::string why = Norv::Image::Memory::imageSizeProblem(s.view.width, s.view.height, nc, 2); !why.empty())
        fail(path, why);
    if (const auto* view = h.findTypedAttribute<Imf::StringAttribute>("view"))
        s.view.name = view->value();
    const float aspect = h.pixelAspectRatio();
    s.pixelAspect = aspect > 0.0f ? aspect : 1.0;
    s.type = first == Imf::HALF ? SampleType::Half : SampleType::Float;
    return s;
}

constexpr int kRowsPerRead = 256;

// Decodes the picture into the targets, rows flipped to the host's order, the library
// converting half to float as it goes: no decoded copy beside the targets.
void decodeInto(Imf::MultiPartInputFile& file, const Shape& s, const std::vector<ChannelTarget>& targets,
                bool (*stop)())
{
    Imf::FrameBuffer frame;
    const std::int64_t minX = s.window.min.x, minY = s.window.min.y, height = s.view.height;
    for (const ChannelTarget& t : targets) {
        // Sample (x, y) of the file at host row height - 1 - (y - minY), column x - minX.
        const std::int64_t offset = -minX * t.xStride + (height - 1 + minY) * t.yStride;
        char* base =
            reinterpret_cast<char*>(reinterpret_cast<std::intptr_t>(t.base) + offset * std::intptr_t(sizeof(float)));
        frame.insert(s.view.channels[size_t(t.channel)],
                     Imf::Slice(Imf::FLOAT, base, size_t(t.xStride) * sizeof(float),
                                size_t(-t.yStride * std::ptrdiff_t(sizeof(float)))));
    }
    Imf::InputPart part(file, 0);
    part.setFrameBuffer(frame);
    // A few blocks of lines per library thread between two looks at `stop`.
    for (int y = s.window.min.y; y <= s.window.max.y; y += kRowsPerRead) {
        if (stop && stop())
            throw Stopped();
        part.readPixels(y, std::min(s.window.max.y, y + kRowsPerRead - 1));
    }
}

// The library's threads free their buffers into heaps of their own: give them back.
struct GiveBackFreedHeap {
    ~GiveBackFreedHeap() { malloc_trim(0); }
};

template <class Body> bool guarded(const std::string& path, std::string& error, Body body, bool* stopped = nullptr)
{
    startThreadPool();
    const GiveBackFreedHeap trim;
    error.clear();
    if (stopped)
        *stopped = false;
    try {
        body();
        return true;
    } catch (const Stopped&) {
        if (stopped)
            *stopped = true;
    } catch (const Declined&) {
    } catch (const Failure& f) {
        error = f.message;
    } catch (const std::exception& e) {
        error = path + ": " + e.what();
    }
    return false;
}

// A file this module cannot open (missing, not EXR, damaged) is declined: the general
// module reads the same file and says why it fails.
std::unique_ptr<Imf::MultiPartInputFile> openFile(const std::string& path)
{
    if (lowerExtension(path) != "exr")
        throw Declined();
    try {
        return std::make_unique<Imf::MultiPartInputFile>(path.c_str(), decodeThreads());
    } catch (const std::exception&) {
        throw Declined();
    }
}

bool read(const std::string& path, ImageFile& out, bool pixels, bool (*stop)(), bool& stopped, std::string& error)
{
    return guarded(
        path, error,
        [&] {
            const std::unique_ptr<Imf::MultiPartInputFile> file = openFile(path);
            Shape s = shapeOf(*file, path);
            ImageFile image;
            image.pixelAspect = s.pixelAspect;
            image.sourceType = s.type;
            if (pixels) {
                const int nc = int(s.view.channels.size());
                s.view.pixels.resize(size_t(s.view.width) * s.view.height * nc);
                std::vector<ChannelTarget> targets;
                for (int c = 0; c < nc; ++c)
                    targets.push_back({c, s.view.pixels.data() + c, nc, std::ptrdiff_t(s.view.width) * nc});
                try {
                    decodeInto(*file, s, targets, stop);
                } catch (const std::exception& e) {
                    fail(path, std::string("cannot read pixels: ") + e.what());
                }
            }
            image.views.push_back(std::move(s.view));
            out = std::move(image);
        },
        &stopped);
}

bool readInto(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets, bool (*stop)(),
              bool& stopped, std::string& error)
{
    return guarded(
        path, error,
        [&] {
            const std::unique_ptr<Imf::MultiPartInputFile> file = openFile(path);
            const Shape s = shapeOf(*file, path);
            if (s.view.width != view.width || s.view.height != view.height || s.view.channels != view.channels)
                fail(path, "the file changed while it was being read");
            std::set<int> seen;
            for (const ChannelTarget& t : targets) {
                if (t.channel < 0 || t.channel >= int(view.channels.size()) || !t.base)
                    fail(path, "no such channel to read");
                // One slice per channel: a channel wanted twice (grey into red, green and
                // blue) goes through the general module's rows.
                if (!seen.insert(t.channel).second)
                    throw Declined();
            }
            try {
                decodeInto(*file, s, targets, stop);
            } catch (const std::exception& e) {
                fail(path, std::string("cannot read pixels: ") + e.what());
            }
        },
        &stopped);
}

Imf::Compression compressionNamed(const std::string& name)
{
    static const std::map<std::string, Imf::Compression> names = {
        {"", Imf::ZIP_COMPRESSION},        {"none", Imf::NO_COMPRESSION}, {"rle", Imf::RLE_COMPRESSION},
        {"zips", Imf::ZIPS_COMPRESSION},   {"zip", Imf::ZIP_COMPRESSION}, {"piz", Imf::PIZ_COMPRESSION},
        {"pxr24", Imf::PXR24_COMPRESSION}, {"b44", Imf::B44_COMPRESSION}, {"dwaa", Imf::DWAA_COMPRESSION},
        {"dwab", Imf::DWAB_COMPRESSION}};
    const auto it = names.find(name);
    if (it == names.end())
        throw Declined();
    return it->second;
}

Imf::PixelType pixelTypeFor(SampleType type, SampleType source)
{
    switch (type) {
    case SampleType::Half:
        return Imf::HALF;
    case SampleType::Float:
        return Imf::FLOAT;
    case SampleType::Automatic:
        return source == SampleType::Half ? Imf::HALF : Imf::FLOAT;
    default:
        throw Declined(); // integer samples: the general module's choice
    }
}

// Rows encoded between two looks at `stop`: a few blocks of 32 lines per thread.
constexpr int kRowsPerStep = 256;

bool write(const std::string& file, const std::string& path, const ImageFile& image, SampleType type,
           const std::string& compression, bool (*stop)(), bool& stopped, std::string& error)
{
    stopped = false;
    return guarded(path, error, [&] {
        if (lowerExtension(path) != "exr" || image.views.size() != 1 || !image.views[0].name.empty())
            throw Declined();
        const ImageView& v = image.views[0];
        const Imf::Compression method = compressionNamed(compression);
        const Imf::PixelType sample = pixelTypeFor(type, image.sourceType);
        const size_t nc = v.channels.size();
        if (v.width <= 0 || v.height <= 0 || nc == 0 ||
            (v.sources.empty() ? v.pixels.size() != size_t(v.width) * v.height * nc : v.sources.size() != nc))
            fail(path, "view '" + v.name + "' has no pixels");
        if (std::set<std::string>(v.channels.begin(), v.channels.end()).size() != nc)
            throw Declined();

        Imf::Header header(v.width, v.height, float(image.pixelAspect));
        header.compression() = method;
        std::vector<ChannelSource> sources = v.sources;
        for (size_t c = 0; c < nc; ++c) {
            header.channels().insert(v.channels[c], Imf::Channel(sample));
            if (v.sources.empty())
                sources.push_back(
                    {v.pixels.data() + c, std::ptrdiff_t(nc), std::ptrdiff_t(v.width) * std::ptrdiff_t(nc)});
        }
        // The library writes the type the file holds: float rows go from where they lie,
        // half rows are converted a step at a time into `halves` (channel after channel).
        std::vector<half> halves(sample == Imf::HALF ? size_t(v.width) * nc * kRowsPerStep : 0);
        try {
            Imf::OutputFile out(file.c_str(), header, encodeThreads());
            for (int y = 0; y < v.height; y += kRowsPerStep) {
                if (stop()) {
                    stopped = true;
                    throw Stopped();
                }
                const int rows = std::min(kRowsPerStep, v.height - y);
                Imf::FrameBuffer frame;
                for (size_t c = 0; c < nc; ++c) {
                    // File row y is host row height - 1 - y.
                    const std::ptrdiff_t xStride = sources[c].xStride, yStride = sources[c].yStride;
                    const float* top = sources[c].base + std::ptrdiff_t(v.height - 1) * yStride;
                    if (sample == Imf::FLOAT) {
                        frame.insert(v.channels[c],
                                     Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(const_cast<float*>(top)),
                                                size_t(xStride) * sizeof(float),
                                                size_t(-yStride * std::ptrdiff_t(sizeof(float)))));
                        continue;
                    }
                    half* plane = halves.data() + c * size_t(v.width) * kRowsPerStep;
                    for (int r = 0; r < rows; ++r) {
                        const float* in = top - std::ptrdiff_t(y + r) * yStride;
                        half* o = plane + size_t(r) * v.width;
                        for (int x = 0; x < v.width; ++x)
                            o[x] = half(in[std::ptrdiff_t(x) * xStride]);
                    }
                    // Addressed by file row: row y of the file is the step's first.
                    char* base = reinterpret_cast<char*>(reinterpret_cast<std::intptr_t>(plane) -
                                                         std::intptr_t(y) * v.width * std::intptr_t(sizeof(half)));
                    frame.insert(v.channels[c],
                                 Imf::Slice(Imf::HALF, base, sizeof(half), size_t(v.width) * sizeof(half)));
                }
                out.setFrameBuffer(frame);
                out.writePixels(rows);
            }
        } catch (const Stopped&) {
            throw Declined(); // `stopped` tells the host
        } catch (const std::exception& e) {
            if (stop()) {
                stopped = true;
                throw Declined();
            }
            fail(path, std::string("cannot write pixels: ") + e.what());
        }
    });
}

bool canWrite(const std::string& path) { return lowerExtension(path) == "exr"; }

const ImageCodec codec = {kImageCodecVersion, read, readInto, write, canWrite};

} // namespace

} // namespace Ambrel

extern "C" __attribute__((visibility("default"))) const Ambrel::ImageCodec* ambrelExrCodec() { return &Ambrel::codec; }
