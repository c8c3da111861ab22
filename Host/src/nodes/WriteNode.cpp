// Write: what reaches it goes to files (see Render.cpp for the writing).
#include "BuiltinOps.h"

#include "ambrel/BuiltinNodes.h"
#include "../files/FileNames.h"

#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include <sstream>
#include <stdexcept>

namespace Ambrel {

using namespace Norv::Image;

namespace {
// The choices a Write node offers and the answers the file writer asks it for. Each knob stores
// its choice as an item number, so the order of these lists is what the getters and the kFormats
// table rely on, and nullptr ends each list. The getters call refresh() before they read a member.
// compressionFor() takes the path being written, since the extension decides which compressions
// exist.
const char* const kChannelItems[] = {"rgb", "rgba", "all", nullptr};
const char* const kTypeItems[] = {"auto", "8 bit", "16 bit", "16 bit half", "32 bit float", nullptr};
// New items go at the end: scripts may hold an item's number.
const char* const kCompressionItems[] = {"none",     "rle",  "zip (scanline)", "zip (16 lines)", "piz",
                                         "pxr24",    "b44",  "dwaa",           "dwab",           "lzw",
                                         "packbits", nullptr};
// The closing nullptr is not an item: 12 entries give a count of 11, numbers 0 to 10.
constexpr int kCompressionCount = int(sizeof kCompressionItems / sizeof *kCompressionItems) - 1;

// What each format offers: the image library's name of each item, null where it has none.
// PNG is always deflated; "none" is its level 0.
struct FormatCompressions {
    const char* extensions[3];
    // Indexed by the item numbers of kCompressionItems, so a new item needs its column in every
    // row; a column left out is null and counts as not offered.
    const char* names[kCompressionCount];
};
// EXR tells the two zip items apart ("zips" for one scanline, "zip" for 16 lines); TIFF and PNG
// take either one as plain "zip". A format without a row has no choice to check.
const FormatCompressions kFormats[] = {
    {{"exr"}, {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "dwaa", "dwab", nullptr, nullptr}},
    {{"tif", "tiff"}, {"none", nullptr, "zip", "zip", nullptr, nullptr, nullptr, nullptr, nullptr, "lzw", "packbits"}},
    {{"png"}, {"none", nullptr, "zip", "zip", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
};
} // namespace

WriteOp::WriteOp(Node* node) : NoIop(node) {}

const char* WriteOp::node_help() const
{
    return "Writes its input to files: the format follows the extension (exr, png, jpg, tif, hdr). A frame "
           "number in the name (%04d or ####) gives one file per frame. Several views go into one EXR, or "
           "into one file per view with %V in the name.";
}

void WriteOp::knobs(Knob_Callback f)
{
    String_knob(f, &file_, "file", "file");
    Tooltip(f, "Output file; %04d or #### stand for the frame number, %V for the view name.");
    Enumeration_knob(f, &channels_, kChannelItems, "channels", "channels");
    Tooltip(f, "Which of the input's channels to write; PNG and JPEG take at most red, green, blue and alpha.");
    Enumeration_knob(f, &datatype_, kTypeItems, "datatype", "data type");
    Tooltip(f, "Sample type in the file; auto keeps the type the pixels were read with when the format holds it, "
               "else 32-bit float for EXR, TIFF and HDR, 8 bits for PNG and JPEG.");
    Enumeration_knob(f, &compression_, kCompressionItems, "compression", "compression");
    Tooltip(f, "How EXR, TIFF and PNG files are compressed. EXR: zip (16 lines) is lossless and quick to read "
               "back, piz suits grainy pictures, pxr24, b44, dwaa and dwab lose precision. TIFF: none, zip, lzw or "
               "packbits. PNG: none or zip. JPEG and HDR have no choice.");
    String_knob(f, &views_, "views", "views");
    Tooltip(f, "Names of the views to write, separated by blanks; empty writes every view of the script.");
}

const std::string& WriteOp::file() const
{
    refresh();
    return file_;
}

int WriteOp::channelChoice() const
{
    refresh();
    return channels_;
}

// Automatic also covers any number without a case here, so an unknown value is never an error.
SampleType WriteOp::sampleType() const
{
    refresh();
    switch (datatype_) {
    case kUInt8:
        return SampleType::UInt8;
    case kUInt16:
        return SampleType::UInt16;
    case kHalf:
        return SampleType::Half;
    case kFloat:
        return SampleType::Float;
    default:
        return SampleType::Automatic;
    }
}

// Looks up the item in the row whose extension matches. For "out.tif", item 9 gives "lzw", while
// item 4 (piz) throws with the node's name and the items TIFF does have.
std::string WriteOp::compressionFor(const std::string& path) const
{
    refresh();
    // A number outside 0 to 10 falls back to the 16-line zip, which keeps the index into names
    // within its array.
    const int item = compression_ >= 0 && compression_ < kCompressionCount ? compression_ : int(kZip16Lines);
    const std::string ext = lowerExtension(path);
    for (const FormatCompressions& format : kFormats)
        for (const char* e : format.extensions) {
            if (!e || ext != e)
                continue;
            if (format.names[item])
                return format.names[item];
            // Lists the knob's own labels, not the library's names, so the message shows words the
            // user can pick.
            std::string offered;
            for (int i = 0; i < kCompressionCount; ++i)
                if (format.names[i])
                    offered += (offered.empty() ? "" : ", ") + std::string(kCompressionItems[i]);
            throw std::invalid_argument("node '" + node()->name() +
                                        "': knob 'compression': " + kCompressionItems[item] +
                                        " is not a compression of ." + ext + " files (they offer " + offered + ")");
        }
    // An extension without a row, such as jpg or hdr, gives an empty name whatever the knob says,
    // without an error.
    return "";
}

// Splits at any run of whitespace and keeps order and repeats: "left  right" gives two names. A
// blank knob gives an empty list, which callers have to take as every view.
std::vector<std::string> WriteOp::viewNames() const
{
    refresh();
    std::istringstream in(views_);
    std::vector<std::string> names;
    for (std::string v; in >> v;)
        names.push_back(v);
    return names;
}

Op* buildWrite(Node* node) { return new WriteOp(node); }

} // namespace Ambrel
