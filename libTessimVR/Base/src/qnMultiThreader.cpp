/*
 * Runs a function on a pool of workers, or inline when threading is off or the caller is itself a
 * worker. Both run overloads end in dispatch, which packs the arguments and hands them to
 * workerEntry on the pool. An exception must not leave a worker, so workerEntry turns it into a
 * failure code, and raiseFailure throws a matching exception on the calling thread once the
 * workers are done. Meanwhile forked_ and insideWorker_ decide which thread count and index
 * callers see.
 */
#include <libTessimVR/Base/qnMultiThreader.h>

#include <cstdarg>
#include <new>

#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnExceptionStack.h>
#include <libTessimVR/Base/qnStringUtils.h>
#include <libTessimVR/Base/qnHostAdaptor.h>

namespace Quennel {
namespace Thread {
namespace {

const char* const kThisFile = "TessimCore/Thread/src/qnMultiThreader";

// -1 until read, then 1 (enabled) or 0 (QUENNEL_DISABLE_MP exists). Read once per process.
std::atomic<int> multiProcessingSwitch{-1};

template <class E> void record(E& e, int line)
{
    try {
        Exceptions::ExceptionStack::push(e, 0, "unknown()", kThisFile, line);
    } catch (...) {
        // The failure code still reaches the caller; the host pool must see no exception.
    }
}

// Resets a flag on every way out.
struct FlagScope {
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    bool& flag_;
};

} // namespace

// Shared by the workers of one dispatch, which read it through a const reference and copy the
// arguments out.
struct MultiThreader::Package {
    std::vector<void*> args;
    Trampoline trampoline;
    MultiThreader* threader;
};

MultiThreader::MultiThreader()
{
    // The variable's presence decides, not its text: QUENNEL_DISABLE_MP=0 turns threading off as
    // well.
    if (multiProcessingSwitch.load() == -1) {
        std::string value;
        multiProcessingSwitch.store(getEnv("QUENNEL_DISABLE_MP", value) ? 0 : 1);
    }
}

// Until the first MultiThreader is constructed the switch is still -1, which counts as enabled.
bool MultiThreader::isMultiProcessingEnabled() { return multiProcessingSwitch.load() != 0; }

bool MultiThreader::parallelAllowed() const { return multiThreaded_ && isMultiProcessingEnabled(); }

int MultiThreader::getNumThreads() const
{
    if (!parallelAllowed())
        return 1;
    if (forked_)
        return getWorkerCount();
    // Work asked for from a worker runs inline on it.
    return insideWorker_ || isWorkerThread() ? 1 : getWorkerCount();
}

int MultiThreader::getThreadIndex() const { return parallelAllowed() && forked_ ? getWorkerIndex() : 0; }

// Each variadic argument must be a pointer passed as void*, and count must match their number,
// because va_arg cannot check either.
int MultiThreader::run(Trampoline trampoline, int count, ...)
{
    std::vector<void*> args;
    // A negative count would wrap to a huge size here, so it is treated as an empty list.
    args.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    va_list list;
    va_start(list, count);
    for (int i = 0; i < count; ++i)
        args.push_back(va_arg(list, void*));
    va_end(list);
    return dispatch(trampoline, args);
}

int MultiThreader::run(Trampoline trampoline, const std::vector<void*>& args) { return dispatch(trampoline, args); }

int MultiThreader::dispatch(Trampoline trampoline, const std::vector<void*>& args)
{
    failureCode_.store(kNoFailure);
    insideWorker_ = isWorkerThread();
    // Lives on this stack frame, so runOnWorkers must not return while a worker still reads it.
    Package package{args, trampoline, this};

    if (insideWorker_ || !parallelAllowed()) {
        // On this path an exception goes straight to the caller and no failure code is involved.
        std::vector<void*> local(package.args);
        trampoline(local.data(), static_cast<int>(local.size()));
        return 0;
    }
    {
        // The scope closes before raiseFailure, so forked_ is already false when the exception
        // travels up.
        FlagScope forked(forked_);
        runOnWorkers(&MultiThreader::workerEntry, &package);
    }
    raiseFailure(kThisFile);
    return failureCode_.load();
}

void MultiThreader::raiseFailure(const char* sourceFile)
{
    // The exchange empties the slot, so one failure is thrown once. A code not handled here is put
    // back below for dispatch to return.
    const int code = failureCode_.exchange(kNoFailure);
    if (code == kWorkerFailed)
        throw Exceptions::Thread::ThreadFailed(QN_THROW_SITE(sourceFile), "thread failed");
    if (code == kOutOfMemory)
        throw Exceptions::OutOfMemory(QN_THROW_SITE(sourceFile));
    if (code != kNoFailure)
        failureCode_.store(code);
}

void MultiThreader::workerEntry(void* p)
{
    const Package& package = *static_cast<const Package*>(p);
    MultiThreader& threader = *package.threader;
    try {
        // A private copy: the trampoline gets a writable array, and its changes must not reach the
        // other workers.
        std::vector<void*> local(package.args);
        package.trampoline(local.data(), static_cast<int>(local.size()));
    } catch (Exceptions::OutOfMemory& e) { // before ExceptionI: it is one
        threader.setFailureCode(kOutOfMemory);
        record(e, __LINE__);
    } catch (Exceptions::ExceptionI& e) {
        threader.setFailureCode(kWorkerFailed);
        record(e, __LINE__);
    } catch (const std::bad_alloc&) {
        threader.setFailureCode(kOutOfMemory);
        Exceptions::OutOfMemory e(QN_THROW_SITE(kThisFile), "caught std::bad_alloc");
        record(e, __LINE__);
    } catch (...) {
        threader.setFailureCode(kWorkerFailed);
        Exceptions::Thread::ThreadFailed e(QN_THROW_SITE(kThisFile), "unknown");
        record(e, __LINE__);
    }
}

} // namespace Thread
} // namespace Quennel
