/*
 * Gives the test process its own X server and QApplication, registered before main runs and
 * started by googletest ahead of the first test. The helpers build on that: a widget with a
 * current context, texture read-backs from that context, a headset lookup and waits that run Qt's
 * event loop.
 */
#include "GlTestSupport.h"

#include <Outvue/qnGLFormats.h>
#include <TestSupport/XServer.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <openhmd/openhmd.h>

#include <gtest/gtest.h>

#include <string>

namespace OutvueTest {

namespace {

// The order is fixed: the server starts, its environment is exported, and then QApplication
// connects to it. Teardown goes backwards, so Qt is gone before its display is.
class WindowEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        server_.reset(new TessimTest::XServer);
        // A failure returns from here, before QApplication, which would end the process if it
        // found no display.
        ASSERT_TRUE(server_->ok()) << server_->error();
        server_->exportEnvironment();
        // Static because QApplication keeps references to argc and argv for as long as it lives.
        static int argc = 1;
        static char name[] = "outvue_tests";
        static char* argv[] = {name, nullptr};
        app_.reset(new QApplication(argc, argv));
    }
    void TearDown() override
    {
        app_.reset();
        server_.reset();
    }

private:
    std::unique_ptr<TessimTest::XServer> server_;
    std::unique_ptr<QApplication> app_;
};

// Initialising this constant registers the environment. Googletest takes ownership of it, so
// nothing here deletes it.
const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new WindowEnvironment);
    return true;
}();

} // namespace

std::unique_ptr<QGLWidget> currentGLWidget()
{
    std::unique_ptr<QGLWidget> w(new QGLWidget);
    // GLEW looks up its functions in the current context, so this has to come first.
    w->makeCurrent();
    Quennel::OpenGL::initGlew();
    return w;
}

namespace {

std::vector<unsigned char> readTexture(GLuint name, GLenum target, int width, int height, GLenum format, int channels)
{
    std::vector<unsigned char> out(size_t(width) * size_t(height) * size_t(channels));
    // The default alignment of 4 pads rows: 37 RGB pixels are 111 bytes but would be written as
    // 112, running past the end of the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(target, name);
    glGetTexImage(target, 0, format, GL_UNSIGNED_BYTE, out.data());
    glBindTexture(target, 0);
    return out;
}

} // namespace

std::vector<unsigned char> readTextureRGBA8(GLuint name, GLenum target, int width, int height)
{
    return readTexture(name, target, width, height, GL_RGBA, 4);
}

std::vector<unsigned char> readTextureRGB8(GLuint name, int width, int height)
{
    return readTexture(name, GL_TEXTURE_2D, width, height, GL_RGB, 3);
}

int placeholderHeadset()
{
    ohmd_context* ctx = ohmd_ctx_create();
    int found = -1;
    const int n = ohmd_ctx_probe(ctx);
    for (int i = 0; i < n && found < 0; ++i) {
        // Taken as a string of its own, so the search does not depend on OpenHMD's storage.
        const std::string product = ohmd_list_gets(ctx, i, OHMD_PRODUCT);
        if (product.find("Dummy") != std::string::npos || product.find("HMD Null") != std::string::npos)
            found = i;
    }
    ohmd_ctx_destroy(ctx);
    return found;
}

void processEvents(int rounds)
{
    for (int i = 0; i < rounds; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool processEventsUntil(const std::function<bool()>& done, int maxMilliseconds)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the clock, so one that holds just as the time runs out still
    // counts as met.
    while (!done()) {
        if (clock.elapsed() > maxMilliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

} // namespace OutvueTest
