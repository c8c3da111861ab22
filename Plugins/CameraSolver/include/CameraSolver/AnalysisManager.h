#pragma once
// The camera solver's analysis workflow. For now it holds the state flags
// (matches exist, a solve exists, a match pass runs) and the reset of the
// rig to its default; keys, matching and solving join it later.
#include <Norv/Image/Knob.h>

namespace Quennel {
namespace Research {

class CameraSolverPlugin;

class AnalysisManager {
public:
    explicit AnalysisManager(CameraSolverPlugin* owner) : owner_(owner) {}

    void knobs(Norv::Image::Knob_Callback f);
    void settingsKnobs(Norv::Image::Knob_Callback) {}
    bool knobChanged(Norv::Image::Knob* k);
    // The rig back to its default; the matches stay.
    void resetToDefault();

private:
    CameraSolverPlugin* owner_;
    bool isAnalysing_ = false;
    bool isMatched_ = false;
    bool isSolved_ = false;
};

} // namespace Research
} // namespace Quennel
