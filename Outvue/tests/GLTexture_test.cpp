/*
 * Uploads known byte patterns to textures in a real OpenGL context and reads them back, and checks
 * the choice of texture target, of float formats and of framebuffer messages. A counting subclass
 * sits between the texture's update logic and its GL calls, so a test can see which kind of upload
 * an update chose. Tests that draw or upload hold a GL widget for their whole body, because the
 * texture names belong to its context; textures are destroyed before it goes. The format and
 * status tests need no context.
 */
#include "GlTestSupport.h"

#include <Outvue/qnDeviceTexture.h>
#include <Outvue/qnGLFormats.h>
#include <Outvue/qnGLTexture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quennel::OpenGL;

namespace {

// Counts what an upload does to the texture underneath.
class WatchedTexture : public UnManagedTexture2D {
public:
    bool create() override
    {
        ++creates;
        return UnManagedTexture2D::create();
    }
    bool destroy() override
    {
        // Counts a destroy that has a texture to remove; a call on one not yet created adds
        // nothing.
        destroys += created() ? 1 : 0;
        return UnManagedTexture2D::destroy();
    }
    bool upload(int mode, const void* data, int width, int height, int depth) override
    {
        // Recorded before the base class acts. The tests below see 1 for new storage, 2 for
        // sending the image into existing storage and 0 for nothing to send.
        modes.push_back(mode);
        return UnManagedTexture2D::upload(mode, data, width, height, depth);
    }
    int creates = 0, destroys = 0;
    std::vector<int> modes;
};

// RGBA bytes that differ from row to row. The i / 7 term matters: i * 37 alone repeats every 256
// bytes, which is one row of a 64 pixel wide image, so a read-back with its rows swapped would
// still compare equal.
std::vector<unsigned char> pattern(int width, int height)
{
    std::vector<unsigned char> px(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<unsigned char>((i * 37 + i / 7) & 0xFF);
    return px;
}

// Asks OpenGL, not the texture object, how wide level 0 is, so it shows the storage really made.
// It leaves nothing bound to the target on the active unit.
GLint levelWidth(GLenum target, GLuint name)
{
    GLint w = 0;
    glBindTexture(target, name);
    glGetTexLevelParameteriv(target, 0, GL_TEXTURE_WIDTH, &w);
    glBindTexture(target, 0);
    return w;
}

} // namespace

TEST(GLTexture, TargetFollowsTheSize)
{
    struct Case {
        int width, height;
        GLenum target;
    };
    // Both sides must be powers of two for the plain 2D target: 1 x 1024 qualifies, while 512 x 3
    // falls to the rectangle target because of its height. An empty size counts as 2D.
    const Case cases[] = {
        {640, 480, GL_TEXTURE_RECTANGLE}, {512, 256, GL_TEXTURE_2D},      {0, 0, GL_TEXTURE_2D},
        {1, 1024, GL_TEXTURE_2D},         {512, 3, GL_TEXTURE_RECTANGLE},
    };
    auto gl = OutvueTest::currentGLWidget();
    for (const Case& c : cases) {
        UnManagedTexture2D t;
        t.setInternalFormat(GL_RGBA);
        t.setFormat(GL_RGBA);
        t.setType(GL_UNSIGNED_BYTE);
        // Null pixels suffice here, since the target follows from the size alone.
        t.update(nullptr, c.width, c.height);
        EXPECT_EQ(t.target(), c.target) << c.width << " x " << c.height;
        t.destroy();
    }
}

TEST(GLTexture, UploadSendsOnlyWhatChanged)
{
    auto gl = OutvueTest::currentGLWidget();
    WatchedTexture t;
    t.setInternalFormat(GL_RGBA);
    t.setFormat(GL_RGBA);
    t.setType(GL_UNSIGNED_BYTE);
    const std::vector<unsigned char> a = pattern(512, 256), b = pattern(256, 256);

    // The first upload makes the texture anew, with new storage.
    t.update(a.data(), 512, 256);
    // The counts include a first create that is undone: create, destroy, then create again with
    // the storage.
    EXPECT_EQ(t.creates, 2);
    EXPECT_EQ(t.destroys, 1);
    EXPECT_EQ(t.modes.back(), 1);
    EXPECT_TRUE(t.valid());

    // The first upload leaves the size change of its update to the next one.
    t.update(a.data(), 512, 256);
    EXPECT_EQ(t.modes.back(), 1);
    t.update(a.data(), 512, 256);
    EXPECT_EQ(t.modes.back(), 0) << "the same size twice sends nothing";
    // The type is the one already set; calling the setter is what counts, not a change of value.
    t.setType(GL_UNSIGNED_BYTE);
    t.update(a.data(), 512, 256);
    EXPECT_EQ(t.modes.back(), 2) << "a format setter makes the next upload send the image";
    t.update(b.data(), 256, 256);
    EXPECT_EQ(t.modes.back(), 1) << "a new size makes new storage";
    // The object could report a new size without having made the storage, so the width is read
    // from OpenGL.
    EXPECT_EQ(levelWidth(GL_TEXTURE_2D, t.name()), 256);
    // Still the two creates of the first upload: a new size replaces the storage and keeps the
    // texture.
    EXPECT_EQ(t.creates, 2);
    t.destroy();
}

TEST(GLTexture, AnRGBA8UploadReadsBackEqual)
{
    auto gl = OutvueTest::currentGLWidget();
    // With a height of 16, width 64 gives a 2D texture and 37 a rectangle one, so both targets are
    // read back.
    for (int width : {64, 37}) {
        UnManagedTexture2D t;
        t.setInternalFormat(GL_RGBA8);
        t.setFormat(GL_RGBA);
        t.setType(GL_UNSIGNED_BYTE);
        const std::vector<unsigned char> px = pattern(width, 16);
        t.update(px.data(), width, 16);
        EXPECT_EQ(OutvueTest::readTextureRGBA8(t.name(), t.target(), width, 16), px) << width;
        t.destroy();
    }
}

// OpenGL ties a texture name to the target it is first bound to. Updating a 2D and a rectangle
// texture in turn shows that neither takes the other's target for its own and is remade under a
// new name.
TEST(GLTexture, TexturesOfDifferentTargetsKeepTheirNames)
{
    auto gl = OutvueTest::currentGLWidget();
    WatchedTexture square, wide;
    for (WatchedTexture* t : {&square, &wide}) {
        t->setInternalFormat(GL_RGBA8);
        t->setFormat(GL_RGBA);
        t->setType(GL_UNSIGNED_BYTE);
    }
    const std::vector<unsigned char> a = pattern(64, 64), b = pattern(60, 20);
    square.update(a.data(), 64, 64);
    wide.update(b.data(), 60, 20);
    const GLuint squareName = square.name(), wideName = wide.name();
    for (int round = 0; round < 3; ++round) {
        // Without the setter the repeated update could find nothing changed and send nothing, and
        // the rounds would test little.
        square.setType(GL_UNSIGNED_BYTE);
        square.update(a.data(), 64, 64);
        wide.setType(GL_UNSIGNED_BYTE);
        wide.update(b.data(), 60, 20);
    }
    EXPECT_EQ(square.name(), squareName);
    EXPECT_EQ(wide.name(), wideName);
    // One destroy is what the first upload costs, so the three rounds added none.
    EXPECT_EQ(square.destroys, 1);
    EXPECT_EQ(wide.destroys, 1);
    EXPECT_EQ(square.modes.back(), 2);
    EXPECT_EQ(wide.modes.back(), 2);
    EXPECT_EQ(OutvueTest::readTextureRGBA8(square.name(), GL_TEXTURE_2D, 64, 64), a);
    EXPECT_EQ(OutvueTest::readTextureRGBA8(wide.name(), GL_TEXTURE_RECTANGLE, 60, 20), b);
    square.destroy();
    wide.destroy();
}

TEST(GLTexture, BindNeedsAUnit)
{
    auto gl = OutvueTest::currentGLWidget();
    UnManagedTexture2D t;
    t.setInternalFormat(GL_RGBA8);
    t.setFormat(GL_RGBA);
    t.setType(GL_UNSIGNED_BYTE);
    t.update(nullptr, 8, 8);
    // Clears whatever the upload left bound, so that a 0 read below means that the refused bind
    // touched nothing.
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_FALSE(t.bind(-1));
    EXPECT_FALSE(t.unbind(-1));
    // Starts at a value no binding has, so a query that fails to write does not pass for 0.
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    ASSERT_TRUE(t.bind(1));
    // The binding query answers for the active unit, so unit 1 has to be selected before asking.
    glActiveTexture(GL_TEXTURE1);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), t.name());
    // Unit 0 is made active again before the unbind, which names its unit itself.
    glActiveTexture(GL_TEXTURE0);
    EXPECT_TRUE(t.unbind(1));
    t.destroy();
}

