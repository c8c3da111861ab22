#pragma once
// One line of pixels for x .. r-1, one float span per channel, indexed by
// absolute x: row[Chan_Red][x]. A channel never written reads as zeros.
#include <Norv/Image/ChannelSet.h>

#include <memory>
#include <vector>

namespace Norv {
namespace Image {

class Row {
public:
    Row(int x, int r);
    int getLeft() const { return x_; }
    int getRight() const { return r_; }
    // Resizes to x..r-1; contents become undefined.
    void range(int x, int r);

    // Writable span of c, indexed by absolute x (allocated on first use).
    float* writable(Channel c);
    // Read-only span of c; zeros for channels not written.
    const float* operator[](Channel c) const;
    bool has(Channel c) const;
    // Sets the channels to zero over the row.
    void erase(const ChannelSet& channels);
    void erase(Channel c);
    // Copies channels for x..r-1 from another row (overlap only).
    void copy(const Row& from, const ChannelSet& channels, int x, int r);

private:
    int x_, r_;
    std::vector<std::unique_ptr<float[]>> spans_; // by channel number
    mutable std::unique_ptr<float[]> zeros_;      // rows belong to one thread
};

} // namespace Image
} // namespace Norv
