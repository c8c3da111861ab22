/*
 * Holds the default behaviour of the host interface and the process-wide state behind it.
 * hostServices() hands out the installed object, or a built-in default when none is set, so
 * callers need no null check. The UI context and the queued answers share one mutex, while the
 * tree version, the installed pointer and the thread count are atomics read without it.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Thread.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace Norv {
namespace Image {

namespace {

struct SharedState {
    std::mutex mutex;
    OutputContext ui;
    std::deque<int> answers;
    std::atomic<int> treeVersion{0};
    std::atomic<HostServices*> installed{nullptr};
    std::atomic<int> renderThreads{0};
};

SharedState& state()
{
    static SharedState s;
    return s;
}

HostServices& defaults()
{
    static HostServices d;
    return d;
}

} // namespace

void HostServices::progressMessage(const Op&, const std::string&) {}
void HostServices::progressFraction(const Op&, double, int) {}
void HostServices::progressDismiss(const Op&) {}
void HostServices::error(const Op&, const std::string&) {}
void HostServices::asapUpdate(const Op&) {}
void HostServices::diagnostic(const std::string& text) { std::fputs(text.c_str(), stderr); }
bool HostServices::runPythonScript(Knob&, const std::string&) { return false; }

int HostServices::message(const Op&, char type, const std::string&)
{
    if (type != '?')
        return 0;
    SharedState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    // With nothing queued a question returns 1, so a run without a user does not wait. Queued
    // answers are used up in the order they were added.
    if (s.answers.empty())
        return 1;
    int a = s.answers.front();
    s.answers.pop_front();
    return a;
}

OutputContext HostServices::uiContext() const
{
    SharedState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.ui;
}

void HostServices::setUIContext(const OutputContext& ctx)
{
    SharedState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.ui = ctx;
}

void HostServices::queueAnswer(int answer)
{
    SharedState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.answers.push_back(answer);
}

void HostServices::clearAnswers()
{
    SharedState& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.answers.clear();
}

int HostServices::treeVersion() { return state().treeVersion.load(); }
void HostServices::bumpTreeVersion() { ++state().treeVersion; }

// The raw pointer is stored, so the object must outlive its use here; null brings back the
// defaults.
void setHostServices(HostServices* services) { state().installed = services; }

HostServices& hostServices()
{
    HostServices* h = state().installed.load();
    return h ? *h : defaults();
}

// Zero means automatic: a negative count is stored as 0, and renderThreads() then uses the CPU
// count, or 1 if that is not positive.
void setRenderThreads(int n) { state().renderThreads = n < 0 ? 0 : n; }

int renderThreads()
{
    int n = state().renderThreads.load();
    if (n > 0)
        return n;
    return Thread::numCPUs > 0 ? Thread::numCPUs : 1;
}

} // namespace Image
} // namespace Norv
