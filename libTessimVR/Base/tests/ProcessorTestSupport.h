#pragma once
// Small float textures for the processor tests, pixel comparison, and runs at one and at
// many workers.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ThreadTestSupport.h"
#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnTexture.h>

inline void fillTexture(QnFloatTexture& t, const std::function<float(int, int)>& f)
{
    for (int j = 0; j < t.y.size; ++j)
        for (int i = 0; i < t.x.size; ++i)
            t.at(i, j) = f(i, j);
}

// Deterministic pseudo-random values in [0, 1).
inline float noise(int i, int j)
{
    unsigned h = static_cast<unsigned>(i) * 73856093u ^ static_cast<unsigned>(j) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xFFFFu) / 65536.0f;
}

inline std::vector<float> pixelsOf(const QnFloatTexture& t)
{
    std::vector<float> v;
    for (int j = 0; j < t.y.size; ++j)
        for (int i = 0; i < t.x.size; ++i)
            v.push_back(t.at(i, j));
    return v;
}

// The pixels `run` writes into a fresh w x h texture at `workers` workers.
inline std::vector<float> runWith(int workers, int w, int h, const std::function<void(QnFloatTexture&)>& run)
{
    ScopedWorkers scope(workers);
    QnFloatTexture out(w, h);
    fillTexture(out, [](int, int) { return -7.0f; });
    run(out);
    return pixelsOf(out);
}

// Bitwise equality of a run at one worker and at eight.
inline void expectSameAtAnyWorkerCount(int w, int h, const std::function<void(QnFloatTexture&)>& run)
{
    const std::vector<float> one = runWith(1, w, h, run);
    const std::vector<float> many = runWith(8, w, h, run);
    ASSERT_EQ(one.size(), many.size());
    int differing = 0;
    for (std::size_t i = 0; i < one.size(); ++i)
        differing += one[i] != many[i];
    EXPECT_EQ(differing, 0);
}

// An interrupt hook that answers "stop" from its n-th poll on.
struct CountingHook {
    QnInterruptHook hook;
    int calls = 0;
    int stopAt = 0;
    explicit CountingHook(int from) : stopAt(from)
    {
        hook.userData = this;
        hook.poll = [](void* self, int*) {
            CountingHook& h = *static_cast<CountingHook*>(self);
            return ++h.calls >= h.stopAt ? 1 : 0;
        };
    }
};
