#pragma once

// The disparity generator ("S_DisparityGenerator1_0"): dense vectors between
// two views of its Source input, in both directions, written into the
// host's disparity channels. disparityL holds, for every pixel of the right
// view, the offset to its match in the left; disparityR, for every pixel of
// the left view, the offset to its match in the right. An optional Mask
// input (or the Source's alpha) limits matching; with "Latlong" the vectors
// are estimated on the sphere and wrap around horizontally.

#include <Norv/Image/Description.h>

#include "DisparityGenerator/StereoQirPlanarIop.h"
#include "Qir/Image.h"

#include <string>
#include <vector>

namespace Quennel {
namespace Research {

class DisparityGeneratorPlugin : public StereoQirPlanarIop {
public:
    enum Projection { eDefault = 0, eLatlong = 1 };
    enum MaskSource {
        eNone = 0,
        eSourceAlpha = 1,
        eSourceInvertedAlpha = 2,
        eMatteLuminance = 3,
        eMatteInvertedLuminance = 4,
        eMatteAlpha = 5,
        eMatteInvertedAlpha = 6
    };

    explicit DisparityGeneratorPlugin(Norv::Image::Node* node);
    ~DisparityGeneratorPlugin() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;

    void knobs(Norv::Image::Knob_Callback f) override;
    void _validate(bool for_real) override;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 2; }
    // Each input in three contexts: the operator's view, the left, the right.
    int split_input(int) const override { return 3; }
    const Norv::Image::OutputContext& inputContext(int input, int split,
                                                   Norv::Image::OutputContext& out) const override;
    const char* input_label(int input, char* buffer) const override;

    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    bool doRenderPlane(Norv::Image::ImagePlane& plane) override;
    bool rendersInStripes() const override { return false; }
    Norv::Image::Hash diskCacheHash() override;

    // The four disparity channels.
    static Norv::Image::ChannelSet disparityChannels();

    int inputProjection() const { return inputProjectionType_; }
    int maskWith() const { return maskWith_; }
    float vectorDetail() const { return vectorDetail_; }
    float strength() const { return strength_; }
    float consistency() const { return consistency_; }
    int maxIterations() const { return maxIterations_; }
    int warps() const { return warps_; }

private:
    // The current maskWith knob value (the field may lag in a request).
    int currentMaskWith() const;
    // One view of an input on the CPU; false with the node's error.
    bool fetchView(int input, int split, const Norv::Image::ChannelSet& channels, Qir::Image::Image& image);

    int inputProjectionType_ = eDefault;
    int maskWith_ = eNone;
    float vectorDetail_ = 0.3f;
    float strength_ = 1.5f;
    float consistency_ = 1.0f;
    int maxIterations_ = 32;
    int warps_ = 4;
};

Norv::Image::Op* buildDisparityGenerator(Norv::Image::Node* node);

const char* disparityGeneratorClassName();   // "S_DisparityGenerator1_0"
const char* disparityGeneratorAlias();       // "VR_DisparityGenerator1_0"
const char* disparityGeneratorBuildStamp();  // "Sep  7 2016 for 9.0v6"
const char* disparityGeneratorDisplayName(); // "S_DisparityGenerator"
const char* disparityGeneratorVersion();     // "S_DisparityGenerator 1.0v2"

namespace Disparity {
// The plug-in's registration table: every kernel the file launches, in its
// fixed order, once per process.
void registerPrecompiledKernels();
// The table's length and its variants in all.
int registrarCount();
int variantCount();
// One row of the table: the registrar's identifier, the variants it hands
// over and the variants the table lists for it.
struct TableRow {
    std::string identifier;
    int variants;
    int listed;
};
std::vector<TableRow> tableRows();
} // namespace Disparity

} // namespace Research
} // namespace Quennel
