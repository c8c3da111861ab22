// A rolling average of the last n values, and a frame-rate line on standard output.
#pragma once

#include <memory>

namespace Quennel {
namespace Outvue {

class RollingAverage {
public:
    // n <= 0 throws std::logic_error.
    explicit RollingAverage(int n);
    void add(float value);
    void reset();
    float average() const { return average_; }
    int count() const { return count_; }

private:
    int capacity_;
    int count_ = 0;
    std::unique_ptr<float[]> values_;
    int position_ = 0;
    float sum_ = 0.0f;
    float average_ = 0.0f;
};

// start: prints "Starting Timer" and starts the clock. Otherwise counts a frame and,
// every n frames (every call for n <= 0), prints how long they took. One clock and
// one counter for the whole process.
void frameTimer(bool start, int n);

} // namespace Outvue
} // namespace Quennel
