/*
 * Checks how a window device opens, closes and shows frames, using a plain GL widget in place of a
 * specialised one. Display calls upload pixels into the device's frame texture and set size, flip
 * and scale on the widget; the tests then read the texture back through the upload widget's
 * context and query the widget directly. A successful open has to come before frames are shown,
 * since a closed device ignores them.
 */
#include "GlTestSupport.h"

#include <Outvue/qnScopra.h>

#include <QOpenGLContext>
#include <QPointer>

#include <gtest/gtest.h>

#include <vector>

using namespace Quennel::Outvue;

namespace {

// A window device with a plain GL widget, as a subclass supplies one.
class PlainWindowDevice : public OpenGLWindowDevice {
public:
    // Keeps a raw pointer that each call overwrites, so after a second open the tests reach the
    // newest widget. Nothing here deletes it.
    DeviceGLWidget* createGLWidget(QWidget* parent, QGLWidget* share) override
    {
        widget = new DeviceGLWidget(parent, share);
        return widget;
    }
    DeviceGLWidget* widget = nullptr;
};

// Byte i holds i * 13 + seed modulo 256, so seed 1 gives 1, 14, 27, 40. Two frames of one size
// with seeds 1 and 99 differ in every byte, which lets a readback tell a new upload from a stale
// one.
std::vector<unsigned char> frame(int width, int height, unsigned char seed)
{
    std::vector<unsigned char> px(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>(i * 13 + seed);
    return px;
}

void show(PlainWindowDevice& d, const std::vector<unsigned char>& px, int width, int height, bool top = true)
{
    d.displayFrameRGBA8(0, px.data(), 0, 0, width, height, width * 4, top);
}

// The frame texture as the upload context holds it.
std::vector<unsigned char> frameTexture(PlainWindowDevice& d, int width, int height)
{
    // Texture names mean something only in the context that made them or one sharing with it, so
    // the read has to happen between these two calls. Afterwards no context is current.
    d.uploadWidget()->makeCurrent();
    auto px = OutvueTest::readTextureRGBA8(d.frameTexture().name(), GL_TEXTURE_2D, width, height);
    d.uploadWidget()->doneCurrent();
    return px;
}

} // namespace

TEST(WindowDevice, StatusFollowsTheWindow)
{
    PlainWindowDevice d;
    EXPECT_EQ(d.status(), eNoOutputWindow);
    VideoMode mode;
    mode.name = "Native HD (stereo)";
    mode.stereo = 1;
    PixelFormat format;
    format.name = " 8 bit";
    ASSERT_EQ(d.open(mode, format), eSuccess);
    EXPECT_EQ(d.status(), eSuccess);
    EXPECT_EQ(d.currentMode().name, "Native HD (stereo)");
    EXPECT_EQ(d.currentFormat().name, " 8 bit");
    EXPECT_EQ(d.window()->glWidget(), d.widget);
    EXPECT_TRUE(d.window()->isVisible());
    EXPECT_FALSE(d.uploadWidget()->isVisible());
    d.close();
    EXPECT_EQ(d.status(), eNoOutputWindow);
    d.close(); // closing a closed device does nothing
    EXPECT_EQ(d.status(), eNoOutputWindow);
}

TEST(WindowDevice, OpeningAgainReplacesTheWindow)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    // QPointer turns null when its object is destroyed, so the check below proves the old window
    // is gone by the time the second open returns.
    QPointer<DeviceWindow> first = d.window();
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    EXPECT_TRUE(first.isNull()) << "the first window was left behind";
    EXPECT_EQ(d.status(), eSuccess);
}

TEST(WindowDevice, FramesReplaceOrReallocate)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    const auto a = frame(64, 32, 1), b = frame(64, 32, 99), c = frame(30, 10, 7);
    show(d, a, 64, 32);
    EXPECT_EQ(frameTexture(d, 64, 32), a);
    // The name is kept to show that a change of size, here 64 x 32 to 30 x 10, gives the same
    // texture new storage instead of making another.
    const GLuint name = d.frameTexture().name();
    show(d, b, 64, 32);
    EXPECT_EQ(frameTexture(d, 64, 32), b) << "the second frame of a size replaces the first";
    show(d, c, 30, 10);
    EXPECT_EQ(d.frameTexture().name(), name);
    EXPECT_EQ(d.widget->textureWidth(), 30);
    EXPECT_EQ(d.widget->textureHeight(), 10);
    EXPECT_EQ(frameTexture(d, 30, 10), c);
}

