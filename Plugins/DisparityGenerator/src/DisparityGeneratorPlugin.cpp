/*
 * Sets up the operator around the disparity solve: its names and help text, its knobs, the output
 * it announces and the input it asks the host for. Knob values land in members that doRenderPlane
 * reads to pick the solver, the pyramid settings and the mask. Input splits 1 and 2 stand for the
 * left and right view throughout, so inputContext, planInputRequests and the render's fetches must
 * agree on that numbering. The mask choice likewise has to mean the same channels in the request
 * plan as in the render.
 */
#include "DisparityGenerator/DisparityGeneratorPlugin.h"

#include <mutex>
#include <string>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>

namespace Quennel {
namespace Research {

using namespace Norv::Image;

namespace {

const char kWord[] = "DisparityGenerator";

// The table is static, so the c_str() pointers handed out by the functions below stay valid after
// they return. Entry 0 comes out as "S_DisparityGenerator1_0" and entry 3 as "S_DisparityGenerator
// 1.0v2". The index is not checked: only 0 to 3 are valid.
const std::string& names(int which)
{
    // Assembled from the prefix, the operator word and the version pieces.
    static const std::string table[] = {
        std::string("S") + "_" + kWord + "1" + "_" + "0",
        std::string("VR") + "_" + kWord + "1" + "_" + "0",
        std::string("S") + "_" + kWord,
        std::string("S") + "_" + kWord + " " + "1" + "." + "0" + "v2",
    };
    return table[which];
}

const char kHelpBody[] =
    "<p>Calculate the disparity vectors between a left, right image pair.</p><p><b>Input:</b> Set the left and "
    "right views, and choose a 'Latlong' projection to calculate disparity with spherical continuity.<p><b>Vector "
    "Generation:</b> Control the detail and matching in the disparity calculation.</p><p>Disparity defines the "
    "connection between left and right images. The disparityL channel defines the match in the left image at each "
    "pixel in the right and disparityR matches the right image at each pixel in the left.</p>";

const char* const kProjections[] = {"Default", "Latlong", nullptr};
// The position in this list is the knob's value, so the order has to match the mask enum.
// planInputRequests also relies on the four Matte items being adjacent, with the two luminance
// ones before the two alpha ones.
const char* const kMaskItems[] = {"None",         "Source Alpha", "Source Inverted Alpha",
                                  "Matte Luminance", "Matte Inverted Luminance", "Matte Alpha",
                                  "Matte Inverted Alpha", nullptr};

// Gives null both for a missing input and for an operator that is not an Iop, so one test covers
// the two cases.
Iop* asIop(Op* op) { return op ? dynamic_cast<Iop*>(op) : nullptr; }

void spacer(Knob_Callback f) { Text_knob(f, " ", ""); }

} // namespace

const char* disparityGeneratorClassName() { return names(0).c_str(); }
const char* disparityGeneratorAlias() { return names(1).c_str(); }
const char* disparityGeneratorBuildStamp() { return "Sep  7 2016 for 9.0v6"; }
const char* disparityGeneratorDisplayName() { return names(2).c_str(); }
const char* disparityGeneratorVersion() { return names(3).c_str(); }

Op* buildDisparityGenerator(Node* node) { return new DisparityGeneratorPlugin(node); }

DisparityGeneratorPlugin::DisparityGeneratorPlugin(Node* node) : StereoQirPlanarIop(node, true)
{
    // Done at construction so that the kernels are registered before this operator can render.
    Disparity::registerPrecompiledKernels();
}

DisparityGeneratorPlugin::~DisparityGeneratorPlugin() = default;

const char* DisparityGeneratorPlugin::Class() const { return disparityGeneratorClassName(); }
const char* DisparityGeneratorPlugin::displayName() const { return disparityGeneratorDisplayName(); }

const char* DisparityGeneratorPlugin::node_help() const
{
    // The text is built on the first call only, even with several threads asking, and is not
    // changed afterwards, which keeps the returned pointer valid.
    static std::once_flag once;
    static std::string text;
    std::call_once(once, [] { text = std::string("<h3>") + disparityGeneratorVersion() + "</h3>" + kHelpBody; });
    return text.c_str();
}

ChannelSet DisparityGeneratorPlugin::disparityChannels()
{
    return ChannelSet{Chan_DisparityLX, Chan_DisparityLY, Chan_DisparityRX, Chan_DisparityRY};
}

void DisparityGeneratorPlugin::knobs(Knob_Callback f)
{
    addGPUKnobs(f);
    Text_knob(f, "Input", "");
    spacer(f);
    // The base adds the two view menus here. The call must be qualified, since a plain knobs(f)
    // would call this same method again.
    StereoQirPlanarIop::knobs(f);
    spacer(f);
    // Latlong makes the render use the LLJTV solver together with the spherical estimator; the two
    // step through the same geometry and are switched as a pair.
    Enumeration_knob(f, &inputProjectionType_, kProjections, "inputProjectionType", "Projection");
    Tooltip(f, "Select the input projection.\nChoose 'Latlong'' to impose spherical continuity in the vector "
               "calculation.");
    spacer(f);
    Enumeration_knob(f, &maskWith_, kMaskItems, "maskWith", "Mask");
    SetFlags(f, Knob::EARLY_STORE);
    Tooltip(f, "Set a mask defining the valid image region for matching.");
    spacer(f);
    Text_knob(f, "Vector Generation", "");
    spacer(f);
    // The number knob just declared: its range and tooltip, then a spacer.
    const auto ranged = [&f](double lo, double hi, const char* tooltip) {
        SetRange(f, lo, hi);
        SetFlags(f, Knob::FORCE_RANGE);
        Tooltip(f, tooltip);
        spacer(f);
    };
    // Used as the pyramid's initial scale, except for views too small for the smallest level,
    // where fitSmallestLevel replaces it with 1.
    Float_knob(f, &vectorDetail_, "vectorDetail", "Vector Detail");
    ranged(0.1, 1,
           "Controls the density of the disparity vectors. Increase for higher resolution vectors, but also "
           "longer computation time.");
    Float_knob(f, &strength_, "strength", "Strength");
    ranged(0, 10,
           "Set the strength in matching images. Increase to force image alignment, decrease to make the vectors "
           "smoother.");
    Float_knob(f, &consistency_, "consistency", "Consistency");
    ranged(0, 10,
           "Set the consistency between the left and right disparity vectors. Increase consistency to encourage "
           "the vectors to match.");
    Int_knob(f, &maxIterations_, "maxIterations", "Iterations");
    ranged(1, 200,
           "Set the number of iterations in the vector calculation. Increase for more accurate vectors, but with "
           "a longer computation time.");
    Int_knob(f, &warps_, "warps", "Warps");
    ranged(1, 20,
           "Set the number of warps in the vector calculation. Increase to handle large image displacements, but "
           "with a longer computation time.");
    // Keeps older knob names loadable: the first two hand their value to a present knob, while
    // those paired with nullptr have no successor.
    Obsolete_knob(f, "lambda", "strength");
    Obsolete_knob(f, "resolution", "vectorDetail");
    Obsolete_knob(f, "minSize", nullptr);
    Obsolete_knob(f, "blur", nullptr);
    Obsolete_knob(f, "nccHalfWindowSize", nullptr);
}

void DisparityGeneratorPlugin::_validate(bool for_real)
{
    ResearchQirPlanarIop::_validate(for_real);
    // Inputs are validated before copy_info, which takes over their format and channels; the
    // disparity channels are then added to that copy.
    for (int i = 0; i < inputs(); ++i)
        if (Op* in = input(i))
            in->validate(for_real);
    copy_info();
    info_.turn_on(disparityChannels());
    set_out_channels(disparityChannels());
    refuseKnobsOutOfRange({"vectorDetail", "maxIterations", "warps"});
}

// The input number is ignored, so Source and Mask are both read in the same view for a given
// split. With views 1 and 2 chosen, split 1 reads view 1 and split 2 reads view 2; any other split
// keeps the output's own view.
const OutputContext& DisparityGeneratorPlugin::inputContext(int, int split, OutputContext& out) const
{
    out = outputContext();
    if (split == 1)
        out.setView(leftView());
    else if (split == 2)
        out.setView(rightView());
    return out;
}

const char* DisparityGeneratorPlugin::input_label(int input, char*) const
{
    switch (input) {
    case 0: return "Source";
    case 1: return "Mask";
    default: return "Invalid";
    }
}

// Prefers the knob's current value, because the member may not have been stored yet when requests
// are planned; the member serves when the knob does not exist.
int DisparityGeneratorPlugin::currentMaskWith() const
{
    const Knob* k = knob("maskWith");
    return k ? static_cast<int>(k->get_value()) : maskWith_;
}

void DisparityGeneratorPlugin::planInputRequests(const Box& box, const ChannelSet& channels, int count,
                                                 RequestList& requests)
{
    // Without a disparity channel the render only fills the plane with zeros, so no input is
    // needed.
    if (!channels.intersects(disparityChannels()))
        return;
    const int mask = currentMaskWith();
    // A source alpha mask comes from the same input as the picture, so one RGBA request per view
    // serves both of the render's fetches.
    const ChannelSet source =
        mask == eSourceAlpha || mask == eSourceInvertedAlpha ? ChannelSet(Mask_RGBA) : ChannelSet(Mask_RGB);
    for (int split = 1; split <= 2; ++split)
        if (Iop* in = asIop(input(0, split)))
            requests.emplace_back(in, box, source, count);
    // Matte Inverted Luminance, for example, asks input 1 for RGB in both views, since the render
    // averages those three channels, while the alpha items need alpha alone.
    if (mask >= eMatteLuminance && mask <= eMatteInvertedAlpha) {
        const ChannelSet matte = mask >= eMatteAlpha ? ChannelSet(Mask_Alpha) : ChannelSet(Mask_RGB);
        for (int split = 1; split <= 2; ++split)
            if (Iop* in = asIop(input(1, split)))
                requests.emplace_back(in, box, matte, count);
    }
}

// The base contributes the chosen views. Any further knob that changes the vectors has to be
// appended as well, or a cached result made with its old value could be reused.
Hash DisparityGeneratorPlugin::diskCacheHash()
{
    Hash h = StereoQirPlanarIop::diskCacheHash();
    for (int i = 0; i < inputs(); ++i)
        if (Op* in = input(i))
            h.append(in->hash());
    h.append(inputProjectionType_);
    h.append(maskWith_);
    h.append(vectorDetail_);
    h.append(strength_);
    h.append(consistency_);
    h.append(maxIterations_);
    h.append(warps_);
    return h;
}

} // namespace Research
} // namespace Quennel
