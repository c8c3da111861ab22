// Registers the operator with the host when the plug-in file is loaded.
#include <MetaDataTransform/MetaDataTransformIop.h>

#include <Norv/Image/Description.h>

namespace {

using Quennel::Research::MetaDataTransformIop;

const Norv::Image::Op::Description description(MetaDataTransformIop::registeredClassName().c_str(),
                                               Quennel::Research::buildMetaDataTransformIop, "Sep  7 2016 for 9.0v6");

} // namespace
