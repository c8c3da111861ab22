/*
 * Keeps a process-wide history of failures, grouped by a key that the caller supplies. Recording
 * and clearing take the write lock, while readers take the read lock and return copies that stay
 * valid after it is released.
 */
#include <libTessimVR/Base/qnExceptionStack.h>

#include <libTessimVR/Base/qnRWMutex.h>

namespace Quennel {
namespace Exceptions {
namespace {

// Built on first use: exceptions recorded from other files' static initialisers find it.
ExceptionStack::ThreadEntries& entries()
{
    static ExceptionStack::ThreadEntries stack;
    return stack;
}

// The stack's lock, built on first use for the same reason.
Quennel::Thread::QnRWMutex* guard()
{
    static Quennel::Thread::QnRWMutex mutex;
    return &mutex;
}

// The lock is built before the entries, here and in each method, so at exit it is destroyed after
// them.
struct LoadTimeSetup {
    LoadTimeSetup()
    {
        guard();
        entries();
    }
} loadTimeSetup;

} // namespace

void ExceptionStack::push(ExceptionI& e, int threadKey, const char* function, const char* sourceFile, int line)
{
    Quennel::Thread::QnRWMutexWriteLocker lock(guard());
    // A copy, so the exception itself keeps the place where it was thrown.
    ErrorRecord snapshot = e.getErrorRecord();
    Entries& list = entries()[threadKey];
    if (list.empty())
        list.emplace(0, snapshot); // where the exception was thrown
    snapshot.setFunction(function);
    snapshot.setSourceFile(sourceFile);
    snapshot.setLine(line);
    // Positions run on without gaps; the first push for a key fills 0 and 1.
    const int position = static_cast<int>(list.size());
    list.emplace(position, std::move(snapshot));
}

// Gives the newest record of the lowest key that has any, not the newest of all keys; an empty
// stack gives a default record.
ErrorRecord ExceptionStack::top()
{
    Quennel::Thread::QnRWMutexReadLocker lock(guard());
    const ThreadEntries& stack = entries();
    for (const auto& key : stack) {
        if (!key.second.empty())
            return key.second.rbegin()->second;
    }
    return ErrorRecord();
}

bool ExceptionStack::isEmpty()
{
    Quennel::Thread::QnRWMutexReadLocker lock(guard());
    for (const auto& key : entries()) {
        if (!key.second.empty())
            return false;
    }
    return true;
}

void ExceptionStack::clear()
{
    Quennel::Thread::QnRWMutexWriteLocker lock(guard());
    entries().clear();
}

ExceptionStack::ThreadEntries ExceptionStack::snapshot()
{
    Quennel::Thread::QnRWMutexReadLocker lock(guard());
    return entries();
}

} // namespace Exceptions
} // namespace Quennel
