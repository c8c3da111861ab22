#include "ambrel/ImageFile.h"

#include "FileTarget.h"
#include "HostModules.h"
#include "ambrel/Render.h"
#include "files/FileNames.h"
#include "files/ImageCodec.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace Ambrel {

const ImageView* ImageFile::view(const std::string& name) const
{
    for (const ImageView& v : views)
        if (v.name == name)
            return &v;
    return nullptr;
}

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what) { throw ImageFileError(path + ": " + what); }

const ImageCodec* loadCodec(const char* name, const char* builtPath, const char* symbol, std::string& error)
{
    std::string path;
    auto entry = reinterpret_cast<const ImageCodec* (*)()>(openHostModule(name, builtPath, symbol, path, error));
    if (!entry && path.empty())
        error = std::string("the image file module ") + name + " is not installed";
    if (!entry)
        return nullptr;
    const ImageCodec* codec = entry();
    if (!codec || codec->version != kImageCodecVersion) {
        error = path + " is not this host's image file module";
        return nullptr;
    }
    return codec;
}

// Opened once, on the first file read or written.
const ImageCodec& codecFor(const std::string& path)
{
    static std::once_flag once;
    static const ImageCodec* codec = nullptr;
    static std::string error;
    std::call_once(
        once, [] { codec = loadCodec(AMBREL_IMAGE_MODULE_NAME, AMBREL_IMAGE_MODULE_PATH, "ambrelImageCodec", error); });
    if (!codec)
        fail(path, error);
    return *codec;
}

// The EXR module, for EXR files, when it is installed: it takes the usual files without
// loading the general module (see ExrCodec.cpp). Null for other files, or when it is
// missing, which only makes EXR files slower.
const ImageCodec* exrCodecFor(const std::string& path)
{
    static std::once_flag once;
    static const ImageCodec* codec = nullptr;
    if (lowerExtension(path) != "exr")
        return nullptr;
    std::call_once(once, [] {
        std::string error;
        codec = loadCodec(AMBREL_EXR_MODULE_NAME, AMBREL_EXR_MODULE_PATH, "ambrelExrCodec", error);
    });
    return codec;
}

// An interrupt stops a long decode between chunks of rows.
[[noreturn]] void stoppedReading(const std::string& path) { fail(path, "reading stopped by an interrupt"); }

// Reading opens a file twice (its size, then its pixels): a FIFO would block the open
// until a writer came and then lose what the first read took; a folder or a device
// would be read as if a picture. A missing file is left to the readers' words.
void refuseAllButFiles(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return;
    const char* what = S_ISDIR(st.st_mode)                          ? "it is a folder"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "it is a device"
                       : S_ISFIFO(st.st_mode)                       ? "it is a FIFO (a named pipe)"
                       : S_ISSOCK(st.st_mode)                       ? "it is a socket"
                                                                    : "it is not a regular file";
    fail(path, std::string("cannot open image: ") + what);
}

ImageFile readWith(const std::string& path, bool pixels)
{
    refuseAllButFiles(path);
    ImageFile out;
    std::string error;
    bool stopped = false;
    if (const ImageCodec* exr = exrCodecFor(path)) {
        if (exr->read(path, out, pixels, rendersInterrupted, stopped, error))
            return out;
        if (stopped)
            stoppedReading(path);
        if (!error.empty())
            throw ImageFileError(error);
    }
    if (!codecFor(path).read(path, out, pixels, rendersInterrupted, stopped, error)) {
        if (stopped)
            stoppedReading(path);
        throw ImageFileError(error);
    }
    return out;
}

} // namespace

ImageFile readImageFile(const std::string& path) { return readWith(path, true); }

ImageFile readImageHeader(const std::string& path) { return readWith(path, false); }

bool readImageInto(const std::string& path, const ImageView& view, const std::vector<ChannelTarget>& targets)
{
    refuseAllButFiles(path);
    std::string error;
    bool stopped = false;
    if (const ImageCodec* exr = exrCodecFor(path)) {
        if (exr->readInto(path, view, targets, rendersInterrupted, stopped, error))
            return true;
        if (stopped)
            stoppedReading(path);
        if (!error.empty())
            throw ImageFileError(error);
    }
    if (codecFor(path).readInto(path, view, targets, rendersInterrupted, stopped, error))
        return true;
    if (stopped)
        stoppedReading(path);
    if (!error.empty())
        throw ImageFileError(error);
    return false;
}

