// `ambrel monitor`: the node's frames go to a head-mounted display through the
// monitor-output library, which loads the device library and drives its device.
#include "monitor/MonitorModule.h"

#include <Quennel/Outvue/Library.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Ambrel {

namespace {

using namespace Quennel::Outvue;

int fail(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "ambrel: monitor: %s\n", message.c_str());
    return 1;
}

// Qt ends the process when it cannot reach the X server, so the server is tried first.
bool displayReachable(std::string& why)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = "no display (DISPLAY is not set): run it under xvfb-run, for example "
              "xvfb-run -a -s \"-screen 0 1920x1080x24\" ambrel monitor ...";
        return false;
    }
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb)
        return true; // Qt will say what is wrong
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool ok = true;
    if (connect && hasError && disconnect) {
        void* c = connect(nullptr, nullptr);
        ok = c && hasError(c) == 0;
        if (c)
            disconnect(c);
    }
    ::dlclose(xcb);
    if (!ok)
        why = std::string("no display: cannot open display '") + display +
              "': run it under xvfb-run, for example xvfb-run -a -s \"-screen 0 1920x1080x24\" ambrel monitor ...";
    return ok;
}

// Times the repaints of the device's GL widget and counts them down. The widget repaints
// straight from its timer, without paint events, so the watch listens to that timer: its
// slot runs after the widget's own, once the repaint is done.
class RepaintWatch {
public:
    RepaintWatch(int repaints, void (*frameTimer)(bool, int)) : left_(repaints), frameTimer_(frameTimer) {}
    void repainted()
    {
        if (left_ <= 0)
            return;
        if (clock_.isValid())
            intervals_.push_back(double(clock_.nsecsElapsed()) / 1e6);
        clock_.start();
        if (frameTimer_)
            frameTimer_(false, 30);
        --left_;
        painted = true;
    }
    bool painted = false;
    int left() const { return left_; }
    const std::vector<double>& intervals() const { return intervals_; }

private:
    int left_;
    void (*frameTimer_)(bool, int);
    QElapsedTimer clock_;
    std::vector<double> intervals_;
};

QWidget* deviceWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "OutvueDeviceWindow" && w->isVisible())
            return w;
    return nullptr;
}

