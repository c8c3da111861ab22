// The tracker plug-in file: the lat-long tracker under its two names and the
// perspective view its tracks read through.
#include <Tracker/SphericalToPerspectiveIop.h>
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/Description.h>

#include "Qir/JIT.h"

namespace {

const char* const kBuildStamp = "Sep  7 2016 for 9.0v6";
const bool frameworkChecked = (QuarlLibrary_ABI_0_1_001(), true);
const Norv::Image::Op::Description tracker(Quennel::Research::Tracker4Iop::registeredClassName().c_str(),
                                           Quennel::Research::buildTracker, kBuildStamp);
const Norv::Image::Op::Description latLongTracker(Quennel::Research::Tracker4Iop::aliasClassName(),
                                                  Quennel::Research::buildTracker, kBuildStamp);
const Norv::Image::Op::Description perspective(Quennel::Research::SphericalToPerspectiveIop::registeredClassName(),
                                               Quennel::Research::buildSphericalToPerspective, kBuildStamp);

} // namespace
