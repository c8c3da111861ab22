// Constant: one colour over a whole format.
#include "BuiltinOps.h"

#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <algorithm>

namespace Ambrel {

using namespace Norv::Image;

namespace {

const Format& defaultFormat()
{
    static const Format* f = Format::add(Format(2048, 1024, 1.0));
    return *f;
}

class ConstantOp : public Iop {
public:
    explicit ConstantOp(Node* node) : Iop(node)
    {
        format_.format = format_.fullSizeFormat = const_cast<Format*>(&defaultFormat());
    }

    const char* Class() const override { return "Constant"; }
    const char* node_help() const override { return "One colour (red, green, blue, alpha) over the whole format."; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        Color_knob(f, color_, "color", "color");
        Float_knob(f, &alpha_, "alpha", "alpha");
        Format_knob(f, &format_, "format", "format");
    }

    void _validate(bool) override
    {
        const Format& fmt = format_.format ? *format_.format : defaultFormat();
        info_ = IopInfo();
        info_.format(fmt);
        info_.full_size_format(format_.fullSizeFormat ? *format_.fullSizeFormat : fmt);
        info_.set(0, 0, fmt.width(), fmt.height());
        info_.channels(Mask_RGBA);
    }

    void engine(int, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float v = 0.0f;
            if (c >= Chan_Red && c <= Chan_Blue)
                v = color_[c - Chan_Red];
            else if (c == Chan_Alpha)
                v = alpha_;
            float* out = row.writable(c);
            std::fill(out + x, out + r, v);
        }
    }

private:
    float color_[3] = {0.0f, 0.0f, 0.0f};
    float alpha_ = 0.0f;
    FormatPair format_;
};

} // namespace

Op* buildConstant(Node* node) { return new ConstantOp(node); }

} // namespace Ambrel