void printDevices(const std::vector<DeviceExtInfo>& devices, std::FILE* out)
{
    if (devices.empty()) {
        std::fprintf(out, "no head-mounted display found (placeholder headsets are not listed; --datum N opens "
                          "OpenHMD's device N)\n");
        return;
    }
    for (const DeviceExtInfo& d : devices) {
        std::fprintf(out, "%s  (--datum %llu)\n", d.name.c_str(), static_cast<unsigned long long>(d.datum));
        DeviceCaps caps;
        if (deviceCaps(d, caps) != eSuccess)
            continue;
        for (const VideoMode& m : caps.videoModes)
            std::fprintf(out, "  mode \"%s\" (%s)\n", m.name.c_str(), m.stereo ? "stereo" : "mono");
        for (const PixelFormat& f : caps.pixelFormats)
            std::fprintf(out, "  pixel format \"%s\"\n", f.name.c_str());
    }
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

void show(Device& device, const MonitorFrame& frame, long long index)
{
    device.displayFrameRGBA32F(index, frame.rgba.data(), 0, 0, frame.width, frame.height, frame.width * 16, false);
}

int run(const MonitorRequest& request, MonitorFrames* frames, std::FILE* out, std::FILE* err)
{
    std::string why;
    if (!displayReachable(why))
        return fail(err, why);
    ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    // The device library stays loaded until Qt is gone: Qt's exit still reaches its objects.
    std::unique_ptr<DeviceLibrary> library;
    static int argc = 1;
    static char name[] = "ambrel";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    std::string loadErrors;
    for (const std::string& path : request.deviceLibraries) {
        std::string error;
        library = DeviceLibrary::load(path, error);
        if (library)
            break;
        loadErrors += (loadErrors.empty() ? "" : "; ") + error;
    }
    if (!library)
        return fail(err, "the head-mounted-display device library cannot be loaded: " + loadErrors);
    const std::vector<DeviceExtInfo> devices = enumerateDevices();
    if (request.listDevices) {
        printDevices(devices, out);
        return 0;
    }

    DeviceExtInfo chosen;
    if (request.hasDatum) {
        chosen.classId = library->classes().front()->classId();
        chosen.datum = request.datum;
    } else if (!devices.empty()) {
        chosen = devices.front();
    } else {
        return fail(err, "no head-mounted display found (--list shows them; --datum N opens OpenHMD's device N)");
    }

    // The first frame before any window: a node that fails shows nothing.
    MonitorFrame frame;
    if (!frames->frame(0, frame, why))
        return fail(err, why);

    std::fflush(err);
    ErrorCode code = eSuccess;
    std::unique_ptr<Device> device = createDevice(chosen, &code);
    if (!device)
        return fail(err, "cannot open head-mounted display " + std::to_string(chosen.datum) + " (error " +
                             std::to_string(int(code)) + ")");
    DeviceCaps caps;
    deviceCaps(chosen, caps);
    VideoMode mode;
    for (const VideoMode& m : caps.videoModes)
        if ((m.stereo != 0) == request.stereo) {
            mode = m;
            break;
        }
    const PixelFormat format = caps.pixelFormats.empty() ? PixelFormat() : caps.pixelFormats.front();
    code = device->open(mode, format);
    if (code == eDisplayNotFound)
        std::fprintf(err,
                     "ambrel: monitor: warning: the headset's display was not found; the window stays where it is\n");
    else if (code != eSuccess) {
        device->close();
        return fail(err, "the device did not open (error " + std::to_string(int(code)) + ")");
    }
    show(*device, frame, 0);

    QWidget* window = deviceWindow();
    QWidget* glWidget = window ? window->findChild<QWidget*>() : nullptr;
    if (!glWidget) {
        device->close();
        return fail(err, "the device opened no window");
    }
    auto frameTimer = reinterpret_cast<void (*)(bool, int)>(library->symbol("_ZN7Quennel6Outvue10frameTimerEbi"));
    QTimer* repaintTimer = glWidget->findChild<QTimer*>();
    if (!repaintTimer) {
        device->close();
        return fail(err, "the device's window has no repaint timer");
    }
    RepaintWatch watch(request.repaints, frameTimer);
    const QMetaObject::Connection watching =
        QObject::connect(repaintTimer, &QTimer::timeout, [&] { watch.repainted(); });
    std::fflush(out);
    if (frameTimer)
        frameTimer(true, 30);
    int shown = 0, status = 0;
    while (watch.left() > 0) {
        watch.painted = false;
        while (!watch.painted && watch.left() > 0)
            app.processEvents(QEventLoop::WaitForMoreEvents);
        // The next frame of the range after each repaint.
        if (frames->count() > 1 && watch.left() > 0) {
            shown = (shown + 1) % frames->count();
            if (!frames->frame(shown, frame, why)) {
                status = fail(err, why);
                break;
            }
            show(*device, frame, shown);
        }
    }
    QObject::disconnect(watching);
    std::fflush(stdout);

    if (status == 0 && !request.screenshot.empty()) {
        app.processEvents();
        QScreen* screen = window->screen();
        const QPixmap shot = screen ? screen->grabWindow(window->winId()) : QPixmap();
        if (shot.isNull() || !shot.save(QString::fromStdString(request.screenshot), "PNG"))
            status = fail(err, request.screenshot + ": the screenshot cannot be written");
    }
    if (status == 0) {
        const std::vector<double>& v = watch.intervals();
        double mean = 0;
        for (double x : v)
            mean += x;
        mean = v.empty() ? 0 : mean / double(v.size());
        std::fprintf(out, "repaint interval: mean %.2f ms, 95th percentile %.2f ms over %zu repaints (timer 13 ms)\n",
                     mean, percentile(v, 0.95), v.size());
    }
    device->close();
    device.reset();
    return status;
}

const MonitorModule module = {kMonitorModuleVersion, run};

} // namespace

} // namespace Ambrel

extern "C" __attribute__((visibility("default"))) const Ambrel::MonitorModule* ambrelMonitorModule()
{
    return &Ambrel::module;
}