TEST(GLTexture, ManagedTexturesKeepTheirBuffer)
{
    struct Pixels : PixelBuffer {
        std::vector<unsigned char> px;
        const void* pixels() const override { return px.data(); }
    };
    auto gl = OutvueTest::currentGLWidget();
    auto buffer = std::make_shared<Pixels>();
    buffer->px = pattern(32, 8);
    // Watches the buffer without owning it, so its expiry shows when the last owner lets go.
    std::weak_ptr<Pixels> watch = buffer;
    ManagedTexture2D t;
    t.setInternalFormat(GL_RGBA8);
    t.setFormat(GL_RGBA);
    t.setType(GL_UNSIGNED_BYTE);
    t.setData(buffer, 32, 8);
    // Copied while the local pointer is still valid; after the reset the texture is the one owner
    // left.
    const std::vector<unsigned char> expected = buffer->px;
    buffer.reset();
    ASSERT_FALSE(watch.expired());
    t.update();
    EXPECT_EQ(OutvueTest::readTextureRGBA8(t.name(), GL_TEXTURE_2D, 32, 8), expected);
    // Setting null data releases the old buffer at once, without waiting for an update.
    t.setData(nullptr, 32, 8);
    EXPECT_TRUE(watch.expired());
    t.destroy();
}

TEST(GLFormats, FloatFormatsFollowTheExtensions)
{
    FloatExtensions arb, nv, apple, none;
    // Both extensions are set on purpose: the results must then be the ARB values, which shows
    // that ARB is preferred over NV.
    arb.arbTextureFloat = true;
    arb.nvFloatBuffer = true;
    nv.nvFloatBuffer = true;
    apple.appleFloatPixels = true;
    EXPECT_EQ(halfFloatInternalFormat(4, arb), 0x881A);
    EXPECT_EQ(halfFloatInternalFormat(4, nv), 0x888A);
    EXPECT_EQ(halfFloatInternalFormat(4, none), 0);
    EXPECT_EQ(halfFloatInternalFormat(4, apple), 0x881A);
    // The first row holds the ARB values and the second the NV ones; the column is the channel
    // count less one, so 4 channels with ARB give half[0][3] = 0x881A.
    const int half[2][4] = {{0x881E, 0x881F, 0x881B, 0x881A}, {0x8884, 0x8886, 0x8888, 0x888A}};
    const int full[2][4] = {{0x8818, 0x8819, 0x8815, 0x8814}, {0x8885, 0x8887, 0x8889, 0x888B}};
    for (int c = 1; c <= 4; ++c) {
        EXPECT_EQ(halfFloatInternalFormat(c, arb), half[0][c - 1]);
        EXPECT_EQ(halfFloatInternalFormat(c, nv), half[1][c - 1]);
        EXPECT_EQ(floatInternalFormat(c, arb), full[0][c - 1]);
        EXPECT_EQ(floatInternalFormat(c, nv), full[1][c - 1]);
    }
    // Channel counts outside 1 to 4 give 0, as a missing extension does.
    EXPECT_EQ(floatInternalFormat(0, arb), 0);
    EXPECT_EQ(floatInternalFormat(5, arb), 0);
    EXPECT_EQ(halfFloatType(none), 0u);
    FloatExtensions halfPixels;
    halfPixels.arbHalfFloatPixel = true;
    EXPECT_EQ(halfFloatType(halfPixels), GLenum(GL_HALF_FLOAT));
    EXPECT_EQ(floatType(), GLenum(GL_FLOAT));
}

