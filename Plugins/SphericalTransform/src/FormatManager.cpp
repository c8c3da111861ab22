/*
 * Offers three ways to choose the output size, shows only the knob that the current mode uses, and
 * works out a size from the input. knobChanged() picks the visible knob from the stored mode, and
 * computeFormat() turns mode, input and aspect ratio into a format, preferring one the host
 * already has.
 */
#include <SphericalTransform/FormatManager.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Op.h>

#include <cmath>

namespace Quennel {
namespace Research {

using Norv::Image::Format;
using Norv::Image::Knob;

namespace {

// The order follows the Mode enum, since the chosen index is stored in formatMode_; the null ends
// the list.
const char* const kModes[] = {"To Format", "To Width", "To Scale", nullptr};

const char* const kModeTooltip =
    "Format\tSpecify which format to use or how to compute it starting from the input.\n\n"
    "To Format\tForce the specified format as output format. When using camera type projections (e.g. "
    "rectilinear), the sensor size height parameter will be ignored.\n\n"
    "To Width\tOutput format will have specified width, while height will be computed according to the "
    "output projection type ratio.\n\n"
    "To Scale\tOutput format will have its width computed from the input format width, while height will be "
    "computed according to the output projection type ratio.";

} // namespace

FormatManager::FormatManager(Norv::Image::Op* owner) : owner_(owner) {}

FormatManager::~FormatManager() = default;

void FormatManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Enumeration_knob(f, &formatMode_, kModes, "formatMode", "Format");
    Tooltip(f, kModeTooltip);
    Format_knob(f, &formats_, "format", "Output Format");
    Tooltip(f, "Specify the output format");
    Int_knob(f, &width_, "width", "Width");
    ClearFlags(f, Knob::SLIDER);
    Tooltip(f, "Set the width of the output.");
    // Shares the label "Width" with the knob above; knobChanged() shows at most one of the two.
    Float_knob(f, &scale_, "scale", "Width");
    Tooltip(f, "Set the scaling factor multipling input width to obtain output width");
}

bool FormatManager::knobChanged(Knob* k)
{
    // The panel sentinel is handled too, so that visibility is set without an edit to one of these
    // knobs.
    if (k != Knob::showPanel &&
        !(k && (k->name() == "formatMode" || k->name() == "width" || k->name() == "format" || k->name() == "scale")))
        return false;
    if (!owner_)
        return true;
    const auto show = [this](const char* name, bool on) {
        if (Knob* knob = owner_->knob(name))
            knob->visible(on);
    };
    show("format", formatMode_ == eToFormat);
    show("width", formatMode_ == eToWidth);
    show("scale", formatMode_ == eToScale);
    return true;
}

bool FormatManager::formatTooLarge(unsigned width, unsigned height)
{
    // Dividing avoids the 32-bit overflow of width * height: 65536 x 65536 would wrap to 0, but
    // 2^28 / 65536 = 4096 is below 65536 and is refused. 16384 x 16384 is exactly the limit and
    // passes, as does a zero size.
    constexpr unsigned kLimit = 268435456u; // 2^28 pixels
    return (width != 0 && kLimit / width < height) || (height != 0 && kLimit / height < width);
}

bool FormatManager::computeFormat(const Format& input, Format& result, float sx, float sy, float aspect) const
{
    long long width, height;
    if (formatMode_ == eToWidth) {
        // Adding 0.5 before the cast rounds positive sizes to the nearest pixel. Width 2048 with
        // sx = sy = 0.5 and aspect 0.5 gives 1024 x 512; the height starts from the unscaled
        // width, so sx does not enter it.
        width = static_cast<long long>(sx * static_cast<float>(width_) + 0.5f);
        height = static_cast<long long>(static_cast<float>(width_) * aspect * sy + 0.5f);
    } else if (formatMode_ == eToScale) {
        const double w = static_cast<double>(input.w()) * scale_;
        // Height comes from the unrounded width, so rounding errors do not add up. An input 1921
        // wide at scale 0.5 gives 960.5, which rint takes to the even 960 in the default rounding
        // mode. sx and sy play no part here.
        width = static_cast<long long>(std::rint(w));
        height = static_cast<long long>(std::rint(w * aspect));
    } else {
        width = input.width();
        height = input.height();
    }
    // Negative or absurd sizes never reach the host's format list.
    if (width < 0 || height < 0 || width > 0x7fffffff || height > 0x7fffffff)
        return false;
    const double pa = input.pixel_aspect();
    // A known format is returned before the pixel limit is tested, so the limit applies only to
    // newly made ones. On false, `result` is left untouched.
    if (const Format* known = Format::findExisting(static_cast<int>(width), static_cast<int>(height), pa)) {
        result = *known;
        return true;
    }
    if (formatTooLarge(static_cast<unsigned>(width), static_cast<unsigned>(height)))
        return false;
    result = Format(static_cast<int>(width), static_cast<int>(height), pa);
    return true;
}

} // namespace Research
} // namespace Quennel
