// Registers the operator with the host when the plug-in file is loaded.
#include <Blender/Blender.h>

#include <Norv/Image/Description.h>

#include "Qir/JIT.h"

namespace {

using namespace Quennel::Research;

// The kernel library's version check runs first: a file built against
// another framework fails to load here instead of at the first launch.
const bool frameworkChecked = (QuarlLibrary_ABI_0_1_001(), true);

const Norv::Image::Op::Description description(blenderClassName(), buildBlender, blenderBuildStamp());
const Norv::Image::Op::Description alias(blenderAlias(), buildBlender, blenderBuildStamp());

} // namespace
