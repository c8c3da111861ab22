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
    static const Description readMesh("ReadMesh", buildReadMesh, stamp);
    static const Description sphere("Sphere", buildSphere, stamp);
    static const Description cube("Cube", buildCube, stamp);
    static const Description plane("Plane", buildPlane, stamp);
    static const Description camera("Camera", buildCamera, stamp);
    static const Description pointLight("PointLight", buildPointLight, stamp);
    static const Description spotLight("SpotLight", buildSpotLight, stamp);
    static const Description directionalLight("DirectionalLight", buildDirectionalLight, stamp);
    static const Description scene("Scene", buildScene, stamp);
    registerMaterialNodes(stamp);
    // "Black" comes with the library: it is what unconnected inputs see.
}

} // namespace Ambrel
