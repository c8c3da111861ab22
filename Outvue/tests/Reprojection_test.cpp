#include "GlTestSupport.h"

#include <Base/qnAngles.h>
#include <Outvue/qnOpenHMDApi.h>
#include <Outvue/qnOpenHMDDevice.h>
#include <Outvue/qnOpenHMDWidget.h>
#include <Outvue/qnScopraRegistration.h>

#include <QImage>
#include <QVariant>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <vector>

using namespace Quennel::Outvue;
using Quennel::Base::kPi;

namespace {

// OpenHMD itself, but for a head pose a test may impose.
class PosedOpenHMD : public OpenHMDApi {
public:
    bool posed = false;
    float modelView[16] = {};
    float rotation[4] = {0, 0, 0, 1};

    ohmd_context* ctxCreate() override { return ohmd_ctx_create(); }
    void ctxDestroy(ohmd_context* ctx) override { ohmd_ctx_destroy(ctx); }
    int ctxProbe(ohmd_context* ctx) override { return ohmd_ctx_probe(ctx); }
    const char* listGets(ohmd_context* ctx, int i, ohmd_string_value t) override { return ohmd_list_gets(ctx, i, t); }
    int listGeti(ohmd_context* ctx, int i, ohmd_int_value t, int* out) override
    {
        return ohmd_list_geti(ctx, i, t, out);
    }
    ohmd_device* listOpenDevice(ohmd_context* ctx, int i) override { return ohmd_list_open_device(ctx, i); }
    const char* ctxGetError(ohmd_context* ctx) override { return ohmd_ctx_get_error(ctx); }
    void ctxUpdate(ohmd_context* ctx) override { ohmd_ctx_update(ctx); }
    int closeDevice(ohmd_device* d) override { return ohmd_close_device(d); }
    int deviceGetf(ohmd_device* d, ohmd_float_value t, float* out) override
    {
        if (posed && (t == OHMD_LEFT_EYE_GL_MODELVIEW_MATRIX || t == OHMD_RIGHT_EYE_GL_MODELVIEW_MATRIX)) {
            std::copy(modelView, modelView + 16, out);
            return 0;
        }
        if (posed && t == OHMD_ROTATION_QUAT) {
            std::copy(rotation, rotation + 4, out);
            return 0;
        }
        return ohmd_device_getf(d, t, out);
    }
    int deviceGeti(ohmd_device* d, ohmd_int_value t, int* out) override { return ohmd_device_geti(d, t, out); }
};

// A panorama whose every texel holds its own texture coordinate: red U, green V (V counted
// along the uploaded rows).
std::vector<float> coordinatePanorama(int width, int height)
{
    std::vector<float> px(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = (float(x) + 0.5f) / float(width);
            p[1] = (float(y) + 0.5f) / float(height);
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    return px;
}

// The reprojection of one eye pixel on the CPU: the panorama coordinate it samples, or
// false where the output is black.
bool panoramaCoordinate(const EyeUniforms& u, double s, double t, double& U, double& V)
{
    const double x = s * u.eyeTextureWidth, y = t * u.eyeTextureHeight;
    const double X = (u.eyeTextureWidth - x - u.px) * u.pixelToMetricX - u.displayOffsetX;
    const double Y = (y - u.py) * u.pixelToMetricY - u.displayOffsetY;
    double d[3];
    for (int j = 0; j < 3; ++j)
        d[j] = u.cameraMatrix[4 * j] * X + u.cameraMatrix[4 * j + 1] * Y + u.cameraMatrix[4 * j + 2] * u.focalLength;
    const double R = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double theta = std::acos(d[1] / R);
    double phi = std::atan(d[2] / d[0]) + kPi / 2;
    if (d[0] < 0)
        phi += kPi;
    U = u.textureOffset + phi * u.metricToPixelX / u.textureWidth;
    V = theta * u.metricToPixelY / u.textureHeight;
    if (u.invert == 1)
        V = 1 - V;
    const double slack = 0.01 / u.textureHeight;
    return V >= -slack && V <= 1 + slack;
}

class Reprojection : public ::testing::Test {
protected:
    void SetUp() override
    {
        setOpenHMD(&hmd);
        const int index = OutvueTest::placeholderHeadset();
        ASSERT_GE(index, 0) << "OpenHMD lists no placeholder headset";
        Device* raw = nullptr;
        ASSERT_EQ(createOpenHMDDevice(reinterpret_cast<const void*>(std::uintptr_t(index)), raw), eSuccess);
        device.reset(static_cast<OpenHMDDevice*>(raw));
    }
    void TearDown() override
    {
        device.reset();
        setOpenHMD(nullptr);
    }
    void open(int stereo)
    {
        DeviceCaps caps;
        openHMDDeviceCaps(nullptr, caps);
        ASSERT_EQ(device->open(caps.videoModes[size_t(stereo)], caps.pixelFormats[0]), eSuccess);
        widget = device->hmdWidget();
        widget->repaintTimer().stop(); // the tests repaint when they read
        OutvueTest::processEvents();
        // Both eyes side by side fill the window once its size has reached the widget.
        const QSize full(2 * widget->eye(0).textureWidth(), widget->eye(0).textureHeight());
        ASSERT_TRUE(OutvueTest::processEventsUntil([&] { return widget->size() == full; }))
            << widget->width() << " x " << widget->height();
    }
    void showFloat(const std::vector<float>& px, int width, int height)
    {
        device->displayFrameRGBA32F(0, px.data(), 0, 0, width, height, width * 16, false);
    }
    // Repaints and reads the eye's image back (RGB, bottom row first).
    std::vector<unsigned char> eyeImage(int eye)
    {
        widget->updateGL();
        widget->makeCurrent();
        const OpenHMDEye& e = widget->eye(eye);
        auto px = OutvueTest::readTextureRGB8(e.texture(), e.textureWidth(), e.textureHeight());
        widget->doneCurrent();
        return px;
    }
    // Every eye pixel against the CPU; returns the number of pixels compared.
    int compareWithCpu(int eye, int panoramaWidth, int panoramaHeight, int halfWidth)
    {
        const std::vector<unsigned char> img = eyeImage(eye);
        const EyeUniforms& u = widget->lastRepaint().uniforms[size_t(eye)];
        const int w = widget->eye(eye).textureWidth(), h = widget->eye(eye).textureHeight();
        const double tolU = 1.0 / 255 + 1.0 / panoramaWidth, tolV = 1.0 / 255 + 1.0 / panoramaHeight;
        int compared = 0, bad = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double U = 0, V = 0;
                const unsigned char* p = &img[(size_t(y) * size_t(w) + size_t(x)) * 3];
                if (!panoramaCoordinate(u, (x + 0.5) / w, (y + 0.5) / h, U, V)) {
                    bad += p[0] + p[1] + p[2] > 0;
                    continue;
                }
                // Sampling clamps to the outer texel centres (and to the eye's own half).
                const double lo = u.textureOffset + 0.5 / panoramaWidth;
                const double hi = u.textureOffset + (halfWidth - 0.5) / panoramaWidth;
                U = std::min(std::max(U, lo), std::max(hi, 1.0 - 0.5 / panoramaWidth));
                V = std::min(std::max(V, 0.5 / panoramaHeight), 1 - 0.5 / panoramaHeight);
                const bool ok = std::abs(p[0] / 255.0 - U) <= tolU && std::abs(p[1] / 255.0 - V) <= tolV;
                bad += !ok;
                ++compared;
            }
        EXPECT_EQ(bad, 0) << "eye " << eye;
        return compared;
    }

    PosedOpenHMD hmd;
    std::unique_ptr<OpenHMDDevice> device;
    OpenHMDWidget* widget = nullptr;
};

} // namespace

