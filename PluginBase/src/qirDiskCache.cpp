/*
 * Keeps image channels on disk between uses, each channel as its own cache file made of a short
 * header and the raw samples. The two write functions check that their source holds one contiguous
 * block per channel, then share one loop that writes the missing or invalid entries. Reading
 * accepts an entry only if its size and header match, and copies it straight into the plane. The
 * channel sets returned tell the caller which channels were really read or written, since one may
 * fail while others succeed.
 */
#include "PluginBase/qirDiskCache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>
#include <unistd.h>

#include "Device/qnDeviceBase.h"
#include "PluginBase/qirHostImageBridge.h"
#include "qirDiskCacheDetail.h"

namespace Quennel {
namespace AmbrelPlugins {

namespace {

using Norv::Image::Channel;
using Norv::Image::ChannelSet;
using Norv::Image::Hash;
using Norv::Image::Image_Cache;

// Atomic because setDiskCacheFileWrite may swap the function while another thread writes; each
// writer works from a loaded copy.
std::atomic<detail::FileWrite> gFileWrite{&std::fwrite};

// Gates reading, writing and the presence test: without the GUI they report nothing found and
// nothing written.
bool cacheActive() { return Norv::Image::Application::IsGUIActive(); }

// Little-endian, as the entries are laid out.
void putHeader(unsigned char header[kDiskCacheHeaderBytes])
{
    // Shifting fixes the byte order whatever the machine's own: a value 0x01020304 is stored as 04
    // 03 02 01. The magic fills bytes 0 to 3, the version bytes 4 to 7.
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<unsigned char>(kDiskCacheMagic >> (8 * i));
        header[4 + i] = static_cast<unsigned char>(kDiskCacheVersion >> (8 * i));
    }
}

bool headerMatches(const unsigned char header[kDiskCacheHeaderBytes])
{
    unsigned char expected[kDiskCacheHeaderBytes];
    // Built by the same function that writes it, so the two cannot drift apart. Raising the
    // version makes older entries mismatch, and writeChannels then replaces them.
    putHeader(expected);
    return std::equal(expected, expected + kDiskCacheHeaderBytes, header);
}

// Whether the entry's file has exactly the size of a channel of dataBytes;
// anything else is foreign, truncated or left over from a failed write.
bool entryHasSize(Image_Cache& cache, const Hash& channelKey, std::size_t dataBytes)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(cache.filename(channelKey), ec);
    // A missing file sets ec and counts as a mismatch. A float channel of 100 x 50 has 20000 data
    // bytes, so its file must hold exactly kDiskCacheHeaderBytes more than that.
    return !ec && size == kDiskCacheHeaderBytes + dataBytes;
}

// Opens the entry and reads its header; null unless size and header are
// those of a channel of dataBytes.
std::unique_ptr<Image_Cache::Reader> openValidEntry(Image_Cache& cache, const Hash& channelKey, std::size_t dataBytes)
{
    if (!entryHasSize(cache, channelKey, dataBytes))
        return nullptr;
    std::unique_ptr<Image_Cache::Reader> reader = cache.open(channelKey, false);
    if (!reader)
        return nullptr;
    unsigned char header[kDiskCacheHeaderBytes];
    // Reading the header also moves the reader to the first sample, where readPlaneFromDiskCache
    // continues.
    if (reader->read(header, sizeof header) != sizeof header || !headerMatches(header)) {
        reader->close();
        return nullptr;
    }
    return reader;
}

bool writePieces(std::FILE* file, const unsigned char* data, std::size_t bytes)
{
    const detail::FileWrite write = gFileWrite.load();
    while (bytes > 0) {
        const std::size_t piece = std::min(bytes, kDiskCacheWritePiece);
        // One item of piece bytes, so the result is 1 only if the whole piece went out. The last
        // piece may be shorter, and zero bytes succeed without a call.
        if (write(data, piece, 1, file) != 1)
            return false;
        data += piece;
        bytes -= piece;
    }
    return true;
}

// A name beside the entry that no other writer uses.
std::string temporaryName(const std::string& entry)
{
    static std::atomic<unsigned long> counter{0};
    // The process id separates processes, the counter the calls within one. The name stays in the
    // entry's directory, because rename cannot move a file across file systems.
    return entry + "." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + ".part";
}

// Writes one channel entry through a temporary file moved into place only
// when complete, so that no reader ever sees a partial entry.
bool writeEntry(Image_Cache& cache, const Hash& channelKey, const unsigned char* data, std::size_t dataBytes)
{
    // The entry is registered before its file is complete, so the failure branch below has to undo
    // this.
    if (!cache.add_file(channelKey, dataBytes + kDiskCacheHeaderBytes))
        return false;
    const std::string entry = cache.filename(channelKey);
    if (entry.empty())
        return false;
    const std::string part = temporaryName(entry);
    bool ok = false;
    if (std::FILE* file = std::fopen(part.c_str(), "wb")) {
        unsigned char header[kDiskCacheHeaderBytes];
        putHeader(header);
        const detail::FileWrite write = gFileWrite.load();
        ok = write(header, 4, 1, file) == 1 && write(header + 4, 4, 1, file) == 1 && writePieces(file, data, dataBytes);
        // fclose stands first so that it runs even after a failed write. Buffered bytes may reach
        // the disk only here, so its result decides too.
        ok = std::fclose(file) == 0 && ok;
        // Replaces an existing file in one step, and is skipped unless every byte was written and
        // closed.
        ok = ok && std::rename(part.c_str(), entry.c_str()) == 0;
    }
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(part, ec);
        // The registered (empty) entry must not count as present; keep one
        // that another writer completed meanwhile.
        if (!entryHasSize(cache, channelKey, dataBytes))
            cache.remove(channelKey);
    }
    return ok;
}