TEST(WindowDevice, FloatFramesKeepTheirFormat)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    // A pixel takes 16 bytes as floats and 8 as halves, hence rows of 128 and 64 bytes. 0.25 is
    // exact in binary, so the readback can be compared for equality.
    std::vector<float> px(8 * 4 * 4, 0.25f);
    d.displayFrameRGBA32F(0, px.data(), 0, 0, 8, 4, 8 * 16, false);
    EXPECT_EQ(d.frameTexture().internalFormat(), GL_RGBA32F);
    EXPECT_EQ(d.frameTexture().type(), GLenum(GL_FLOAT));
    d.uploadWidget()->makeCurrent();
    std::vector<float> back(px.size());
    glBindTexture(GL_TEXTURE_2D, d.frameTexture().name());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, back.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    d.uploadWidget()->doneCurrent();
    EXPECT_EQ(back, px);
    std::vector<unsigned short> half(8 * 4 * 4, 0x3C00); // 1.0
    d.displayFrameRGBA16F(0, half.data(), 0, 0, 8, 4, 8 * 8, false);
    EXPECT_EQ(d.frameTexture().internalFormat(), GL_RGBA16F);
    EXPECT_EQ(d.frameTexture().type(), GLenum(GL_HALF_FLOAT));
}

TEST(WindowDevice, RowOrderDecidesTheFlip)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    const auto a = frame(4, 4, 0);
    show(d, a, 4, 4, false);
    EXPECT_TRUE(d.widget->invert());
    d.displayFrameRGBA8B(0, a.data(), 0, 0, 4, 4, 16, true);
    EXPECT_FALSE(d.widget->invert());
    EXPECT_EQ(d.widget->verticalScale(), 1.0f);
    // This call carries no row order: the flip comes back on although the frame before it had
    // turned it off.
    d.displayTexture(d.frameTexture().name(), 0.5f);
    EXPECT_TRUE(d.widget->invert());
    EXPECT_EQ(d.widget->verticalScale(), 0.5f);
}

TEST(WindowDevice, BlankShowsNothingAndKeepsTheSize)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    // Uploaded with the flip on, so that the last check shows blank resetting it.
    show(d, frame(16, 8, 3), 16, 8, false);
    d.blank();
    EXPECT_EQ(d.widget->textureName(), 0u);
    EXPECT_EQ(d.widget->textureWidth(), 16);
    EXPECT_EQ(d.widget->textureHeight(), 8);
    EXPECT_FALSE(d.widget->invert());
}

TEST(WindowDevice, UploadsPutTheEntryContextBack)
{
    PlainWindowDevice d;
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    auto host = OutvueTest::currentGLWidget();
    QOpenGLContext* entry = QOpenGLContext::currentContext();
    ASSERT_TRUE(entry);
    show(d, frame(8, 8, 1), 8, 8);
    EXPECT_EQ(QOpenGLContext::currentContext(), entry);
    // Second case: with no context current on entry, none may be left current afterwards.
    host->doneCurrent();
    show(d, frame(8, 8, 1), 8, 8);
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);
}

TEST(WindowDevice, WhileClosedFramesDoNothing)
{
    PlainWindowDevice d;
    const auto a = frame(8, 8, 1);
    show(d, a, 8, 8);
    d.blank();
    d.displayTexture(3, 1.0f);
    EXPECT_FALSE(d.frameTexture().created());
    EXPECT_EQ(d.status(), eNoOutputWindow);
}

// Closing deletes the frame texture: in the host's share group it would stay for good,
// and a reopened device would keep a name its new context never made.
TEST(WindowDevice, CloseDeletesTheFrameTexture)
{
    auto host = OutvueTest::currentGLWidget();
    host->doneCurrent();
    PlainWindowDevice d;
    // Set before open because a context joins a share group when it is created.
    d.setShareWidget(host.get());
    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    show(d, frame(32, 16, 5), 32, 16);
    const GLuint first = d.frameTexture().name();
    host->makeCurrent();
    EXPECT_TRUE(glIsTexture(first)) << "the host sees the frame";
    host->doneCurrent();

    d.close();
    EXPECT_FALSE(d.frameTexture().created());
    host->makeCurrent();
    EXPECT_FALSE(glIsTexture(first)) << "the frame outlived its device";
    host->doneCurrent();

    ASSERT_EQ(d.open(VideoMode(), PixelFormat()), eSuccess);
    const auto b = frame(32, 16, 8);
    show(d, b, 32, 16);
    EXPECT_TRUE(d.frameTexture().created());
    host->makeCurrent();
    EXPECT_TRUE(glIsTexture(d.frameTexture().name()));
    host->doneCurrent();
    // The new texture may get the old number again, so the test checks that it exists and holds
    // the new pixels, not that its name differs.
    EXPECT_EQ(frameTexture(d, 32, 16), b);
}
