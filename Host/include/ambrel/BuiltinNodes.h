// The node classes the host itself provides: Read, Write, Constant,
// ModifyMetaData and JoinViews ("Black" comes with the library).
#pragma once

#include "ambrel/ImageFile.h"

#include <Norv/Image/Channel.h>
#include <Norv/Image/NoIop.h>

#include <string>
#include <vector>

namespace Ambrel {

// Adds the built-in classes to the registry; later calls do nothing.
void registerBuiltinNodes();

// File channel names ("R", "G", "B", "A", "Z", "diffuse.R") and the host's
// channels: R, G, B, A and Z are the built-ins, every other name is a
// channel of that name (created on first use).
Norv::Image::Channel channelForFileName(const std::string& name);
std::string fileNameForChannel(Norv::Image::Channel channel);

// Ops that hold data of one frame (a decoded file) drop it when the render
// driver has written that frame; asked again, they validate and load anew.
class FrameData {
public:
    virtual ~FrameData() = default;
    virtual void releaseFrame() = 0;
};

// Write: passes its input through; the render driver writes what reaches it.
class WriteOp : public Norv::Image::NoIop {
public:
    enum Channels { kRGB = 0, kRGBA = 1, kAllChannels = 2 };
    enum DataType { kAutoType = 0, kUInt8 = 1, kUInt16 = 2, kHalf = 3, kFloat = 4 };
    enum Compression { kZip16Lines = 3 };

    explicit WriteOp(Norv::Image::Node* node);
    const char* Class() const override { return "Write"; }
    const char* node_help() const override;
    void knobs(Norv::Image::Knob_Callback f) override;

    // The knob values at the op's output context.
    const std::string& file() const;
    int channelChoice() const;
    SampleType sampleType() const;
    // The compression for files like `path` as the image library names it ("zip", "piz",
    // "lzw", ...); "" for formats without a choice. Throws std::invalid_argument naming the
    // node and the knob when the format does not offer the chosen one.
    std::string compressionFor(const std::string& path) const;
    // View names to write; empty: every view of the script.
    std::vector<std::string> viewNames() const;

private:
    // Fields are stored from the knobs on demand; asking for a knob does it.
    void refresh() const { (void)knob(0); }

    std::string file_;
    int channels_ = kRGBA;
    int datatype_ = kAutoType;
    int compression_ = kZip16Lines;
    std::string views_;
};

} // namespace Ambrel