// One entry per channel h of the set, from blockOf(h), each dataBytes long.
template <class BlockOf>
ChannelSet writeChannels(const ChannelSet& channels, const Hash& key, std::size_t dataBytes, BlockOf blockOf)
{
    ChannelSet written;
    Image_Cache& cache = Image_Cache::mainCache();
    int h = 0;
    for (Channel c : channels) {
        const Hash channelKey = diskCacheChannelKey(key, c);
        // h advances before either branch below, so a skipped channel still uses up its block and
        // later channels keep theirs.
        const unsigned char* block = blockOf(h++);
        // A valid entry stays; an invalid one is replaced.
        if (cache.has_file(channelKey) && openValidEntry(cache, channelKey, dataBytes))
            continue;
        if (writeEntry(cache, channelKey, block, dataBytes))
            written.insert(c);
    }
    // Channels whose valid entry was kept are not in this set, so a missing channel does not by
    // itself mean a failure.
    return written;
}

} // namespace

namespace detail {

void setDiskCacheFileWrite(FileWrite write) { gFileWrite.store(write ? write : &std::fwrite); }

} // namespace detail

Hash diskCacheChannelKey(const Hash& key, Channel channel)
{
    Hash channelKey = key;
    channelKey.append(static_cast<int>(channel));
    return channelKey;
}

bool isPlaneInDiskCache(ChannelSet channels, const Hash& key)
{
    if (!cacheActive())
        return false;
    Image_Cache& cache = Image_Cache::mainCache();
    for (Channel c : channels) {
        // Opening is the whole test here; size and header are checked when reading. A true result
        // therefore does not promise that readPlaneFromDiskCache returns every channel. An empty
        // set gives true.
        std::unique_ptr<Image_Cache::Reader> reader = cache.open(diskCacheChannelKey(key, c), false);
        if (!reader)
            return false;
        reader->close();
    }
    return true;
}

