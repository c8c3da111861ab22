// The interface between the host and its geometry file module (assimp), which
// the host opens on the first geometry file it reads.
#pragma once

#include <string>
#include <vector>

namespace Ambrel {

// One file's polygons in one list. Corner values (normals, uvs, colours) run
// along `corners`; each is empty when the file has none.
struct MeshFileContents {
    std::vector<float> points;        // x y z per point
    std::vector<unsigned> faceCounts; // corners per face
    std::vector<unsigned> corners;    // point number per corner
    std::vector<float> normals;       // 3 per corner
    std::vector<float> uvs;           // 4 per corner
    std::vector<float> colours;       // 4 per corner
};

// False with `error` set (the reader's reason) when the file cannot be read.
using MeshFileReader = bool (*)(const char* path, MeshFileContents& out, std::string& error);

} // namespace Ambrel

extern "C" Ambrel::MeshFileReader ambrelMeshReader();
