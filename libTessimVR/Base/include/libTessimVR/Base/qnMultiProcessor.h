#pragma once
// Base of the processors that work in passes over rows with all host workers: the hooks run
// in a fixed order, `execute` once on every worker per pass, with interruption polled
// between the steps.
#include "qnInterruptible.h"
#include "qnMultiThreader.h"

class QnMultiProcessor : public QnInterruptible, public Quennel::Thread::Forker<QnMultiProcessor> {
public:
    QnMultiProcessor();
    ~QnMultiProcessor() override = default;

    // The pass loop; returns normally when interrupted, throws when a worker failed.
    virtual void run();
    virtual void setup() {}
    virtual void execute() {}
    virtual void result() {}
    virtual void beginPass() {}
    virtual void endPass() {}
    // setup, run, result.
    virtual void process();
    // May be changed from setup, beginPass and endPass; read again after every pass.
    virtual void setNumPasses(int count) { numPasses_ = count; }
    virtual int getNumThreads() const { return MultiThreader::getNumThreads(); }
    virtual int getThreadIndex() const { return MultiThreader::getThreadIndex(); }

    int getNumPasses() const { return numPasses_; }
    int getCurrentPass() const { return currentPass_; }

    // One pass of run.
    void runPass();
    // What every worker calls.
    void executeOnWorker() { execute(); }

    // Narrows [start, end) to the calling worker's share; the whole range outside execute.
    void splitRangeForThread(int& start, int& end) const;
    // The share of worker `index` of `count`; splits only while the run is forked.
    void splitRange(int& start, int& end, int index, int count) const;
    // Contiguous chunks of ceil(length / count); the last worker's share ends at the old end.
    static void splitRange(int& start, int& end, int index, int count, bool split);

private:
    int numPasses_ = 1;
    int currentPass_ = 0;
};
