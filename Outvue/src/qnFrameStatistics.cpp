/*
 * Averages the last n values in a ring and prints how long a run of frames took. The frame timer
 * keeps its clock and count in statics, so all callers share one measurement.
 */
#include <Outvue/qnFrameStatistics.h>

#include <QElapsedTimer>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <stdexcept>

namespace Quennel {
namespace Outvue {

RollingAverage::RollingAverage(int n) : capacity_(n)
{
    if (n <= 0)
        throw std::logic_error("Cannot have rolling average with zero values");
    values_.reset(new float[size_t(n)]());
}

void RollingAverage::add(float value)
{
    position_ = (position_ + 1) % capacity_;
    count_ = std::min(count_ + 1, capacity_);
    // Slots not yet filled hold 0, so subtracting the old value works from the start: after 3 and
    // 6 with n = 3, 9 / 2 gives 4.5.
    sum_ = sum_ + value - values_[size_t(position_)];
    values_[size_t(position_)] = value;
    average_ = sum_ / float(count_);
}

void RollingAverage::reset()
{
    std::fill(values_.get(), values_.get() + capacity_, 0.0f);
    count_ = position_ = 0;
    sum_ = average_ = 0.0f;
}

void frameTimer(bool start, int n)
{
    static QElapsedTimer clock;
    static std::int64_t frames = 0;
    if (start) {
        std::cout << "Starting Timer" << std::endl;
        clock.start();
        return;
    }
    if (++frames < n)
        return;
    const float seconds = float(clock.elapsed()) / 1000.0f;
    std::cout << "RENDERED " << frames << " IN " << seconds << " SECONDS" << std::endl;
    frames = 0;
    clock.restart();
}

} // namespace Outvue
} // namespace Quennel
