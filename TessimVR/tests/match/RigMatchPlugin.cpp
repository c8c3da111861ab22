// Plug-in file for the tests: an analysis with up to 16 camera inputs that tracks features
// across the rig found in its inputs' metadata, the way the camera solver's match step does.
#include <TessimVR/qnCameraArranger.h>
#include <TessimVR/qnCameraFeatureMatcher.h>
#include <TessimVR/qnMetaDataHandler.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <iostream>

namespace {

using namespace Quennel::Research;
namespace NI = Norv::Image;

// Each executed frame reads the rig from the inputs' metadata, then either arranges the cameras or
// tracks features across them. Results go to standard output as text, and failures are reported
// through error().
class RigMatchOp : public NI::NoIop, public NI::Executable {
public:
    explicit RigMatchOp(NI::Node* node) : NoIop(node), Executable(this) {}
    const char* Class() const override { return "TestRigMatch"; }
    const char* node_help() const override {
        return "Tracks features across the camera inputs; the rig comes from the first input with rig metadata.";
    }
    // With no input required, an unconnected node still reaches executeFrame(), which then reports
    // that there is no rig.
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 16; }
    NI::Executable* executable() override { return this; }

    void knobs(NI::Knob_Callback f) override {
        NI::Int_knob(f, &matchType_, "matchType", "match type (0 pixels, 1 rectilinear, 2 spherical)");
        NI::Bool_knob(f, &overlapOnly_, "overlapOnly", "overlap only");
        NI::Bool_knob(f, &arrange_, "arrange", "arrange the cameras from the images alone");
    }

    void executeFrame() override {
        CameraRigDefinition rig;
        if (!readRig(rig)) {
            error("No rig in the metadata of the camera inputs");
            return;
        }
        // The knob takes any integer, so the range is checked here, before the value is cast to
        // the enum further down. The check also applies when arranging, which does not use the
        // match type.
        if (matchType_ < eMatchPixels || matchType_ > eMatchSpherical) {
            error("Unknown match type %d", matchType_);
            return;
        }
        const int frame = static_cast<int>(outputContext().frame());
        if (arrange_) {
            arrangeRig(rig, frame);
            return;
        }
        CameraTrack tracks(frame);
        TrackFeatures(this, tracks, rig, static_cast<MatchTypeEnum>(matchType_), overlapOnly_, frame);
        // A stopped run may leave the tracks incomplete, so they are neither coloured nor counted
        // in the output.
        if (aborted() || cancelled())
            return;
        SetTrackColours(this, tracks, rig);
        std::cout << "Tracks: " << tracks.getTracks().size() << std::endl;
    }

private:
    // Arranges the rig from this frame's images and prints it as rig metadata text, one
    // "key = type values" line per entry.
    void arrangeRig(CameraRigDefinition& rig, int frame) {
        // A failed arrangement does not end the method: "Arranged: false" is printed, followed by
        // the rig as it then stands.
        const bool arranged = AutoArrangeCameras(this, rig, frame);
        std::cout << "Arranged: " << (arranged ? "true" : "false") << std::endl;
        // No input bundle is given to this handler, so the listing is built from the rig entries
        // set here rather than from an input's other metadata.
        MetaDataHandler handler(this);
        handler.setNumberCameras(rig.getNumberCameras());
        handler.setRigDiameter(rig.getRigDiameter());
        for (unsigned long c = 0; c < rig.getNumberCameras(); ++c) {
            handler.setCamera(rig.getCamera(c), static_cast<int>(c + 1));
            handler.setLinks(rig.getLinks()[c], static_cast<int>(c + 1));
        }
        for (const auto& entry : handler.getMetaDataBundle()) {
            const NI::MetaData::Property& p = entry.second;
            // Any type other than Int and Double is labelled as a string.
            const char* type = p.type() == NI::MetaData::Property::Type::Int      ? "int "
                               : p.type() == NI::MetaData::Property::Type::Double ? "double "
                                                                                   : "string ";
            std::cout << entry.first << " = " << type << p.toString() << std::endl;
        }
    }

    // The rig of the first connected input that carries one; cameras are numbered from 1 there.
    bool readRig(CameraRigDefinition& rig) {
        // Inputs are tried in order and the first with a camera count above zero decides; later
        // ones are not looked at, even if they hold a different rig. Gaps between connected inputs
        // are skipped.
        for (int i = 0; i < inputs(); ++i) {
            NI::Op* in = input(i);
            if (!in)
                continue;
            // A new handler for each input, so nothing read from one input carries over to the
            // next.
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
            // The rig is already filled in at this point, but an error raised on the operator
            // turns the result into false, and the caller then stops.
            return !hasError();
        }
        return false;
    }

    // A plain int rather than the enum, because the integer knob writes straight into it.
    int matchType_ = eMatchPixels;
    bool overlapOnly_ = false;
    bool arrange_ = false;
};

const NI::Description matchDescription("TestRigMatch", [](NI::Node* n) -> NI::Op* { return new RigMatchOp(n); });

}  // namespace
