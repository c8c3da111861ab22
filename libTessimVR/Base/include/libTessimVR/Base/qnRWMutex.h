#pragma once
// Reader-writer lock with writer preference: once a writer waits, no new reader gets in.
// Not re-entrant.
#include <pthread.h>

namespace Quennel {
namespace Thread {

class QnRWMutex {
public:
    QnRWMutex();
    ~QnRWMutex();
    QnRWMutex(const QnRWMutex&) = delete;
    QnRWMutex& operator=(const QnRWMutex&) = delete;

    void readLock();
    void readUnlock();
    // Returns holding the inner mutex until writeUnlock.
    void writeLock();
    void writeUnlock();
    // Wait on an outside condition while giving up the read or write lock held.
    void readWait(pthread_cond_t* condition);
    void writeWait(pthread_cond_t* condition);

private:
    void wakeWaiters();

    pthread_cond_t noReaders_;
    pthread_cond_t noWriters_;
    pthread_mutex_t mutex_;
    int readers_ = 0;
    int writers_ = 0;
};

class QnRWMutexReadLocker {
public:
    explicit QnRWMutexReadLocker(QnRWMutex* mutex) : mutex_(mutex) { mutex_->readLock(); }
    virtual ~QnRWMutexReadLocker() { mutex_->readUnlock(); }
    QnRWMutexReadLocker(const QnRWMutexReadLocker&) = delete;
    QnRWMutexReadLocker& operator=(const QnRWMutexReadLocker&) = delete;

private:
    QnRWMutex* mutex_;
};

class QnRWMutexWriteLocker {
public:
    explicit QnRWMutexWriteLocker(QnRWMutex* mutex) : mutex_(mutex)
    {
        if (mutex_)
            mutex_->writeLock();
    }
    virtual ~QnRWMutexWriteLocker()
    {
        if (mutex_)
            mutex_->writeUnlock();
    }
    QnRWMutexWriteLocker(const QnRWMutexWriteLocker&) = delete;
    QnRWMutexWriteLocker& operator=(const QnRWMutexWriteLocker&) = delete;

private:
    QnRWMutex* mutex_;
};

} // namespace Thread
} // namespace Quennel
