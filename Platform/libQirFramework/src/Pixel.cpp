/*
 * Maps pixel type enum values to a byte size, a display name and a variant code, with 0, "None"
 * and "" for unknown types.
 */
#include "Qir/Pixel.h"

namespace Qir {
namespace Pixel {

std::size_t DataSize(int type) { return type == eFloat32 || type == eUInt32 ? 4 : 0; }

const std::string& DataEnumToString(int type)
{
    static const std::string f("Float32"), u("UInt32"), none("None");
    return type == eFloat32 ? f : (type == eUInt32 ? u : none);
}

const char* DataEnumTypeCode(int type) { return type == eFloat32 ? "f" : (type == eUInt32 ? "ui" : ""); }

} // namespace Pixel
} // namespace Qir
