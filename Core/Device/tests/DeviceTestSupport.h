/*
 * Provides a malloc-backed device whose requests tests can count, refuse and inspect. Allocation
 * enters each pointer in a live list and freeing searches that list, so a foreign block is logged
 * but not freed. The factory returns the owning device beside a plain pointer to its
 * implementation, which dangles once the device is destroyed.
 */
#pragma once

#include <cstdlib>
#include <vector>

#include "Device/qnDeviceBase.h"
#include "Device/qnDeviceBaseImpl.h"

namespace DeviceTesting {

using namespace Quennel::Device;

// A device over the heap that records what the device layer asks of it.
class HeapDeviceImpl : public Impl::DeviceBaseImpl {
public:
    explicit HeapDeviceImpl(Type type = Type(eHost, eCPU, eUnknownVendor), const char* name = "Heap")
        : DeviceBaseImpl(InfoPtr(new Info(type, name, 1ul << 30, 4)))
    {}
    ~HeapDeviceImpl() override
    {
        for (void* p : live)
            std::free(p);
    }

    Memory allocateUnpooled(unsigned long size, unsigned int alignment) override
    {
        // Counted before the checks, so refused and zero-size requests show up too.
        ++allocateCalls;
        if (refuse || size == 0)
            return Memory();
        void* p = std::malloc(size);
        live.push_back(p);
        return Memory(p, size, size, alignment, handle(), Quennel::Base::MemoryKinds::Buffer);
    }
    void freeUnpooled(Memory& block) override
    {
        freedCapacities.push_back(block.capacity());
        if (freeLog)
            freeLog->push_back(block.capacity());
        for (auto it = live.begin(); it != live.end(); ++it)
            if (*it == block.data()) {
                std::free(*it);
                // Erasing invalidates the iterator, so the loop must stop before advancing it.
                live.erase(it);
                break;
            }
    }
    // Copies move nothing, so a test that compares copied bytes cannot use this device.
    void copyFrom(Memory&, const Memory&, unsigned long) override {}
    void copyTo(Memory&, const Memory&, unsigned long) override {}

    int allocateCalls = 0;
    bool refuse = false;
    std::vector<unsigned long> freedCapacities;
    std::vector<void*> live;
    // Outlives the device, for checks after it is gone.
    std::vector<unsigned long>* freeLog = nullptr;
};

struct HeapDevice {
    DeviceBasePtr device;
    HeapDeviceImpl* impl;
};

inline HeapDevice makeHeapDevice(Type type = Type(eHost, eCPU, eUnknownVendor), const char* name = "Heap")
{
    auto impl = std::make_unique<HeapDeviceImpl>(type, name);
    HeapDeviceImpl* raw = impl.get();
    return {DeviceBasePtr(new DeviceBase(std::move(impl))), raw};
}

} // namespace DeviceTesting
