// Registers the operator with the host when the plug-in file is loaded.
#include <SphericalTransform/SphericalTransformPlugin.h>

#include <Norv/Image/Description.h>

namespace {

using namespace Quennel::Research;

const Norv::Image::Op::Description description(sphericalTransformClassName(), buildSphericalTransform,
                                               sphericalTransformBuildStamp());
const Norv::Image::Op::Description alias(sphericalTransformAlias(), buildSphericalTransform,
                                         sphericalTransformBuildStamp());

} // namespace