ChannelSet readPlaneFromDiskCache(Norv::Image::ImagePlane& plane, const Hash& key)
{
    ChannelSet read;
    // An entry is one unbroken channel, which cannot be read directly into the interleaved samples
    // of a packed plane.
    if (!cacheActive() || plane.packed())
        return read;
    plane.makeWritable();
    float* data = plane.memory().getBuffer();
    // Negative sizes are raised to 0 first, as they would turn into huge values when converted to
    // size_t.
    const std::size_t samples =
        static_cast<std::size_t>(std::max(plane.width(), 0)) * static_cast<std::size_t>(std::max(plane.height(), 0));
    const std::size_t dataBytes = samples * sizeof(float);
    if (!data && dataBytes > 0)
        return read;
    Image_Cache& cache = Image_Cache::mainCache();
    for (Channel c : plane.channels()) {
        const int k = plane.chanNo(c);
        if (k < 0 || k >= plane.nComps())
            continue;
        std::unique_ptr<Image_Cache::Reader> reader = openValidEntry(cache, diskCacheChannelKey(key, c), dataBytes);
        if (!reader)
            continue;
        // A short read leaves this component partly overwritten. The channel is then absent from
        // the result, and the caller must fill it by other means.
        const bool whole = reader->read(data + k * samples, dataBytes) == dataBytes;
        reader->close();
        if (whole)
            read.insert(c);
    }
    return read;
}

ChannelSet writePlaneToDiskCache(const Norv::Image::ImagePlane& plane, const Hash& key)
{
    const ChannelSet& channels = plane.channels();
    // Packed planes have no channel blocks to write from.
    if (!cacheActive() || plane.packed() || plane.box().is_empty() || !plane.readable() ||
        static_cast<int>(channels.size()) != plane.nComps())
        return ChannelSet();
    const std::size_t samples = static_cast<std::size_t>(plane.width()) * static_cast<std::size_t>(plane.height());
    const auto* data = reinterpret_cast<const unsigned char*>(plane.readable());
    // Block h begins h * samples floats in: for 100 x 50, block 2 starts at byte 40000. This
    // pairing is why the channel count must equal the component count.
    return writeChannels(channels, key, samples * sizeof(float),
                         [&](int h) { return data + h * samples * sizeof(float); });
}

ChannelSet writeImageToDiskCache(const Qir::Image::Image& image, const ChannelSet& channels, const Hash& key)
{
    if (!cacheActive() || image.empty() || image.flags() > 1 || static_cast<int>(channels.size()) != image.components())
        return ChannelSet();
    const Quennel::Device::DeviceBase* device = image.device();
    // The blocks are handed to the file write as plain pointers, so the pixels must lie in a
    // buffer the CPU can address.
    if (!device || !device->info() || !device->info()->isHostCPU() || image.memoryKind() != Qir::Image::eBufferKind)
        return ChannelSet();
    // Only the default layout: each component one block of unpadded rows.
    const std::size_t width = static_cast<std::size_t>(image.box().width());
    const std::size_t height = static_cast<std::size_t>(image.box().height());
    const std::vector<Qir::Image::Tile>& tiles = image.tiles();
    if (tiles.size() != 1)
        return ChannelSet();
    const Qir::Image::TileLayout& layout = tiles.front().layout;
    // Padding between rows or components would end up in the file as samples. With a single
    // component, componentStride is not used and may hold anything.
    if (layout.columnStride != 1 || static_cast<std::size_t>(layout.rowStride) != width ||
        (image.components() > 1 && static_cast<std::size_t>(layout.componentStride) != width * height))
        return ChannelSet();
    // The size follows the image's own sample type, while readPlaneFromDiskCache expects floats. A
    // type of 2 bytes gives 10000 bytes for 100 x 50 instead of 20000, and such an entry is
    // skipped on reading.
    const std::size_t dataBytes = Qir::Pixel::DataSize(image.dataType()) * width * height;
    const Qir::Image::Box& box = image.box();
    return writeChannels(channels, key, dataBytes,
                         [&](int h) { return static_cast<const unsigned char*>(image.address(box.x0, box.y0, h)); });
}

} // namespace AmbrelPlugins
} // namespace Quennel
