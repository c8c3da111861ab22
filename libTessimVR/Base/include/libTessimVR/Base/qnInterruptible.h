#pragma once
// Interruption of long computations through a caller-installed hook.

struct QnInterruptHook {
    void* userData = nullptr;
    // Asked whether to stop; receives the user data and the address of `extra`.
    int (*poll)(void* userData, int* extra) = nullptr;
    int interrupted = 0; // nonzero once an interruption was seen
    int extra = 0;       // state word of the poll function and the out-of-memory path
};

class QnInterruptible {
public:
    QnInterruptible() = default;
    virtual ~QnInterruptible() = default;

    void setInterruptHook(QnInterruptHook* hook) { interruptHook_ = hook; }
    QnInterruptHook* getInterruptHook() const { return interruptHook_; }

    // Sticky: once the poll said stop, every later test says stop without polling. Workers
    // of one processor test the same hook at once, so the flag is read and stored atomically.
    bool isInterrupted() const
    {
        if (!interruptHook_)
            return false;
        if (__atomic_load_n(&interruptHook_->interrupted, __ATOMIC_RELAXED) != 0)
            return true;
        if (interruptHook_->poll) {
            const int answer = interruptHook_->poll(interruptHook_->userData, &interruptHook_->extra);
            __atomic_store_n(&interruptHook_->interrupted, answer, __ATOMIC_RELAXED);
            return answer != 0;
        }
        return false;
    }

    // A processor that runs out of memory outside its passes stops its owner this way.
    void markOutOfMemory() const
    {
        if (interruptHook_) {
            interruptHook_->interrupted = 1;
            interruptHook_->extra = 1000;
        }
    }

protected:
    QnInterruptHook* interruptHook_ = nullptr;
};

// One poll of a hook that may be absent (never interrupted then), for loops outside processors.
inline bool qnPollInterrupt(QnInterruptHook* hook)
{
    QnInterruptible poller;
    poller.setInterruptHook(hook);
    return poller.isInterrupted();
}
