#pragma once
// Mutual exclusion for plug-ins. Both locks also offer the standard
// lock / unlock / try_lock names, so std::lock_guard and std::unique_lock
// work with them too.
#include <mutex>

namespace Norv {
namespace Image {

namespace detail {

template <class Mutex> class MutexLock {
public:
    MutexLock() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool trylock() { return mutex_.try_lock(); }
    bool try_lock() { return trylock(); }
    Mutex& mutex() { return mutex_; }

private:
    Mutex mutex_;
};

} // namespace detail

// Not recursive: a thread that locks it twice deadlocks.
class Lock : public detail::MutexLock<std::mutex> {};

// The owning thread may lock it again; each lock needs its unlock.
class RecursiveLock : public detail::MutexLock<std::recursive_mutex> {};

// Holds a Lock or RecursiveLock for its lifetime: `Guard guard(lock);`.
template <class L> class Guard {
public:
    explicit Guard(L& lock) : lock_(lock) { lock_.lock(); }
    ~Guard() { lock_.unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    L& lock_;
};

} // namespace Image
} // namespace Norv
