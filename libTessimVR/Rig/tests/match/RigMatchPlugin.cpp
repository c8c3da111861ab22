// Plug-in file for the tests: an analysis with up to 16 camera inputs that tracks features
// across the rig found in its inputs' metadata, the way the camera solver's match step does,
// and on request solves the rig from the tracks of every frame once the last one is done, or
// arranges it from the first frame's images alone.
#include <libTessimVR/Rig/qnCameraArranger.h>
#include <libTessimVR/Rig/qnCameraFeatureMatcher.h>
#include <libTessimVR/Rig/qnCameraRigSolver.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Executable.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace Quennel::Research;
namespace NI = Norv::Image;

class RigMatchOp : public NI::NoIop, public NI::Executable {
public:
    explicit RigMatchOp(NI::Node* node) : NoIop(node), Executable(this) {}
    const char* Class() const override { return "TestRigMatch"; }
    const char* node_help() const override
    {
        return "Tracks features across the camera inputs; the rig comes from the first input with rig metadata.";
    }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 16; }
    NI::Executable* executable() override { return this; }

    void knobs(NI::Knob_Callback f) override
    {
        NI::Int_knob(f, &matchType_, "matchType", "match type (0 pixels, 1 rectilinear, 2 spherical)");
        NI::Bool_knob(f, &overlapOnly_, "overlapOnly", "overlap only");
        NI::Bool_knob(f, &arrange_, "arrange", "arrange the cameras from the images alone");
        NI::Int_knob(f, &solve_, "solve", "solve after the last frame (0 no, 1 one rig, 2 a rig per frame)");
    }

    void beginExecution() override
    {
        frameTracks_.clear();
        solveError_.clear();
        if (solve_ < kSolveNone || solve_ > kSolveAnimated)
            solveError_ = "Unknown solve " + std::to_string(solve_);
    }

    void endExecution() override
    {
        if (solve_ == kSolveNone || aborted() || cancelled() || hasError())
            return;
        if (frameTracks_.empty()) {
            error("No frames were tracked, so there is nothing to solve");
            return;
        }
        solveAndPrint();
    }

    void executeFrame() override
    {
        if (!solveError_.empty()) {
            error("%s", solveError_.c_str());
            return;
        }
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
        if (arrange_) {
            arrangeRig(rig, frame);
            return;
        }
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
        if (solve_ != kSolveNone) {
            if (frameTracks_.empty())
                initialRig_ = rig;
            frameTracks_.push_back(std::make_unique<CameraTrack>(std::move(tracks)));
        }
    }

private:
    // Arranges the rig from this frame's images and prints it as rig metadata text.
    void arrangeRig(CameraRigDefinition& rig, int frame)
    {
        const bool arranged = AutoArrangeCameras(this, rig, frame);
        std::cout << "Arranged: " << (arranged ? "true" : "false") << std::endl;
        std::cout << metaDataText(rig) << std::flush;
    }

    // The farthest upstream op in error at or above op, each op once.
    static const NI::Op* upstreamError(const NI::Op* op, std::set<const NI::Op*>& seen)
    {
        if (!op || !seen.insert(op).second)
            return nullptr;
        for (int i = 0; i < op->inputs(); ++i)
            if (const NI::Op* bad = upstreamError(op->input(i), seen))
                return bad;
        return op->hasError() ? op : nullptr;
    }

    // The rig of the first connected input that carries one; cameras are numbered from 1 there.
    bool readRig(CameraRigDefinition& rig)
    {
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

    // A nodal solve of one focal length without lens distortion, levelled, at the diameter of
    // the rig of the first frame; each solved rig is printed as the metadata text ModifyMetaData
    // reads, after a comment line naming it.
    void solveAndPrint()
    {
        std::vector<CameraTrack*> tracks;
        for (const auto& t : frameTracks_)
            tracks.push_back(t.get());
        const double diameter = initialRig_.getRigDiameter();
        if (solve_ == kSolveRig) {
            CameraRigDefinition solved;
            SolveRig(this, solved, initialRig_, tracks, eSolveNodal, eFocalLengthSingle, eLensDistortionNone, true,
                     true, true, diameter);
            if (!anyValidPoint())
                return;
            std::cout << "# solved rig\n" << metaDataText(solved) << std::flush;
            return;
        }
        std::vector<int> frames;
        std::vector<CameraRigDefinition> rigs;
        SolveAnimatedRig(this, frames, rigs, initialRig_, tracks, eSolveNodal, eFocalLengthSingle, eLensDistortionNone,
                         true, true, true, diameter);
        if (!anyValidPoint())
            return;
        for (std::size_t i = 0; i < rigs.size() && i < frames.size(); ++i)
            std::cout << "# solved rig of frame " << frames[i] << "\n" << metaDataText(rigs[i]);
        std::cout << std::flush;
    }

    // The solve reports nothing itself: a solve that stopped early, or one no track fits, leaves
    // every track without a valid point, and what it left in the rig is not a solved rig.
    bool anyValidPoint()
    {
        for (const auto& frame : frameTracks_)
            for (const FeatureTrack& t : frame->getTracks())
                if (t.getPoint().getIsValid())
                    return true;
        error("The rig solve failed: no track has a valid point");
        return false;
    }

    // The rig's keys and values as "key = type value" lines, cameras numbered from 1.
    std::string metaDataText(const CameraRigDefinition& rig)
    {
        MetaDataHandler handler(this);
        handler.setNumberCameras(rig.getNumberCameras());
        handler.setRigDiameter(rig.getRigDiameter());
        handler.setRigPosition(0.0, 0.0, 0.0);
        handler.setRigRotation(0.0, 0.0, 0.0);
        for (unsigned long c = 0; c < rig.getNumberCameras(); ++c) {
            handler.setCamera(rig.getCamera(c), static_cast<int>(c + 1));
            if (c < rig.getLinks().size())
                handler.setLinks(rig.getLinks()[c], static_cast<int>(c + 1));
        }
        std::string text;
        for (const auto& [key, value] : handler.getMetaDataBundle()) {
            text += key + " = ";
            switch (value.type()) {
            case NI::MetaData::Property::Type::Int:
                text += "int " + value.toString();
                break;
            case NI::MetaData::Property::Type::Double:
                text += "double " + value.toString();
                break;
            case NI::MetaData::Property::Type::String:
                text += "string " + quoted(value.text());
                break;
            }
            text += "\n";
        }
        return text;
    }

    // Quoted with the escapes the metadata text reads.
    static std::string quoted(const std::string& s)
    {
        std::string out = "\"";
        for (const char c : s) {
            if (c == '"' || c == '\\')
                out += '\\', out += c;
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else
                out += c;
        }
        return out + "\"";
    }

    static constexpr int kSolveNone = 0, kSolveRig = 1, kSolveAnimated = 2;

    int matchType_ = eMatchPixels;
    bool overlapOnly_ = false;
    int solve_ = kSolveNone;
    std::string solveError_;
    CameraRigDefinition initialRig_;
    std::vector<std::unique_ptr<CameraTrack>> frameTracks_;
    bool arrange_ = false;
};

const NI::Description matchDescription("TestRigMatch", [](NI::Node* n) -> NI::Op* { return new RigMatchOp(n); });

} // namespace
