// The head-mounted-display output on OpenHMD's placeholder headset, on an X server of the
// process's own (Mesa in software): one repaint of both eyes and their composition against
// OpenCV's remap of the same two views from precomputed maps, and a frame upload through
// the device against a bare glTexSubImage2D of the same pixels.
#include <TestSupport/RatioReport.h>

#include <Outvue/qnGLFormats.h>
#include <Outvue/qnOpenHMDDevice.h>
#include <Outvue/qnOpenHMDWidget.h>
#include <Outvue/qnScopraRegistration.h>
#include <TestSupport/XServer.h>

#include <QApplication>
#include <QGLWidget>

#include <opencv2/imgproc.hpp>

#include <openhmd/openhmd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Quennel::Outvue;

namespace {

// 2:1 panorama, tightly packed RGBA: 4096 * 4 = 16384 bytes a row, 33554432 in all.
constexpr int kWidth = 4096, kHeight = 2048;

// Members are destroyed in reverse order, so the device goes before the application and the
// application before its X server. `widget` is borrowed: the device's window owns it. `ok` stays
// false unless a whole repaint has drawn both eyes.
struct Setup {
    std::unique_ptr<TessimTest::XServer> server;
    std::unique_ptr<QApplication> app;
    std::unique_ptr<OpenHMDDevice> device;
    OpenHMDWidget* widget = nullptr;
    std::vector<unsigned char> panorama;
    bool ok = false;
};

// Index in OpenHMD's probe list, or -1 when no product name matches. The context serves this
// lookup alone; the device makes its own and takes just the index.
int placeholderHeadset()
{
    ohmd_context* ctx = ohmd_ctx_create();
    int found = -1;
    for (int i = 0, n = ohmd_ctx_probe(ctx); i < n && found < 0; ++i) {
        const std::string product = ohmd_list_gets(ctx, i, OHMD_PRODUCT);
        if (product.find("Dummy") != std::string::npos || product.find("HMD Null") != std::string::npos)
            found = i;
    }
    ohmd_ctx_destroy(ctx);
    return found;
}

// Built on the first call and shared by all benchmarks, which the library may enter several times
// while it settles the iteration count. Each early return leaves `ok` false, and the benchmarks
// then skip.
Setup& setup()
{
    static Setup s = [] {
        Setup s;
        s.server.reset(new TessimTest::XServer);
        if (!s.server->ok()) {
            std::fprintf(stderr, "%s\n", s.server->error().c_str());
            return s;
        }
        // Must precede QApplication, which connects to the display named in the environment as it
        // is constructed.
        s.server->exportEnvironment();
        // Static because QApplication keeps references to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "bench_hmd_output";
        static char* argv[] = {name, nullptr};
        s.app.reset(new QApplication(argc, argv));
        Device* raw = nullptr;
        const int index = placeholderHeadset();
        // The index itself travels as the pointer's value; it is not the address of anything.
        if (index < 0 || createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(index)), raw) != eSuccess)
            return s;
        s.device.reset(static_cast<OpenHMDDevice*>(raw));
        DeviceCaps caps;
        openHMDDeviceCaps(nullptr, caps);
        s.device->open(caps.videoModes[1], caps.pixelFormats[0]); // stereo: both eyes rendered
        s.widget = s.device->hmdWidget();
        // From here on repaints come from explicit updateGL calls, so none started by the timer
        // lands inside a measurement.
        s.widget->repaintTimer().stop();
        // Repaints draw only once the window is mapped.
        for (int i = 0; i < 100 && !s.widget->testAttribute(Qt::WA_Mapped); ++i)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        s.panorama.resize(size_t(kWidth) * kHeight * 4);
        // Repeatable noise from bits 24 to 31 of the product: byte 1 is 0x9E (158), byte 2 is 0x3C
        // (60).
        for (size_t i = 0; i < s.panorama.size(); ++i)
            s.panorama[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
        s.device->displayFrameRGBA8(0, s.panorama.data(), 0, 0, kWidth, kHeight, kWidth * 4, false);
        // Besides proving the output works, this fills lastRepaint(), whose uniforms the remap
        // yardstick reads even when it runs alone.
        s.widget->updateGL();
        s.ok = s.widget->lastRepaint().eyesRendered == 2;
        return s;
    }();
    return s;
}

void BM_EyeRepaint(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok)
        return state.SkipWithError("no X server or placeholder headset");
    for (auto _ : state) {
        s.widget->updateGL(); // both eyes and the composition

        // glFinish waits on the current context, so the iteration is charged for the drawing and
        // not just for queueing it.
        s.widget->makeCurrent();
        glFinish();
    }
    // Pixels of one eye; a repaint draws two such images.
    state.counters["eye_px"] = double(s.widget->eye(0).textureWidth() * s.widget->eye(0).textureHeight());
}

