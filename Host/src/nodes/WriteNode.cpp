// Write: what reaches it goes to files (see Render.cpp for the writing).
#include "BuiltinOps.h"

#include "ambrel/BuiltinNodes.h"

#include <Norv/Image/Knobs.h>

#include <sstream>

namespace Ambrel {

using namespace Norv::Image;

namespace {
const char* const kChannelItems[] = {"rgb", "rgba", "all", nullptr};
const char* const kTypeItems[] = {"auto", "8 bit", "16 bit", "16 bit half", "32 bit float", nullptr};
const char* const kCompressionItems[] = {"none", "rle", "zip (scanline)", "zip (16 lines)", "piz", "pxr24",
                                         "b44", "dwaa", "dwab", nullptr};
// The image library's names of the same, item for item.
const char* const kCompressionNames[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "dwaa", "dwab"};
}  // namespace

WriteOp::WriteOp(Node* node) : NoIop(node) {}

const char* WriteOp::node_help() const {
  return "Writes its input to files: the format follows the extension (exr, png, jpg, tif, hdr). A frame "
         "number in the name (%04d or ####) gives one file per frame. Several views go into one EXR, or "
         "into one file per view with %V in the name.";
}

void WriteOp::knobs(Knob_Callback f) {
  String_knob(f, &file_, "file", "file");
  Tooltip(f, "Output file; %04d or #### stand for the frame number, %V for the view name.");
  Enumeration_knob(f, &channels_, kChannelItems, "channels", "channels");
  Tooltip(f, "Which of the input's channels to write; PNG and JPEG take at most red, green, blue and alpha.");
  Enumeration_knob(f, &datatype_, kTypeItems, "datatype", "data type");
  Tooltip(f, "Sample type in the file; auto keeps the type the pixels were read with when the format holds it, "
             "else 32-bit float for EXR, TIFF and HDR, 8 bits for PNG and JPEG.");
  Enumeration_knob(f, &compression_, kCompressionItems, "compression", "compression");
  Tooltip(f, "How EXR files are compressed; zip (16 lines) is lossless and quick to read back, "
             "piz suits grainy pictures, pxr24, b44, dwaa and dwab lose precision.");
  String_knob(f, &views_, "views", "views");
  Tooltip(f, "Names of the views to write, separated by blanks; empty writes every view of the script.");
}

const std::string& WriteOp::file() const {
  refresh();
  return file_;
}

int WriteOp::channelChoice() const {
  refresh();
  return channels_;
}

SampleType WriteOp::sampleType() const {
  refresh();
  switch (datatype_) {
    case kUInt8: return SampleType::UInt8;
    case kUInt16: return SampleType::UInt16;
    case kHalf: return SampleType::Half;
    case kFloat: return SampleType::Float;
    default: return SampleType::Automatic;
  }
}

std::string WriteOp::compression() const {
  refresh();
  const int n = int(sizeof kCompressionNames / sizeof *kCompressionNames);
  return kCompressionNames[compression_ >= 0 && compression_ < n ? compression_ : int(kZip16Lines)];
}

std::vector<std::string> WriteOp::viewNames() const {
  refresh();
  std::istringstream in(views_);
  std::vector<std::string> names;
  for (std::string v; in >> v;) names.push_back(v);
  return names;
}

Op* buildWrite(Node* node) { return new WriteOp(node); }

}  // namespace Ambrel
