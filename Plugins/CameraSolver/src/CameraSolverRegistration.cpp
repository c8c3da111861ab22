// Registers the camera solver with the host when the plug-in file is loaded.
#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/Description.h>

#include "Qir/JIT.h"

namespace {

using namespace Quennel::Research;

const bool frameworkChecked = (QuarlLibrary_ABI_0_1_001(), true);
// Looked up at load, among the formats the host knows then.
Norv::Image::Format* const previewFormat = cameraSolverPreviewFormat();

const Norv::Image::Op::Description description(cameraSolverClassName(), buildCameraSolverPlugin,
                                               cameraSolverBuildStamp());
const Norv::Image::Op::Description second(cameraSolverSecondName(), buildCameraSolverPlugin, cameraSolverBuildStamp());

// The scripts exist before the first node does.
const bool scriptsBuilt = (matchScript(), solveScript(), refineScript(), rejectScript(), resetScript(),
                           setupRigScript(), exportScript(), true);

} // namespace
