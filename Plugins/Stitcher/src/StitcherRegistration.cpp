// Registers the stitcher with the host when the plug-in file is loaded.
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Description.h>

#include "Qir/JIT.h"

namespace {

using namespace Quennel::Research;

const bool frameworkChecked = (QuarlLibrary_ABI_0_1_001(), true);
// Looked up at load, among the formats the host knows then.
Norv::Image::Format* const panoramaFormat = defaultPanoramaFormat();

const Norv::Image::Op::Description description(stitcherClassName(), buildStitcherPlugin, stitcherBuildStamp());
const Norv::Image::Op::Description mono("VR_MonoStitcher1_0", buildStitcherPlugin, stitcherBuildStamp());
const Norv::Image::Op::Description monoAlias("S_MonoStitcher1_0", buildStitcherPlugin, stitcherBuildStamp());

} // namespace
