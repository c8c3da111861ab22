// An operator for the tests only: its render throws one exception of the family
// its `family` knob names, with the text of its `text` knob, so that a test sees
// what of each reaches the user through the plug-in base and `ambrel render`.
#include <Norv/Image/Description.h>
#include <Norv/Image/Knobs.h>

#include <stdexcept>
#include <string>

#include "Base/qnException.h"
#include "PluginBase/qirPlanarIop.h"
#include "libTessimVR/Base/qnLibraryException.h"

namespace {

const char* const kFamilies[] = {"core", "library", "standard", "other", nullptr};

class RenderErrorTestOp : public Quennel::Research::ResearchQirPlanarIop {
public:
    explicit RenderErrorTestOp(Norv::Image::Node* node) : ResearchQirPlanarIop(node) {}
    const char* Class() const override { return "PluginBaseTestRenderError"; }
    const char* node_help() const override { return "Test operator whose render throws."; }

    void knobs(Norv::Image::Knob_Callback f) override
    {
        Norv::Image::Enumeration_knob(f, &family_, kFamilies, "family", "family");
        Norv::Image::String_knob(f, &text_, "text", "text");
    }

    bool doRenderPlane(Norv::Image::ImagePlane&) override
    {
        switch (family_) {
        case 0: {
            Quennel::Base::Exception e;
            e.addInfo("UserMessage", text_);
            throw e;
        }
        case 1:
            throw Quennel::Exceptions::BadValue(QN_THROW_SITE("RenderErrorTestOp"), text_);
        case 2:
            throw std::runtime_error(text_);
        default:
            throw 7;
        }
    }

private:
    int family_ = 0;
    std::string text_;
};

Norv::Image::Op* build(Norv::Image::Node* node) { return new RenderErrorTestOp(node); }

const Norv::Image::Op::Description description("PluginBaseTestRenderError", build);

} // namespace
