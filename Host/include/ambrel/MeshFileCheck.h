// What ReadMesh can tell about a geometry file before the geometry reader sees
// it: a file that is no regular file, a header whose counts the file cannot hold
// (PLY, STL, OFF, GLB), a PLY body that ends before its counts, and a file whose
// reading would take more memory than the limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Ambrel {

// The bytes of a file, read at any offset.
class MeshBytes {
public:
    virtual ~MeshBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes from `offset`; fewer only at the end.
    virtual std::size_t read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

struct MeshFileVerdict {
    std::string problem;  // empty: the reader may have the file
    bool stopped = false; // `stop` answered true before the check ended
};

// The check of bytes from anywhere (the fuzz target's). `extension` in lower case
// with its dot (".ply"); `stop` is asked now and then over long bodies, and
// `progress` gets the fraction of the body checked.
MeshFileVerdict checkMeshBytes(const MeshBytes& bytes, const std::string& extension,
                               const std::function<bool()>& stop = {},
                               const std::function<void(double)>& progress = {});

// The same on bytes held in memory.
MeshFileVerdict checkMeshBytes(const std::string& bytes, const std::string& extension,
                               const std::function<bool()>& stop = {},
                               const std::function<void(double)>& progress = {});

// The check of a file: its kind first (a folder, a device, a FIFO or a socket is
// refused without opening it), then its bytes.
MeshFileVerdict checkMeshFile(const std::string& path, const std::function<bool()>& stop = {},
                              const std::function<void(double)>& progress = {});

} // namespace Ambrel
