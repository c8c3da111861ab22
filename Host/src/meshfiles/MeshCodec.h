// The interface between the host and its geometry file module (assimp), which
// the host opens on the first geometry file it reads.
#pragma once

#include <cstddef>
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
    std::size_t lines = 0;            // line segments and points the file also holds,
    std::size_t pointMarks = 0;       // left out as no surface
};

// How the host follows a read: `update` gets the fraction done (0 to 1) now and then
// and answers false to stop it (the read then fails with `error` "stopped").
struct MeshReadProgress {
    bool (*update)(void* user, float fraction) = nullptr;
    void* user = nullptr;
};

// False with `error` set (the reader's reason) when the file cannot be read;
// `error` is "std::bad_alloc" when memory ran out.
using MeshFileReader = bool (*)(const char* path, MeshFileContents& out, std::string& error,
                                const MeshReadProgress* progress);

} // namespace Ambrel

extern "C" Ambrel::MeshFileReader ambrelMeshReader();