TEST(GLFormats, FramebufferStatusMessages)
{
    struct Case {
        GLenum status;
        const char* message;
    };
    // The last two statuses print nothing and count as success; an unknown one such as 0x1234
    // still gets a message and fails.
    const Case cases[] = {
        {0x8CDD, "WARNING: Unsupported framebuffer format.\n"},
        {0x8CD6, "WARNING: Framebuffer incomplete attachment.\n"},
        {0x8CD7, "WARNING: Framebuffer incomplete, missing attachment.\n"},
        {0x8CD9, "WARNING: Framebuffer incomplete, attached images must have same dimensions.\n"},
        {0x8CDA, "WARNING: Framebuffer incomplete, attached images must have same format.\n"},
        {0x8CDB, "WARNING: Framebuffer incomplete, missing draw buffer.\n"},
        {0x8CDC, "WARNING: Framebuffer incomplete, missing read buffer.\n"},
        {0x1234, "WARNING: An undefined error has occurred:\n"},
        {0x8CD5, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        const bool ok = reportFramebufferStatus(c.status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << std::hex << c.status;
        EXPECT_EQ(ok, *c.message == '\0');
    }
}

TEST(GLFramebuffer, SetSizeRenders)
{
    auto gl = OutvueTest::currentGLWidget();
    Quennel::Outvue::DeviceFBO fbo;
    fbo.setInternalFormat(GL_RGBA8);
    fbo.setFormat(GL_RGBA);
    fbo.setType(GL_UNSIGNED_BYTE);
    // The framebuffer must exist before it is given a size.
    ASSERT_TRUE(fbo.create());
    ASSERT_NE(fbo.framebuffer(), 0u);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(fbo.setSize(0, 40, 30));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Neither 40 nor 30 is a power of two, yet the target stays 2D, unlike that of the plain
    // textures above.
    EXPECT_EQ(fbo.target(), GLenum(GL_TEXTURE_2D));

    // The current size again touches nothing: no framebuffer is bound afterwards.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_TRUE(fbo.setSize(0, 40, 30));
    GLint bound = -1;
    // Had the second call set the size again, its framebuffer would still be bound here.
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);

    ASSERT_TRUE(fbo.beginRender(false));
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    fbo.endRender();
    const std::vector<unsigned char> px = OutvueTest::readTextureRGBA8(fbo.name(), GL_TEXTURE_2D, 40, 30);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    // The red byte of the last pixel, at 1199 * 4 = 4796: together with the first pixel it shows
    // that the clear reached both ends of the image.
    EXPECT_EQ(px[size_t(40 * 30 - 1) * 4], 255);
    EXPECT_TRUE(fbo.destroy());
}
