#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

namespace Quennel {
namespace Base {

// Intrusive reference count shared by devices, device descriptions, memory
// handles and profiler tracks. Hold counted objects through RefPtr.
class RefCounter {
public:
    RefCounter() noexcept : count_(0) {}
    // A copy is a new object: it starts uncounted.
    RefCounter(const RefCounter&) noexcept : count_(0) {}
    RefCounter& operator=(const RefCounter&) noexcept { return *this; }
    virtual ~RefCounter();

    // Called when the last reference goes; the default deletes the object.
    virtual void destroy();

    std::int32_t refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

    friend void intrusive_ptr_add_ref(const RefCounter* p) noexcept
    {
        p->count_.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(const RefCounter* p) noexcept
    {
        if (p->count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            const_cast<RefCounter*>(p)->destroy();
    }

private:
    mutable std::atomic<std::int32_t> count_;
};

template <class T> using RefPtr = boost::intrusive_ptr<T>;

} // namespace Base
} // namespace Quennel