TEST_F(Reprojection, MonoRendersTheLeftEyeForBoth)
{
    open(0);
    std::vector<unsigned char> frame(size_t(4096) * 2048 * 4, 0);
    for (size_t i = 0; i < frame.size(); i += 4)
        frame[i] = static_cast<unsigned char>((i / 4) % 4096 / 16);
    device->displayFrameRGBA8(0, frame.data(), 0, 0, 4096, 2048, 4096 * 4, false);
    widget->updateGL();
    const RepaintRecord& r = widget->lastRepaint();
    EXPECT_EQ(r.eyesRendered, 1);
    EXPECT_FLOAT_EQ(r.uniforms[0].metricToPixelX, float(4096 / (2 * kPi)));
    EXPECT_EQ(r.uniforms[0].textureOffset, 0.0f);
    EXPECT_EQ(r.uniforms[0].invert, 1);
    EXPECT_FLOAT_EQ(r.uniforms[0].metricToPixelY, float(2048 / kPi));
    EXPECT_FLOAT_EQ(r.uniforms[0].focalLength, 0.008f);

    // Both halves of the window show the left eye.
    const QImage shot = widget->grabFrameBuffer();
    const int half = widget->eye(0).textureWidth();
    ASSERT_EQ(shot.width(), 2 * half);
    int differ = 0;
    for (int y = 0; y < shot.height(); y += 7)
        for (int x = 0; x < half; x += 7)
            differ += shot.pixel(x, y) != shot.pixel(x + half, y);
    EXPECT_EQ(differ, 0);
    EXPECT_GT(qRed(shot.pixel(half / 2, shot.height() / 2)), 0);
}

