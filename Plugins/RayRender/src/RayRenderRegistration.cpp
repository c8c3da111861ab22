// The plug-in file's registrations: the operator under its class name and its
// second name, with the same builder.
#include <RayRender/RayRender.h>

#include <Norv/Image/Description.h>

namespace {
using Ambrel::Ray::RayRender;
const Norv::Image::Op::Description description(RayRender::registeredClassName().c_str(), Ambrel::Ray::buildRayRender,
                                               RayRender::buildStamp());
const Norv::Image::Op::Description secondDescription(RayRender::secondClassName().c_str(), Ambrel::Ray::buildRayRender,
                                                     RayRender::buildStamp());
} // namespace
