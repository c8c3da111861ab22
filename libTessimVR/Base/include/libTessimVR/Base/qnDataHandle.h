#pragma once
// Reference-counted pixel blocks from the host allocator, shared by textures and images.
#include <cstdint>

#include "qnLibraryRefCounter.h"

namespace Quennel {
namespace Memory {

class Handle : public QnRefCounter {
public:
    ~Handle() override = default;
    virtual void* getData() const = 0;
};

} // namespace Memory

namespace Image {

class DataHandle : public Memory::Handle {
public:
    // A block of `bytes` host bytes. A negative count or no block from the host throws
    // OutOfMemory (the count, "Image allocation").
    explicit DataHandle(int bytes);
    ~DataHandle() override;
    DataHandle(const DataHandle&) = delete;
    DataHandle& operator=(const DataHandle&) = delete;

    void* getData() const override { return block_; }

    // A new block of `bytes`; counts outside [0, 2^31 - 1] are refused with OutOfMemory
    // (the count as a double, "Image allocation") before anything is allocated.
    static DataHandle* create(std::int64_t bytes);
    // The same refusal for a count computed in double (textures).
    static void checkByteCount(double bytes, const char* file, int line);

private:
    void* block_ = nullptr;
};

} // namespace Image
} // namespace Quennel
