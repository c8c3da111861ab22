#pragma once

// The output-format knobs of the spherical transform and the computation of
// a format from the input: 0 "To Format" (the format knob), 1 "To Width"
// (given width), 2 "To Scale" (input width times scale); the height follows
// the output projection's aspect ratio.

#include <Norv/Image/Format.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

class FormatManager {
public:
    enum Mode { eToFormat = 0, eToWidth = 1, eToScale = 2 };

    explicit FormatManager(Norv::Image::Op* owner);
    virtual ~FormatManager();

    void knobs(Norv::Image::Knob_Callback f);
    bool knobChanged(Norv::Image::Knob* k);
    bool computesFormat() const { return formatMode_ == eToWidth || formatMode_ == eToScale; }
    const Norv::Image::FormatPair& formats() const { return formats_; }
    int mode() const { return formatMode_; }

    // The format of the mode for an input format, proxy scale factors and
    // aspect ratio (height / width) into `result`; false when too large.
    bool computeFormat(const Norv::Image::Format& input, Norv::Image::Format& result, float sx, float sy,
                       float aspect) const;
    static bool formatTooLarge(unsigned width, unsigned height);

private:
    Norv::Image::Op* owner_;
    int formatMode_ = eToScale;
    Norv::Image::FormatPair formats_;
    int width_ = 2048;
    double scale_ = 1.0;
};

} // namespace Research
} // namespace Quennel
