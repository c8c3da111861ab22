#pragma once

// Intrusive reference counting of the ray library. Counted interfaces inherit ref_base
// virtually, so an object implementing several of them carries one count.
//
// Counts are plain integers, not atomics: render threads read shared objects but never
// take or release references; references to one object are taken and released on one
// thread at a time (the scene build).

#include <cstdint>
#include <utility>

namespace Quennel {
namespace Ray {

class ref_base {
public:
    ref_base() = default;
    ref_base(const ref_base&) : m_count(0) {}
    ref_base& operator=(const ref_base&) { return *this; }
    virtual ~ref_base() = default;

    void ref() { ++m_count; }
    // Destroys the object when the count drops to zero or below.
    void unref()
    {
        if (--m_count <= 0)
            delete this;
    }
    int64_t refCount() const { return m_count; }

private:
    int64_t m_count = 0;
};

// Holder of one counted reference, possibly null.
template <typename T> class ref_ptr {
public:
    ref_ptr() = default;
    ref_ptr(T* p) : m_p(p) { take(); }
    ref_ptr(const ref_ptr& o) : m_p(o.m_p) { take(); }
    template <typename U> ref_ptr(const ref_ptr<U>& o) : m_p(o.get()) { take(); }
    ref_ptr(ref_ptr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ~ref_ptr() { drop(); }

    ref_ptr& operator=(const ref_ptr& o) { return assign(o.m_p); }
    ref_ptr& operator=(T* p) { return assign(p); }
    ref_ptr& operator=(ref_ptr&& o) noexcept
    {
        if (this != &o) {
            T* old = m_p;
            m_p = o.m_p;
            o.m_p = nullptr;
            if (old)
                old->unref();
        }
        return *this;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset() { assign(nullptr); }

private:
    // The new reference is taken before the old one is released, so reassigning the
    // held object is safe.
    ref_ptr& assign(T* p)
    {
        if (p)
            p->ref();
        T* old = m_p;
        m_p = p;
        if (old)
            old->unref();
        return *this;
    }
    void take()
    {
        if (m_p)
            m_p->ref();
    }
    void drop()
    {
        if (m_p)
            m_p->unref();
    }

    T* m_p = nullptr;
};

} // namespace Ray
} // namespace Quennel