TEST_F(Reprojection, EveryEyePixelMatchesTheCpu)
{
    open(0);
    showFloat(coordinatePanorama(1024, 512), 1024, 512);
    EXPECT_GT(compareWithCpu(0, 1024, 512, 1024), 100000);
}

TEST_F(Reprojection, StereoEyesReadTheirOwnHalf)
{
    open(1);
    showFloat(coordinatePanorama(1024, 256), 1024, 256);
    EXPECT_GT(compareWithCpu(0, 1024, 256, 512), 100000);
    const RepaintRecord& r = widget->lastRepaint();
    EXPECT_EQ(r.eyesRendered, 2);
    EXPECT_GT(compareWithCpu(1, 1024, 256, 512), 100000);
    EXPECT_EQ(widget->lastRepaint().uniforms[1].textureOffset, 0.5f);
    EXPECT_EQ(widget->lastRepaint().uniforms[0].textureOffset, 0.0f);

    // The uniforms of an 8192 x 2048 stereo frame.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (int eye = 0; eye < 2; ++eye) {
        const EyeUniforms u = eyeUniforms(widget->eye(eye), 8192, 2048, 1.0f, true, false, identity);
        EXPECT_FLOAT_EQ(u.metricToPixelX, float(4096 / (2 * kPi)));
        EXPECT_EQ(u.textureOffset, eye ? 0.5f : 0.0f);
    }
}

TEST_F(Reprojection, TheTopOfTheEyeLooksUp)
{
    open(0);
    showFloat(coordinatePanorama(256, 128), 256, 128);
    const std::vector<unsigned char> img = eyeImage(0);
    const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
    // Host rows count from the bottom: a higher green is higher up in the picture.
    const int top = img[(size_t(h - 1) * size_t(w) + size_t(w / 2)) * 3 + 1];
    const int bottom = img[size_t(w / 2) * 3 + 1];
    EXPECT_GT(top, bottom + 100);
    // The window shows the eye upright: its top row is the eye image's top row.
    const QImage shot = widget->grabFrameBuffer();
    EXPECT_GT(qGreen(shot.pixel(w / 2, 0)), qGreen(shot.pixel(w / 2, shot.height() - 1)) + 100);
}

