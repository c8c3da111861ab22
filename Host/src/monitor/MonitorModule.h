// What the host and its monitor module (ambrel-monitor.so, opened only by
// `ambrel monitor`) hand each other. The module brings Qt and the monitor-output
// library; the host renders the frames.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace Ambrel {

struct MonitorRequest {
    bool listDevices = false;
    bool hasDatum = false;
    unsigned long long datum = 0;
    bool stereo = false;
    int repaints = 120;
    std::string screenshot;
    std::vector<std::string> deviceLibraries; // tried in turn
    // The signal that asked the command to stop (SIGINT, SIGTERM), 0 while none came; the
    // repaints end after the one under way, and the command exits 128 + that signal.
    int (*stopSignal)() = nullptr;
    // Held (true) while the command watches stopSignal and ends in order by itself: the
    // repaints, the screenshot and the statistics may then outlast the usual grace period.
    void (*holdStopGrace)(bool) = nullptr;
};

// A frame as the monitor-output library takes it: RGBA floats, rows bottom first.
struct MonitorFrame {
    int width = 0, height = 0;
    std::vector<float> rgba;
};

class MonitorFrames {
public:
    virtual ~MonitorFrames() = default;
    virtual int count() const = 0;
    // False with `error` (naming the node) when the node fails to render.
    virtual bool frame(int index, MonitorFrame& out, std::string& error) = 0;
};

constexpr int kMonitorModuleVersion = 3;

struct MonitorModule {
    int version;
    // The exit status of the command.
    int (*run)(const MonitorRequest& request, MonitorFrames* frames, std::FILE* out, std::FILE* err);
};

} // namespace Ambrel

extern "C" const Ambrel::MonitorModule* ambrelMonitorModule();
