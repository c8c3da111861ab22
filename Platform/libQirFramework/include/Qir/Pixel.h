#pragma once

#include <cstddef>
#include <string>

namespace Qir {
namespace Pixel {

// Sample types; the numeric codes travel through kernel descriptors and callers.
enum DataEnum : int {
    eNone = 0,
    eUInt32 = 7,
    eFloat32 = 8,
};

// Bytes of one sample; 0 for eNone or an unknown code.
std::size_t DataSize(int type);
// Name of the type as reports print it ("Float32", "UInt32"; "None" otherwise).
const std::string& DataEnumToString(int type);
// Kernel variant suffix letter(s): "f", "ui"; empty for other types.
const char* DataEnumTypeCode(int type);

} // namespace Pixel
} // namespace Qir