// A window taller than wide turns the eyes a quarter turn: a turn, never a mirror image, so
// that a panel mounted on its side shows them upright. The eye's top goes to the window's
// left and the eye's right to the window's top.
TEST_F(Reprojection, TheTurnedCompositionIsARotation)
{
    open(0);
    const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
    // Taller than wide, so turned; the lower eye (h wide, w high) fits the screen.
    device->window()->resize(h, h + 100);
    OutvueTest::processEventsUntil([&] { return widget->size() == QSize(h, h + 100); });
    ASSERT_EQ(widget->size(), QSize(h, h + 100));
    showFloat(coordinatePanorama(256, 128), 256, 128);
    widget->updateGL();
    ASSERT_TRUE(widget->lastRepaint().rotated);
    const QImage shot = widget->grabFrameBuffer();
    ASSERT_EQ(shot.height(), h + 100);
    // The lower eye fills the last w rows of the picture.
    const int middleRow = shot.height() - w / 2, middleColumn = h / 2;
    EXPECT_GT(qGreen(shot.pixel(10, middleRow)), qGreen(shot.pixel(h - 11, middleRow)) + 100)
        << "the eye's top is on the window's left";
    EXPECT_GT(qRed(shot.pixel(middleColumn, shot.height() - w + 10)),
              qRed(shot.pixel(middleColumn, shot.height() - 11)))
        << "the eye's right is at the window's top";
}

