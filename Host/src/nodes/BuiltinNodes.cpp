#include "ambrel/BuiltinNodes.h"

#include "BuiltinOps.h"

#include <Norv/Image/Description.h>

namespace Ambrel {

using Norv::Image::Description;

void registerBuiltinNodes()
{
    // A description adds itself to the registry when it is made, as a
    // plug-in's static ones do; these are made on the first call only.
    static const char* const stamp = "ambrel built-in";
    static const Description read("Read", buildRead, stamp);
    static const Description write("Write", buildWrite, stamp);
    static const Description constant("Constant", buildConstant, stamp);
    static const Description modify("ModifyMetaData", buildModifyMetaData, stamp);
    static const Description join("JoinViews", buildJoinViews, stamp);
    // "Black" comes with the library: it is what unconnected inputs see.
}

} // namespace Ambrel
