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
#include <QVariant>
#include <QWidget>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Ambrel {

namespace {

using namespace Quennel::Outvue;

// Returns 1, the exit status of a failed command, so that a caller can print its reason and leave
// in one statement: `return fail(err, why);`.
int fail(std::FILE* err, const std::string& message)
{
    std::fprintf(err, "ambrel: monitor: %s\n", message.c_str());
    return 1;
}

// Qt ends the process when it cannot reach the X server, so the server is tried first.
bool displayReachable(std::string& why)
{
    // An empty DISPLAY counts as unset, as neither names a server to try.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        why = "no display (DISPLAY is not set): run it under xvfb-run, for example "
              "xvfb-run -a -s \"-screen 0 1920x1080x24\" ambrel monitor ...";
        return false;
    }
    // libxcb is opened by hand, so this module needs no link to it. Where it is absent, or lacks
    // one of the three functions, the trial is skipped and the answer is true.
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
        // A null name makes xcb read DISPLAY itself, so the trial goes to the server that Qt will
        // use by default.
        void* c = connect(nullptr, nullptr);
        ok = c && hasError(c) == 0;
        // A connection in the error state still has to be released, so the disconnect does not
        // depend on `ok`. It must come before dlclose, which may unload the function.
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
// slot runs after the widget's own, once the repaint is done. A tick that drew nothing
// (the window not mapped yet) does not count: the widget's property "repaintCount" tells,
// and "headRotation" holds the pose the repaint showed.
class RepaintWatch {
public:
    // `repaints` is the number still to count. `frameTimer` may be null, and `widget` is held by
    // reference, so it has to outlive the watch's last call.
    RepaintWatch(int repaints, void (*frameTimer)(bool, int), const QObject& widget)
        : left_(repaints), frameTimer_(frameTimer), widget_(widget)
    {}
    void repainted()
    {
        // The timer can tick again before run() leaves its loop; ticks past the wanted number
        // change nothing.
        if (left_ <= 0)
            return;
        // A widget without the property yields 0, which equals the initial lastCount_, so such
        // ticks count as nothing drawn.
        const long long count = widget_.property("repaintCount").toLongLong();
        if (count == lastCount_)
            return;
        lastCount_ = count;
        // The clock is not valid before the first repaint, so that one starts it without giving an
        // interval: 120 repaints give 119 intervals. Nanoseconds over 1e6 are milliseconds.
        if (clock_.isValid())
            intervals_.push_back(double(clock_.nsecsElapsed()) / 1e6);
        clock_.start();
        if (frameTimer_)
            frameTimer_(false, 30);
        const QVariantList rotation = widget_.property("headRotation").toList();
        // A list of another length holds no quaternion and leaves the last pose as it was.
        if (rotation.size() == 4) {
            for (int i = 0; i < 4; ++i)
                last_[size_t(i)] = rotation[i].toDouble();
            // shown_ is raised further down, so it is still 0 during the first counted repaint,
            // and that pose is kept as the first.
            if (shown_ == 0)
                first_ = last_;
            hasPose_ = true;
        }
        ++shown_;
        --left_;
        // Tells run()'s inner loop that a repaint took place; run() clears it before it waits for
        // the next one.
        painted = true;
    }
    bool painted = false;
    int left() const { return left_; }
    int shown() const { return shown_; }
    const std::vector<double>& intervals() const { return intervals_; }
    bool hasPose() const { return hasPose_; }
    const std::array<double, 4>& firstPose() const { return first_; }
    const std::array<double, 4>& lastPose() const { return last_; }

private:
    int left_;
    int shown_ = 0;
    long long lastCount_ = 0;
    void (*frameTimer_)(bool, int);
    const QObject& widget_;
    QElapsedTimer clock_;
    std::vector<double> intervals_;
    bool hasPose_ = false;
    // Both start as the identity rotation in x y z w order; hasPose_ tells whether they were ever
    // read from the widget.
    std::array<double, 4> first_ = {{0, 0, 0, 1}}, last_ = {{0, 0, 0, 1}};
};

// Finds the device's window among Qt's top-level widgets by its object name. A hidden one is
// passed over, and the result is null when none is visible, so call it after the device has been
// opened.
QWidget* deviceWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "OutvueDeviceWindow" && w->isVisible())
            return w;
    return nullptr;
}