// Stripes one texel wide, odd columns (or rows) white, in each panorama of the frame.
std::vector<float> stripes(int width, int height, bool vertical, int panoramas)
{
    std::vector<float> px(size_t(width) * size_t(panoramas) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * panoramas; ++x) {
            const float v = ((vertical ? x % width : y) % 2) ? 1.0f : 0.0f;
            float* p = &px[(size_t(y) * size_t(width * panoramas) + size_t(x)) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 1.0f;
        }
    return px;
}

// Each eye's centre looks straight ahead: longitude half a turn, the horizon. With texel i
// covering [i, i + 1), that is the boundary between two texels of an even count (grey), and
// the centre of the middle texel of an odd count.
TEST_F(Reprojection, TheEyeCentreLooksAtTexelBoundariesAndCentres)
{
    struct Case {
        int stereo;
        bool vertical;
        int width, height; // of each panorama
        int expected;      // at the centre of each eye
    };
    const Case cases[] = {
        {0, true, 16, 8, 128},    {0, false, 16, 8, 128},  {1, true, 16, 8, 128}, {1, false, 16, 8, 128},
        {0, true, 15, 8, 255},    {0, false, 16, 7, 255},  {1, true, 15, 8, 255}, {0, true, 100, 50, 128},
        {0, false, 100, 50, 128}, {1, true, 100, 50, 128},
    };
    for (int stereo = 0; stereo < 2; ++stereo) {
        open(stereo);
        for (const Case& c : cases) {
            if (c.stereo != stereo)
                continue;
            const int panoramas = stereo ? 2 : 1;
            showFloat(stripes(c.width, c.height, c.vertical, panoramas), c.width * panoramas, c.height);
            widget->updateGL();
            const QImage shot = widget->grabFrameBuffer();
            const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
            ASSERT_EQ(shot.size(), QSize(2 * w, h));
            for (int eye = 0; eye < 2; ++eye) {
                // The four window pixels around the eye's centre.
                const int cx = eye * w + w / 2, cy = h / 2;
                int sum = 0;
                for (int dy = -1; dy <= 0; ++dy)
                    for (int dx = -1; dx <= 0; ++dx)
                        sum += qGreen(shot.pixel(cx + dx, cy + dy));
                EXPECT_NEAR(sum / 4.0, c.expected, 2.0)
                    << (stereo ? "stereo" : "mono") << (c.vertical ? " vertical " : " horizontal ") << c.width << " x "
                    << c.height << ", eye " << eye;
            }
        }
        device->close();
    }
}

// A frame larger than this OpenGL holds (sides above its largest texture, or more memory
// than it gives one texture) is shown downscaled, with one warning naming both sizes. The
// frames are zero pages but for a white band at the horizon, which the eye's centre sees.
TEST_F(Reprojection, AFrameTooBigIsShownDownscaledWithOneWarning)
{
    struct Case {
        int width, height;
        bool floats;
    };
    const Case cases[] = {{16384, 8192, true}, {20000, 10000, true}, {20000, 10000, false}};
    for (const Case& c : cases) {
        const size_t channelBytes = c.floats ? 4 : 1;
        const size_t rowBytes = size_t(c.width) * 4 * channelBytes;
        std::unique_ptr<unsigned char, void (*)(void*)> frame(
            static_cast<unsigned char*>(std::calloc(size_t(c.height), rowBytes)), std::free);
        ASSERT_TRUE(frame) << c.width << " x " << c.height;
        for (int y = c.height / 2 - c.height / 200; y < c.height / 2 + c.height / 200; ++y) {
            unsigned char* row = frame.get() + size_t(y) * rowBytes;
            for (size_t i = 0; i < size_t(c.width) * 4; ++i) {
                if (c.floats)
                    reinterpret_cast<float*>(row)[i] = 1.0f;
                else
                    row[i] = 255;
            }
        }
        open(0);
        testing::internal::CaptureStderr();
        // The first frame goes up twice: the second time without a warning.
        for (int upload = 0; upload < (&c == cases ? 2 : 1); ++upload) {
            if (c.floats)
                device->displayFrameRGBA32F(0, frame.get(), 0, 0, c.width, c.height, int(rowBytes), false);
            else
                device->displayFrameRGBA8(0, frame.get(), 0, 0, c.width, c.height, int(rowBytes), false);
        }
        const std::vector<unsigned char> img = eyeImage(0);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height);
        EXPECT_EQ(device->status(), eSuccess) << what << ": " << err;
        const int shownWidth = widget->textureWidth(), shownHeight = widget->textureHeight();
        EXPECT_LT(shownWidth, c.width) << what;
        EXPECT_NEAR(double(shownWidth) / shownHeight, double(c.width) / c.height, 0.01) << what;
        const std::string warning = "WARNING: a frame of " + what + " is shown downscaled to " +
                                    std::to_string(shownWidth) + " x " + std::to_string(shownHeight) + ", ";
        EXPECT_NE(err.find(warning), std::string::npos) << err;
        EXPECT_EQ(err.find("WARNING", err.find(warning) + 1), std::string::npos) << "one warning: " << err;
        const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
        const unsigned char* centre = &img[(size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3];
        EXPECT_GT(centre[0], 200) << what << ": the horizon's band";
        EXPECT_EQ(img[(size_t(h / 8) * size_t(w) + size_t(w / 2)) * 3], 0) << what << ": below it";
        device->close();
    }
}

TEST_F(Reprojection, AFrameWithoutPixelsIsAnOutputErrorOnce)
{
    open(0);
    testing::internal::CaptureStderr();
    const float pixel[4] = {1, 1, 1, 1};
    device->displayFrameRGBA32F(0, pixel, 0, 0, 0, 1, 0, false);
    device->displayFrameRGBA32F(0, pixel, 0, 0, 1, 0, 0, false);
    widget->updateGL();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ERROR: a frame of 0 x 1 has no pixels to show\n");
    EXPECT_EQ(device->status(), eOutputFailed);
    EXPECT_EQ(widget->textureName(), 0u) << "nothing is shown";
}

TEST_F(Reprojection, StraightUpAndDown)
{
    struct Case {
        float pitch; // the model-view turned about x: -90 degrees makes the eye look up
        bool invert;
        double V;
    };
    const int H = 256;
    const Case cases[] = {{-90, false, 0.0}, {-90, true, 1.0}, {90, false, 1.0}, {90, true, 0.0}};
    open(0);
    std::vector<float> pano = coordinatePanorama(512, H);
    for (const Case& c : cases) {
        // Model-view of a head pitched by c.pitch: rotation about x, stored column after column.
        const double a = c.pitch * kPi / 180;
        const float m[16] = {
            1, 0, 0, 0, 0, float(std::cos(a)), float(-std::sin(a)), 0, 0, float(std::sin(a)), float(std::cos(a)),
            0, 0, 0, 0, 1};
        std::copy(m, m + 16, hmd.modelView);
        const float q[4] = {float(std::sin(-a / 2)), 0, 0, float(std::cos(a / 2))};
        std::copy(q, q + 4, hmd.rotation);
        hmd.posed = true;
        device->displayFrameRGBA32F(0, pano.data(), 0, 0, 512, H, 512 * 16, !c.invert);
        const std::vector<unsigned char> img = eyeImage(0);
        const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
        // The centre pixel: the texel row nearest the pole, clamped to its centre.
        const double expected = std::min(std::max(c.V, 0.5 / H), 1 - 0.5 / H);
        const unsigned char* p = &img[(size_t(h / 2) * size_t(w) + size_t(w / 2)) * 3];
        EXPECT_NEAR(p[1] / 255.0, expected, 1.0 / 255 + 1.0 / H) << c.pitch << (c.invert ? " inverted" : "");
        // The repaint's pose, also as the widget's property.
        const QVariantList rotation = widget->property("headRotation").toList();
        ASSERT_EQ(rotation.size(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(widget->lastRepaint().rotation[size_t(i)], q[i]);
            EXPECT_EQ(rotation[i].toFloat(), q[i]);
        }
    }
}

TEST_F(Reprojection, VerticalScaleTwoBlackensBelowTheHorizon)
{
    open(0);
    showFloat(coordinatePanorama(512, 256), 512, 256);
    device->displayTexture(device->frameTexture().name(), 2.0f);
    const std::vector<unsigned char> img = eyeImage(0);
    const int w = widget->eye(0).textureWidth(), h = widget->eye(0).textureHeight();
    auto sum = [&](int y) {
        const unsigned char* p = &img[(size_t(y) * size_t(w) + size_t(w / 2)) * 3];
        return p[0] + p[1] + p[2];
    };
    EXPECT_EQ(sum(h / 4), 0) << "a ray below the horizon";
    EXPECT_EQ(sum(2), 0);
    EXPECT_GT(sum(3 * h / 4), 0) << "a ray above it";
}

TEST_F(Reprojection, BlankMakesBothEyesBlack)
{
    open(1);
    showFloat(coordinatePanorama(256, 128), 256, 128);
    device->blank();
    for (int eye = 0; eye < 2; ++eye) {
        const std::vector<unsigned char> img = eyeImage(eye);
        EXPECT_EQ(*std::max_element(img.begin(), img.end()), 0) << eye;
    }
}

TEST(Composition, ViewportsSideBySideOrStacked)
{
    struct Eye : DeviceEye {
        float focalLength() const override { return 8; }
        float screenHeight() const override { return 1; }
        float screenWidth() const override { return 1; }
        int textureWidth() const override { return 960; }
        int textureHeight() const override { return 1080; }
        int index() const override { return 0; }
    } eye;
    struct Case {
        int width, height;
        bool rotated;
        Viewport left, right;
    };
    const Case cases[] = {
        {1920, 1080, false, {0, 0, 960, 1080}, {960, 0, 960, 1080}},
        {1080, 1920, true, {0, 0, 1080, 960}, {0, 960, 1080, 960}},
        {1000, 1000, false, {0, 0, 960, 1080}, {960, 0, 960, 1080}},
    };
    for (const Case& c : cases) {
        const bool rotated = composedRotated(c.width, c.height);
        EXPECT_EQ(rotated, c.rotated) << c.width << " x " << c.height;
        const Viewport l = compositionViewport(0, rotated, eye, eye), r = compositionViewport(1, rotated, eye, eye);
        EXPECT_EQ(std::vector<int>({l.x, l.y, l.width, l.height}),
                  std::vector<int>({c.left.x, c.left.y, c.left.width, c.left.height}));
        EXPECT_EQ(std::vector<int>({r.x, r.y, r.width, r.height}),
                  std::vector<int>({c.right.x, c.right.y, c.right.width, c.right.height}));
    }
}
