// The analysis state flags and the reset of the rig.

#include <CameraSolver/AnalysisManager.h>

#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/Knobs.h>

namespace Quennel {
namespace Research {

void AnalysisManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Bool_knob(f, &isAnalysing_, "isAnalysing", INVISIBLE);
    SetFlags(f, 0x8000000200);
    Bool_knob(f, &isMatched_, "isMatched", INVISIBLE);
    SetFlags(f, 0x8000000000);
    Bool_knob(f, &isSolved_, "isSolved", INVISIBLE);
    SetFlags(f, 0x8000000000);
    Button(f, "doResetCameras", INVISIBLE);
    SetFlags(f, 0x10000);
}

bool AnalysisManager::knobChanged(Norv::Image::Knob* k)
{
    if (!k || k == Norv::Image::Knob::showPanel || k == Norv::Image::Knob::inputChange)
        return false;
    if (k->name() == "isSolved") {
        if (Norv::Image::Knob* reset = owner_->knob("doResetCameras"))
            reset->enable(k->get_value(0) != 0.0);
        return true;
    }
    if (k->name() == "doResetCameras") {
        resetToDefault();
        return true;
    }
    return k->name() == "isAnalysing" || k->name() == "isMatched";
}

void AnalysisManager::resetToDefault()
{
    if (Norv::Image::Knob* solved = owner_->knob("isSolved"))
        solved->set_value(0);
    owner_->getCameraRigManager().resetCameras();
}

} // namespace Research
} // namespace Quennel
