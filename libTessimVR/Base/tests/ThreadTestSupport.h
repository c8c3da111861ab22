#pragma once
// Pins the host's CPU count and the library's worker count for one test.
#include <Norv/Image/Thread.h>

#include <libTessimVR/Base/qnHostAdaptor.h>

class ScopedWorkers {
public:
    explicit ScopedWorkers(int count) : savedCpus_(Norv::Image::Thread::numCPUs)
    {
        Norv::Image::Thread::numCPUs = count;
        Quennel::Thread::setWorkerCount(count);
    }
    ~ScopedWorkers()
    {
        Norv::Image::Thread::numCPUs = savedCpus_;
        Quennel::Thread::setWorkerCount(savedCpus_);
    }
    ScopedWorkers(const ScopedWorkers&) = delete;
    ScopedWorkers& operator=(const ScopedWorkers&) = delete;

private:
    int savedCpus_;
};
