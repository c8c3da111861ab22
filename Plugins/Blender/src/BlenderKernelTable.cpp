// The file's kernel registration table: the head it shares with the
// disparity generator (PluginBase's qirKernelTableHead.cpp: the first 75
// kernels of the spherical transform's list) and nothing more. The blender
// launches none of them itself; they serve the stitching engine and the image
// operations it uses. A kernel whose body the file carries is handed over by
// the plug-in base's own registrar; the others by placeholder registrars under
// their short identifier, names only.

#include "Blender/Blender.h"
#include "PluginBase/qirKernelRegistration.h"

namespace Quennel {
namespace Research {
namespace BlenderKernels {

namespace {

RegistrarTable& table()
{
    static const std::vector<RegistrarTableEntry> entries = tableWithSharedHead();
    static RegistrarTable t(entries.data(), entries.size());
    return t;
}

} // namespace

void registerPrecompiledKernels() { table().registerAll(); }

int registrarCount() { return static_cast<int>(table().registrars().size()); }

int variantCount() { return table().variantCount(); }

} // namespace BlenderKernels
} // namespace Research
} // namespace Quennel
