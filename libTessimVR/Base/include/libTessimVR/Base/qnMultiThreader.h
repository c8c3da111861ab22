#pragma once
// Runs one call on all host worker threads at once and waits. Failures on the workers are
// recorded on the exception stack and raised once on the calling thread.
#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quennel {
namespace Thread {

class MultiThreader {
public:
    // Called on every worker with the caller's argument pointers.
    using Trampoline = void (*)(void** args, int count);

    enum FailureCode { kNoFailure = 0, kOutOfMemory = 1000, kWorkerFailed = 1002 };

    MultiThreader();

    // Workers taking part in the run in progress (1 when it runs on one thread).
    int getNumThreads() const;
    // The calling worker's index in 0 .. getNumThreads() - 1.
    int getThreadIndex() const;

    // The trampoline with `count` untyped pointers, on every worker or once inline.
    // Returns 0; throws ThreadFailed ("thread failed") or OutOfMemory when a worker failed.
    int run(Trampoline trampoline, int count, ...);
    int run(Trampoline trampoline, const std::vector<void*>& args);

    bool isMultiThreaded() const { return multiThreaded_; }
    // The owner's switch for keeping one object on its calling thread.
    void setMultiThreaded(bool enabled) { multiThreaded_ = enabled; }
    // True only while a run executes on the host workers.
    bool isForked() const { return forked_; }
    int getFailureCode() const { return failureCode_.load(); }

    // False when QUENNEL_DISABLE_MP existed at the first construction in the process.
    static bool isMultiProcessingEnabled();

protected:
    int dispatch(Trampoline trampoline, const std::vector<void*>& args);
    void setFailureCode(int code) { failureCode_.store(code); }
    // Throws for a set failure code after clearing it.
    void raiseFailure(const char* sourceFile);

private:
    struct Package;
    static void workerEntry(void* package);
    bool parallelAllowed() const;

    bool insideWorker_ = false;
    std::atomic<int> failureCode_{kNoFailure};
    bool multiThreaded_ = true;
    bool forked_ = false;
};

// Runs member functions of a target object on every worker.
template <class T> class Forker : public MultiThreader {
public:
    explicit Forker(T* target = nullptr) : target_(target) {}

    void setTarget(T* target) { target_ = target; }
    T* getTarget() const { return target_; }

    using MultiThreader::run;
    // fn(args...) on the target on every worker; the workers read the caller's variables
    // through pointers, so arguments must be lvalues of exactly the parameter types.
    template <class... Params, class... Args> int run(void (T::*fn)(Params...), Args&... args)
    {
        static_assert(sizeof...(Params) == sizeof...(Args), "one argument per parameter");
        static_assert((std::is_same<std::decay_t<Params>, std::decay_t<Args>>::value && ...),
                      "arguments must have the parameter types");
        std::vector<void*> pointers{static_cast<void*>(target_), static_cast<void*>(&fn),
                                    const_cast<void*>(static_cast<const void*>(&args))...};
        return MultiThreader::run(&invoke<Params...>, pointers);
    }

    template <class... Params> static void invoke(void** args, int)
    {
        T* target = static_cast<T*>(args[0]);
        auto fn = *static_cast<void (T::**)(Params...)>(args[1]);
        call<Params...>(target, fn, args + 2, std::index_sequence_for<Params...>{});
    }

private:
    template <class... Params, std::size_t... I>
    static void call(T* target, void (T::*fn)(Params...), void** args, std::index_sequence<I...>)
    {
        (target->*fn)(*static_cast<std::decay_t<Params>*>(args[I])...);
    }

    T* target_;
};

} // namespace Thread
} // namespace Quennel
