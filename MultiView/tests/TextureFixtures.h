// Tiny textures made from a formula, and a worker count set for one scope, for
// the tests of the image-level detectors and filters.
#pragma once

#include <Norv/Image/Thread.h>

#include "qnTexture.h"
#include "qnVantleQuennelFunctions.h"

#include <functional>

namespace texturefixtures {

// The host's CPU count and the suite's worker pool both follow `n` until the
// object goes.
class ScopedWorkers {
public:
    explicit ScopedWorkers(int n) : saved_(Norv::Image::Thread::numCPUs) {
        Norv::Image::Thread::numCPUs = n;
        Quennel::Thread::setWorkerCount(n);
    }
    ~ScopedWorkers() {
        Norv::Image::Thread::numCPUs = saved_;
        Quennel::Thread::setWorkerCount(saved_);
    }
    ScopedWorkers(const ScopedWorkers&) = delete;
    ScopedWorkers& operator=(const ScopedWorkers&) = delete;

private:
    int saved_;
};

// `t` resized to w x h, texel (x, y) = f(x, y).
inline void fill(QnTexture<float>& t, int w, int h, const std::function<float(int, int)>& f) {
    t.releaseData();
    t.x.size = w;
    t.y.size = h;
    t.allocate();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            t.at(x, y) = f(x, y);
}

}  // namespace texturefixtures
