// Tiny textures made from a formula, and a worker count set for one scope, for
// the tests of the image-level detectors and filters.
#pragma once

#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnHostAdaptor.h>

namespace texturefixtures {

// The host's CPU count and the suite's worker pool both follow `n` until the
// object goes.
class ScopedWorkers {
public:
    explicit ScopedWorkers(int n) : saved_(Norv::Image::Thread::numCPUs)
    {
        Norv::Image::Thread::numCPUs = n;
        Quennel::Thread::setWorkerCount(n);
    }
    ~ScopedWorkers()
    {
        Norv::Image::Thread::numCPUs = saved_;
        Quennel::Thread::setWorkerCount(saved_);
    }
    ScopedWorkers(const ScopedWorkers&) = delete;
    ScopedWorkers& operator=(const ScopedWorkers&) = delete;

private:
    int saved_;
};

// `t` (any texel type) resized to w x h, texel (x, y) = f(x, y).
template <class Texture, class F> void fill(Texture& t, int w, int h, F f)
{
    t.releaseData();
    t.x.size = w;
    t.y.size = h;
    t.allocate();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            t.at(x, y) = f(x, y);
}

} // namespace texturefixtures
