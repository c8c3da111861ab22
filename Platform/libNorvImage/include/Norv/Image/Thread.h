#pragma once
// Worker threads for plug-ins.
//
// spawn runs each of its `count` entries on a thread of its own at once: a
// thread left idle by an earlier spawn when there is one, else a fresh one.
// It never queues work on a bounded pool, so a render thread may spawn and
// wait while every other host thread is busy. Callers cap the count
// (usually at numCPUs).
namespace Norv {
namespace Image {
namespace Thread {

// Processors the plug-ins may use. Set at library load from AMBREL_NUM_CPUS
// (a positive whole number, which then sizes the framework's CPU pool too)
// or else the CPUs the process may run on (affinity and cgroup quota); tests
// and the host may assign it.
extern int numCPUs;
// Render threads the host runs at once; at load equal to numCPUs.
extern int numThreads;

using Entry = void (*)(unsigned index, unsigned count, void* data);

// What a spawned thread knows about itself.
struct ThreadInfo {
    unsigned index;
    unsigned count;
    void* data;
};

// Starts count threads, thread i calling entry(i, count, data). When the
// system refuses a thread, that index runs on the calling thread instead
// (with its record in place). An exception escaping entry is caught and
// reported on stderr; it does not end the process.
void spawn(Entry entry, unsigned count, void* data);
// Returns once every thread spawned with this data pointer has finished.
void wait(void* data);
// The record of the calling spawned thread; null on any other thread.
const ThreadInfo* thisThread();

} // namespace Thread
} // namespace Image
} // namespace Norv