// A record's name as a line shows it: without the blanks around it.
std::string trimmed(const std::string& text)
{
    const size_t a = text.find_first_not_of(' ');
    // A text of blanks alone gives an empty string. For "  RGBA " the first letter is at 2 and the
    // last at 5, so 5 - 2 + 1 = 4 characters are kept.
    return a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(' ') - a + 1);
}

// Prints a line per device with the number that --datum takes, then its modes and pixel formats. A
// device whose capabilities cannot be read keeps its first line and the list goes on.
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
            std::fprintf(out, "  pixel format \"%s\"\n", trimmed(f.name).c_str());
    }
}

// Nearest-rank percentile, with p from 0 to 1. The vector comes by value because it is sorted
// here, while the caller's intervals stay in the order of time. For 119 values and p = 0.95 the
// index is 0.95 * 118 + 0.5 = 112.6, cut to 112.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// Writes the repaint count, the timing and the poses. With fewer than two repaints there is no
// interval, and the branch for that also avoids dividing by zero.
void printStatistics(const RepaintWatch& watch, std::FILE* out)
{
    const std::vector<double>& v = watch.intervals();
    std::fprintf(out, "repaints: %d shown", watch.shown());
    if (v.empty()) {
        std::fprintf(out, "; no interval to time (timer 13 ms)\n");
    } else {
        double mean = 0;
        for (double x : v)
            mean += x;
        mean /= double(v.size());
        std::fprintf(out, "; interval mean %.2f ms, 95th percentile %.2f ms over %zu intervals (timer 13 ms)\n", mean,
                     percentile(v, 0.95), v.size());
    }
    if (watch.hasPose()) {
        const std::array<double, 4>& a = watch.firstPose();
        const std::array<double, 4>& b = watch.lastPose();
        std::fprintf(out,
                     "head pose (OpenHMD rotation quaternion x y z w): first repaint %.4f %.4f %.4f %.4f, last "
                     "repaint %.4f %.4f %.4f %.4f\n",
                     a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
    }
    std::fflush(out);
}

// Hands one frame to the device. A row is width * 16 bytes long, as a pixel is four floats of four
// bytes: 1920 pixels make 30720 bytes.
void show(Device& device, const MonitorFrame& frame, long long index)
{
    device.displayFrameRGBA32F(index, frame.rgba.data(), 0, 0, frame.width, frame.height, frame.width * 16, false);
}

// The first path that loads wins. The reasons of those that failed are joined with "; " in
// `errors`, and they stay there even when a later path succeeds. An empty list gives null with no
// reason added.
std::unique_ptr<DeviceLibrary> loadDeviceLibrary(const MonitorRequest& request, std::string& errors)
{
    for (const std::string& path : request.deviceLibraries) {
        std::string error;
        std::unique_ptr<DeviceLibrary> library = DeviceLibrary::load(path, error);
        if (library)
            return library;
        errors += (errors.empty() ? "" : "; ") + error;
    }
    return nullptr;
}

// Runs the whole command and returns its exit status: 0 when done, 1 on failure, 128 + signal when
// interrupted. The order is fixed: display check, Qt, device library, first frame, device, repaint
// loop, screenshot, statistics, close.
int run(const MonitorRequest& request, MonitorFrames* frames, std::FILE* out, std::FILE* err)
{
    // Both callbacks of the request may be null; these wrappers then report no signal and hold
    // nothing.
    auto stopSignal = [&] { return request.stopSignal ? request.stopSignal() : 0; };
    auto holdStopGrace = [&](bool hold) {
        if (request.holdStopGrace)
            request.holdStopGrace(hold);
    };
    std::string why;
    if (request.listDevices) {
        // Listing asks OpenHMD alone: no display, no Qt application.
        std::unique_ptr<DeviceLibrary> library = loadDeviceLibrary(request, why);
        if (!library)
            return fail(err, "the head-mounted-display device library cannot be loaded: " + why);
        printDevices(enumerateDevices(), out);
        return 0;
    }
    if (!displayReachable(why))
        return fail(err, why);
    ::setenv("QT_QPA_PLATFORM", "xcb", 0);
    // The device library stays loaded until Qt is gone: Qt's exit still reaches its objects.
    std::unique_ptr<DeviceLibrary> library;
    // QApplication keeps references to argc and argv and may change them, so they must stay valid
    // as long as it lives; hence static storage and a writable name.
    static int argc = 1;
    static char name[] = "ambrel";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    library = loadDeviceLibrary(request, why);
    if (!library)
        return fail(err, "the head-mounted-display device library cannot be loaded: " + why);
    const std::vector<DeviceExtInfo> devices = enumerateDevices();

    DeviceExtInfo chosen;
    if (request.hasDatum) {
        // A datum given by the user is not looked up in the enumerated list, so a device that
        // --list leaves out can still be opened.
        chosen.classId = library->classes().front()->classId();
        chosen.datum = request.datum;
    } else if (!devices.empty()) {
        chosen = devices.front();
    } else {
        return fail(err, "no head-mounted display found (--list shows them; --datum N opens OpenHMD's device N)");
    }

    // The first frame before any window: a node that fails shows nothing.
    MonitorFrame frame;
    if (!frames->frame(0, frame, why)) {
        // The comma prints the message, drops fail()'s 1 and returns 128 + signal instead: SIGINT
        // (2) gives 130.
        if (const int signal = stopSignal())
            return fail(err, "interrupted before the first frame"), 128 + signal;
        return fail(err, why);
    }

    std::fflush(err);
    ErrorCode code = eSuccess;
    std::unique_ptr<Device> device = createDevice(chosen, &code);
    if (!device)
        return fail(err, "cannot open head-mounted display " + std::to_string(chosen.datum) + " (error " +
                             std::to_string(int(code)) + ")");
    DeviceCaps caps;
    deviceCaps(chosen, caps);
    VideoMode mode;
    // Takes the first mode that matches the request. When none does, `mode` stays as constructed
    // and is passed to open() like that.
    for (const VideoMode& m : caps.videoModes)
        if ((m.stereo != 0) == request.stereo) {
            mode = m;
            break;
        }
    const PixelFormat format = caps.pixelFormats.empty() ? PixelFormat() : caps.pixelFormats.front();
    code = device->open(mode, format);
    // A missing headset display is a warning only, and the run goes on with the window where it
    // is. Other errors close the device and end the command.
    if (code == eDisplayNotFound)
        std::fprintf(err,
                     "ambrel: monitor: warning: the headset's display was not found; the window stays where it is\n");
    else if (code != eSuccess) {
        device->close();
        return fail(err, "the device did not open (error " + std::to_string(int(code)) + ")");
    }
    // The first frame goes in before the repaint loop starts, so that the repaints counted there
    // have an image to show.
    show(*device, frame, 0);

    QWidget* window = deviceWindow();
    QWidget* glWidget = window ? window->findChild<QWidget*>() : nullptr;
    if (!glWidget) {
        device->close();
        return fail(err, "the device opened no window");
    }
    // The mangled name of Quennel::Outvue::frameTimer(bool, int). It is looked up at run time and
    // may come back null, so each use tests it first.
    auto frameTimer = reinterpret_cast<void (*)(bool, int)>(library->symbol("_ZN7Quennel6Outvue10frameTimerEbi"));
    // The watch hangs on this timer; without it no repaint could be counted and the loop below
    // would have nothing to end it but a signal.
    QTimer* repaintTimer = glWidget->findChild<QTimer*>();
    if (!repaintTimer) {
        device->close();
        return fail(err, "the device's window has no repaint timer");
    }
    RepaintWatch watch(request.repaints, frameTimer, *glWidget);
    // The lambda refers to the local `watch`, so the connection is cut after the loop, before the
    // device closes.
    const QMetaObject::Connection watching =
        QObject::connect(repaintTimer, &QTimer::timeout, [&] { watch.repainted(); });
    std::fflush(out);
    if (frameTimer)
        frameTimer(true, 30);
    // The device's status fails once it met an OpenGL error or a frame it cannot show: the
    // window would show black.
    auto outputFailed = [&] {
        const ErrorCode status = device->status();
        if (status == eSuccess)
            return false;
        fail(err, "the headset's output failed after " + std::to_string(watch.shown()) + " repaints (error " +
                      std::to_string(int(status)) + ")");
        return true;
    };
    // Checked once before the loop, so that a first frame the device refuses ends the run without
    // waiting for a repaint.
    int status = outputFailed() ? 1 : 0;
    int shown = 0;
    // From here on a signal ends the repaints, and the screenshot and the statistics follow
    // in order: that may take longer than the usual grace on a loaded machine. A frame's
    // render, which may be stuck in a library, is not held.
    holdStopGrace(true);
    while (status == 0 && watch.left() > 0 && !stopSignal()) {
        // Cleared before the wait, so that the inner loop ends on a new repaint and not on the one
        // before.
        watch.painted = false;
        // Other events wake processEvents too, so it is called again until the watch reports a
        // repaint. It blocks between events; a stop signal is seen once it returns.
        while (!watch.painted && watch.left() > 0 && !stopSignal())
            app.processEvents(QEventLoop::WaitForMoreEvents);
        if (outputFailed()) {
            status = 1;
            break;
        }
        // The next frame of the range after each repaint.
        if (frames->count() > 1 && watch.left() > 0 && !stopSignal()) {
            // Wraps at the end of the range: with 3 frames the indices run 0, 1, 2, 0, 1.
            shown = (shown + 1) % frames->count();
            holdStopGrace(false);
            const bool rendered = frames->frame(shown, frame, why);
            holdStopGrace(true);
            if (!rendered) {
                // A render cut short by a signal is no error: status stays 0, and the screenshot
                // and statistics still follow.
                if (!stopSignal())
                    status = fail(err, why);
                break;
            }
            show(*device, frame, shown);
        }
    }
    QObject::disconnect(watching);
    std::fflush(stdout);

    if (status == 0 && !request.screenshot.empty()) {
        // Handles events still pending before the window is grabbed.
        app.processEvents();
        QScreen* screen = window->screen();
        // Without a screen the pixmap is null, and the test below reports that like a failed save.
        const QPixmap shot = screen ? screen->grabWindow(window->winId()) : QPixmap();
        if (shot.isNull() || !shot.save(QString::fromStdString(request.screenshot), "PNG"))
            status = fail(err, request.screenshot + ": the screenshot cannot be written");
    }
    if (status == 0)
        printStatistics(watch, out);
    // The device is closed and destroyed here, while both the application and the library holding
    // its code are still alive.
    device->close();
    device.reset();
    if (const int signal = stopSignal()) {
        // A failure that was already reported keeps its own status, even when a signal came as
        // well.
        if (status != 0)
            return status;
        std::fprintf(err, "ambrel: monitor: interrupted after %d repaints\n", watch.shown());
        return 128 + signal;
    }
    return status;
}

// The version stands beside run so that a host can compare it with its own kMonitorModuleVersion
// before calling through the pointer. Raise the constant when the shared structs change.
const MonitorModule module = {kMonitorModuleVersion, run};

} // namespace

} // namespace Ambrel

// C linkage keeps the name unmangled for a lookup by dlsym, and default visibility exports it even
// when the module is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) const Ambrel::MonitorModule* ambrelMonitorModule()
{
    return &Ambrel::module;
}
