// Constant: one colour over a whole format. Also a material: renderers read
// "color" and "channels".
#include "BuiltinOps.h"

#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <algorithm>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Format::add runs once, on the first call; later calls share the same registered format of 2048 x
// 1024 with square pixels.
const Format& defaultFormat()
{
    static const Format* f = Format::add(Format(2048, 1024, 1.0));
    return *f;
}

class ConstantOp : public Iop {
public:
    explicit ConstantOp(Node* node) : Iop(node)
    {
        // FormatPair holds non-const pointers, hence the cast. Set here, the knob has a format to
        // show before a script gives one.
        format_.format = format_.fullSizeFormat = const_cast<Format*>(&defaultFormat());
    }

    const char* Class() const override { return "Constant"; }
    const char* node_help() const override
    {
        return "One colour over the whole format: the components of color go to the channels, in order.";
    }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        AColor_knob(f, color_, "color", "color");
        ChannelMask_knob(f, &channels_, "channels", "channels");
        Format_knob(f, &format_, "format", "format");
        // Scripts from before color had its alpha.
        Obsolete_knob(f, "alpha", "knob color.3 $value");
    }

    void _validate(bool) override
    {
        // Either pointer may be null: the format then falls back to the default, and the full size
        // to the format chosen here.
        const Format& fmt = format_.format ? *format_.format : defaultFormat();
        info_ = IopInfo();
        info_.format(fmt);
        info_.full_size_format(format_.fullSizeFormat ? *format_.fullSizeFormat : fmt);
        info_.set(0, 0, fmt.width(), fmt.height());
        info_.channels(channels_);
    }

    void engine(int, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            // The i-th channel of the set takes component i.
            float v = 0.0f;
            int i = 0;
            // The position within channels_ picks the component, not the channel's own number.
            // With channels_ holding green and alpha, green takes color_[0] and alpha color_[1]. A
            // channel outside the set, or past the fourth place, gets 0.
            for (Channel own : channels_) {
                if (own == c) {
                    v = i < 4 ? color_[i] : 0.0f;
                    break;
                }
                ++i;
            }
            float* out = row.writable(c);
            // Fills from x up to, but not including, r.
            std::fill(out + x, out + r, v);
        }
    }

private:
    float color_[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    ChannelSet channels_ = Mask_RGBA;
    FormatPair format_;
};

} // namespace

Op* buildConstant(Node* node) { return new ConstantOp(node); }

} // namespace Ambrel