std::string sampleTypeName(SampleType type)
{
    switch (type) {
    case SampleType::UInt8:
        return "uint8";
    case SampleType::UInt16:
        return "uint16";
    case SampleType::Half:
        return "half";
    case SampleType::Float:
        return "float";
    case SampleType::Automatic:
        break;
    }
    return "";
}

SampleType sampleTypeFromName(const std::string& name)
{
    for (SampleType t : {SampleType::UInt8, SampleType::UInt16, SampleType::Half, SampleType::Float})
        if (sampleTypeName(t) == name)
            return t;
    return SampleType::Automatic;
}

bool formatHoldsViews(const std::string& path) { return lowerExtension(path) == "exr"; }

FormatChannels formatChannels(const std::string& path)
{
    const std::string ext = lowerExtension(path);
    if (ext == "png")
        return FormatChannels::RGBA;
    if (ext == "jpg" || ext == "jpeg" || ext == "hdr")
        return FormatChannels::RGB;
    return FormatChannels::Any;
}

bool canWriteFormat(const std::string& path)
{
    if (lowerExtension(path).empty())
        return false;
    if (const ImageCodec* exr = exrCodecFor(path); exr && exr->canWrite(path))
        return true;
    return codecFor(path).canWrite(path);
}

namespace {

// A file beside the target with the same extension, so that the writer picks
// the same format; renamed over the target only once it is complete. The
// name fits the file-name limit whatever the target's length.
std::string temporaryPathFor(const std::string& path)
{
    const std::string dir = folderOf(path);
    std::string base = path.substr(dir.size());
    const std::string tail = "." + std::to_string(::getpid()) + ".tmp." + lowerExtension(path);
    const long most = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    const size_t room = size_t(most > 0 ? most : 255);
    if (1 + base.size() + tail.size() > room)
        base.resize(room > tail.size() + 1 ? room - tail.size() - 1 : 0);
    return dir + "." + base + tail;
}

// The temporary file being written, for a signal that ends the process
// before the write can clean up (plain storage: read in a handler).
char unfinishedPath[4096];
std::atomic<bool> unfinishedSet{false};

} // namespace

UnfinishedFile::UnfinishedFile(const std::string& path)
{
    if (path.size() >= sizeof unfinishedPath)
        return;
    std::memcpy(unfinishedPath, path.c_str(), path.size() + 1);
    unfinishedSet = true;
}

UnfinishedFile::~UnfinishedFile() { unfinishedSet = false; }

void writeImageFile(const std::string& path, const ImageFile& image, SampleType type, const std::string& compression)
{
    // The finished file goes where a link points; anything but a plain file is
    // left alone rather than replaced.
    const FileTarget target = resolveFileTarget(path);
    if (target.linkLoop)
        fail(path, "its symbolic links make a loop");
    if (target.exists && !target.regular)
        fail(path, "not a regular file");
    const std::string folder = folderOf(target.path);
    if (!folder.empty()) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            fail(path, "folder " + folder.substr(0, folder.size() - 1) + " does not exist");
    }
    const std::string temporary = temporaryPathFor(target.path);
    UnfinishedFile unfinished(temporary);
    // Made here, so that a folder that takes no new file is named with the reason, and
    // not through the libraries' words about the temporary file.
    if (const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); fd >= 0)
        ::close(fd);
    else
        fail(path, "cannot write: no new file can be made in " +
                       (folder.empty() ? std::string("the current folder") : folder.substr(0, folder.size() - 1)) +
                       " (" + std::strerror(errno) + ")");
    try {
        bool stopped = false;
        std::string error;
        const ImageCodec* exr = exrCodecFor(path);
        const bool written =
            exr && exr->write(temporary, path, image, type, compression, rendersInterrupted, stopped, error);
        if (!written &&
            (stopped || !error.empty() ||
             !codecFor(path).write(temporary, path, image, type, compression, rendersInterrupted, stopped, error))) {
            if (stopped)
                throw RenderInterrupted();
            throw ImageFileError(error);
        }
        // An interrupt that came once the file was complete still keeps the old one.
        if (rendersInterrupted())
            throw RenderInterrupted();
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
    if (std::rename(temporary.c_str(), target.path.c_str()) != 0) {
        std::remove(temporary.c_str());
        fail(path, std::string("cannot write: ") + std::strerror(errno));
    }
}

void removeUnfinishedFile()
{
    if (unfinishedSet)
        ::unlink(unfinishedPath);
}

} // namespace Ambrel