// The same two eye views by OpenCV from maps computed once, with the repaint's formula.
void BM_OpenCVRemapYardstick(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok)
        return state.SkipWithError("no X server or placeholder headset");
    // Wraps the panorama without copying it; the static setup keeps the pixels alive.
    const cv::Mat pano(kHeight, kWidth, CV_8UC4, s.panorama.data());
    std::vector<cv::Mat> mapX(2), mapY(2), out(2);
    for (int e = 0; e < 2; ++e) {
        const OpenHMDEye& eye = s.widget->eye(e);
        const EyeUniforms& u = s.widget->lastRepaint().uniforms[size_t(e)];
        const int w = eye.textureWidth(), h = eye.textureHeight();
        mapX[size_t(e)].create(h, w, CV_32FC1);
        mapY[size_t(e)].create(h, w, CV_32FC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Pixel centres, with columns mirrored: for w = 1000, x = 0 gives 999.5 before
                // `px` is taken off.
                const double X = (w - (x + 0.5) - u.px) * u.pixelToMetricX;
                const double Y = ((y + 0.5) - u.py) * u.pixelToMetricY;
                double d[3];
                // Upper 3x3 of the row-major camera matrix times (X, Y, focal length); the fourth
                // column is left out because a direction has no translation.
                for (int j = 0; j < 3; ++j)
                    d[j] = u.cameraMatrix[4 * j] * X + u.cameraMatrix[4 * j + 1] * Y +
                           u.cameraMatrix[4 * j + 2] * u.focalLength;
                const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // atan covers half a turn, so a negative d[0] adds the other half: direction (1,
                // 0, 0) gives pi/2, (-1, 0, 0) gives 3 pi/2.
                double phi = std::atan(d[2] / d[0]) + 3.14159265359 / 2 + (d[0] < 0 ? 3.14159265359 : 0);
                const double U = u.textureOffset + phi * u.metricToPixelX / u.textureWidth;
                // acos is 0 along +Y and pi along -Y, so V is 1 for +Y and falls from there.
                const double V = 1 - std::acos(d[1] / r) * u.metricToPixelY / u.textureHeight;
                // remap puts pixel centres at whole numbers, hence the half: U = 0.5 becomes
                // 2047.5, midway between columns 2047 and 2048.
                mapX[size_t(e)].at<float>(y, x) = float(U * kWidth - 0.5);
                mapY[size_t(e)].at<float>(y, x) = float(V * kHeight - 0.5);
            }
    }
    for (auto _ : state)
        for (int e = 0; e < 2; ++e) {
            // `out` is allocated by the first pass and reused afterwards, since size and type stay
            // the same.
            cv::remap(pano, out[size_t(e)], mapX[size_t(e)], mapY[size_t(e)], cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            benchmark::DoNotOptimize(out[size_t(e)].data);
        }
}

void BM_DisplayFrameRGBA8(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok)
        return state.SkipWithError("no X server or placeholder headset");
    for (auto _ : state) {
        s.device->displayFrameRGBA8(0, s.panorama.data(), 0, 0, kWidth, kHeight, kWidth * 4, false);
        // The wait has to happen in the context that took the upload.
        s.device->uploadWidget()->makeCurrent();
        glFinish();
        s.device->uploadWidget()->doneCurrent();
    }
}

void BM_TexSubImageYardstick(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok)
        return state.SkipWithError("no X server or placeholder headset");
    s.device->uploadWidget()->makeCurrent();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // Storage is made before the timed loop, so each iteration replaces contents only.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    for (auto _ : state) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, s.panorama.data());
        glFinish();
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &texture);
    s.device->uploadWidget()->doneCurrent();
}

// UseRealTime appends "/real_time" to the reported names, which the pairs in main must match.
BENCHMARK(BM_EyeRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVRemapYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisplayFrameRGBA8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TexSubImageYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    const int status =
        benchratio::runWithRatios(argc, argv,
                                  {{"BM_EyeRepaint/real_time", "BM_OpenCVRemapYardstick/real_time"},
                                   {"BM_DisplayFrameRGBA8/real_time", "BM_TexSubImageYardstick/real_time"}});
    // The device is closed and deleted here, while the application and X server still exist,
    // instead of during static destruction. It is null when setup stopped early.
    Setup& s = setup();
    if (s.device)
        s.device->close();
    s.device.reset();
    return status;
}
