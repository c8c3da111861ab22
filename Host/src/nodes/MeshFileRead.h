// ReadMesh's reading of a file: the host's checks, then the geometry module, with
// progress, interrupts and the faces that cannot be rendered left out.
#pragma once

#include "../meshfiles/MeshCodec.h"

#include <string>

namespace Norv {
namespace Image {
class Op;
} // namespace Image
} // namespace Norv

namespace Ambrel {

// The file's polygons into `out`; throws std::runtime_error with the reason
// ("cannot read geometry file 'PATH': REASON"), also when it holds no polygons.
// Faces with a corner that is not a finite number or without area are left out, with
// one warning on `op`; lines and points are left out with another.
void readMeshFileChecked(Norv::Image::Op& op, const std::string& path, MeshFileContents& out);

// Leaves out the faces of `m` with a corner that is not a finite number or no
// area; the number of triangles they would have made.
std::size_t dropUnrenderableFaces(MeshFileContents& m, std::size_t& triangles);

} // namespace Ambrel
