// Plug-in file for the tests: an analysis with up to 16 camera inputs that tracks features
// across the rig found in its inputs' metadata, the way the camera solver's match step does.
#include <TessimVR/qnCameraFeatureMatcher.h>
#include <TessimVR/qnMetaDataHandler.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <iostream>
#include <set>

namespace {

using namespace Quennel::Research;
namespace NI = Norv::Image;

class RigMatchOp : public NI::NoIop, public NI::Executable {
public:
    explicit RigMatchOp(NI::Node* node) : NoIop(node), Executable(this) {}
    const char* Class() const override { return "TestRigMatch"; }
    const char* node_help() const override {
        return "Tracks features across the camera inputs; the rig comes from the first input with rig metadata.";
    }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 16; }
    NI::Executable* executable() override { return this; }

    void knobs(NI::Knob_Callback f) override {
        NI::Int_knob(f, &matchType_, "matchType", "match type (0 pixels, 1 rectilinear, 2 spherical)");
        NI::Bool_knob(f, &overlapOnly_, "overlapOnly", "overlap only");
    }

    void executeFrame() override {
        CameraRigDefinition rig;
        if (!readRig(rig)) {
            // A rig that failed to read has already named its bad key; keep that cause.
            if (!hasError())
                error("No rig in the metadata of the camera inputs");
            return;
        }
        if (matchType_ < eMatchPixels || matchType_ > eMatchSpherical) {
            error("Unknown match type %d", matchType_);
            return;
        }
        const int frame = static_cast<int>(outputContext().frame());
        CameraTrack tracks(frame);
        TrackFeatures(this, tracks, rig, static_cast<MatchTypeEnum>(matchType_), overlapOnly_, frame);
        if (aborted() || cancelled())
            return;
        // A camera whose pixels failed upstream (a missing file, say) only has no features;
        // say why rather than report its empty tracks as a result.
        std::set<const NI::Op*> seen;
        for (int i = 0; i < inputs(); ++i)
            if (const NI::Op* bad = upstreamError(input(i), seen)) {
                error("%s: %s", bad->node_name().c_str(), bad->errorMessage().c_str());
                return;
            }
        SetTrackColours(this, tracks, rig);
        std::cout << "Tracks: " << tracks.getTracks().size() << std::endl;
    }

private:
    // The farthest upstream op in error at or above op, each op once.
    static const NI::Op* upstreamError(const NI::Op* op, std::set<const NI::Op*>& seen) {
        if (!op || !seen.insert(op).second)
            return nullptr;
        for (int i = 0; i < op->inputs(); ++i)
            if (const NI::Op* bad = upstreamError(op->input(i), seen))
                return bad;
        return op->hasError() ? op : nullptr;
    }

    // The rig of the first connected input that carries one; cameras are numbered from 1 there.
    bool readRig(CameraRigDefinition& rig) {
        for (int i = 0; i < inputs(); ++i) {
            NI::Op* in = input(i);
            if (!in)
                continue;
            MetaDataHandler handler(this);
            handler.setMetaDataBundle(in->fetchMetaData());
            const unsigned long count = handler.getNumberCameras();
            if (count == 0)
                continue;
            rig.setNumberCameras(count);
            rig.setRigDiameter(static_cast<float>(handler.getRigDiameter()));
            for (unsigned long c = 0; c < count; ++c) {
                rig.setCamera(c, handler.getCamera(static_cast<int>(c + 1)));
                rig.setLinked(c, handler.getLinks(static_cast<int>(c + 1)));
            }
            return !hasError();
        }
        return false;
    }

    int matchType_ = eMatchPixels;
    bool overlapOnly_ = false;
};

const NI::Description matchDescription("TestRigMatch", [](NI::Node* n) -> NI::Op* { return new RigMatchOp(n); });

}  // namespace
