/*
 * A readers-writer lock built from one mutex, two counters and two conditions. A reader holds
 * mutex_ just long enough to change readers_, whereas a writer keeps it from writeLock until
 * writeUnlock, which shuts everyone else out.
 */
#include <libTessimVR/Base/qnRWMutex.h>

namespace Quennel {
namespace Thread {

QnRWMutex::QnRWMutex()
{
    pthread_cond_init(&noReaders_, nullptr);
    pthread_cond_init(&noWriters_, nullptr);
    pthread_mutex_init(&mutex_, nullptr);
}

QnRWMutex::~QnRWMutex()
{
    pthread_mutex_destroy(&mutex_);
    pthread_cond_destroy(&noWriters_);
    pthread_cond_destroy(&noReaders_);
}

// Broadcasts: every waiter wakes and checks its count again.
void QnRWMutex::wakeWaiters()
{
    if (writers_ == 0)
        pthread_cond_broadcast(&noWriters_);
    if (readers_ == 0)
        pthread_cond_broadcast(&noReaders_);
}

void QnRWMutex::readLock()
{
    pthread_mutex_lock(&mutex_);
    // A thread that already holds a read lock must not ask again: with a writer waiting, each
    // would wait for the other.
    while (writers_ != 0)
        pthread_cond_wait(&noWriters_, &mutex_);
    ++readers_;
    pthread_mutex_unlock(&mutex_);
}

void QnRWMutex::readUnlock()
{
    pthread_mutex_lock(&mutex_);
    --readers_;
    wakeWaiters();
    pthread_mutex_unlock(&mutex_);
}

// Waiting writers count too, so no new reader gets in once a writer has arrived.
void QnRWMutex::writeLock()
{
    pthread_mutex_lock(&mutex_);
    ++writers_;
    while (readers_ != 0)
        pthread_cond_wait(&noReaders_, &mutex_);
}

void QnRWMutex::writeUnlock()
{
    // No locking here, because the calling thread still holds mutex_ from writeLock.
    --writers_;
    wakeWaiters();
    pthread_mutex_unlock(&mutex_);
}

void QnRWMutex::readWait(pthread_cond_t* condition)
{
    pthread_mutex_lock(&mutex_);
    --readers_;
    wakeWaiters();
    // May wake without a signal, as pthread waits do, so the caller must check its own state
    // again.
    pthread_cond_wait(condition, &mutex_);
    ++readers_;
    pthread_mutex_unlock(&mutex_);
}

void QnRWMutex::writeWait(pthread_cond_t* condition)
{
    --writers_;
    wakeWaiters();
    pthread_cond_wait(condition, &mutex_);
    ++writers_;
}

} // namespace Thread
} // namespace Quennel
