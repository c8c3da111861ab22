// The texture holder's uploads, recorded headless by the host's GL layer.
#include <Tracker/GLTextureHolder.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>
#include <Norv/Image/ViewerHarness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace NI = Norv::Image;
using Quennel::Research::GLTextureHolder;

// Draws one holder's image in every draw pass.
class TextureOp : public NI::Iop {
public:
    TextureOp() : NI::Iop(nullptr) {}
    const char* Class() const override { return "T_Texture"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void build_handles(NI::ViewerContext* ctx) override { add_draw_handle(ctx); }
    void draw_handle(NI::ViewerContext*) override
    {
        // A missing holder draws nothing, but the image is dereferenced unchecked, so a test that
        // sets one pointer must set the other.
        if (holder)
            holder->draw(*image, 0, 0, 10.7f, 5.2f);
    }
    GLTextureHolder* holder = nullptr;
    NI::ImageBuffer<unsigned char>* image = nullptr;
};

struct Drawn {
    int uploads = 0;
    int quads = 0;
    int made = 0;
};

// Each call builds its own viewer, so the counts cover this draw alone, while the holder keeps its
// texture from one call to the next.
Drawn drawOnce(TextureOp& op)
{
    NI::ViewerHarness viewer(op);
    viewer.draw();
    Drawn d;
    for (const NI::DrawCall& c : viewer.drawCalls()) {
        // Each comparison adds 1 or 0, so the sums count the recorded calls by name.
        d.uploads += c.name == "glTexImage2D";
        d.quads += c.name == "glBegin";
    }
    return d;
}

TEST(GLTextureHolder, UploadsOnlyWhenNewOrDirty)
{
    NI::ImageBuffer<unsigned char> image(4, 2, 3);
    // 4 x 2 pixels of 3 channels make 24 bytes.
    std::fill(image.pixels, image.pixels + 24, 200);
    GLTextureHolder holder;
    TextureOp op;
    op.holder = &holder;
    op.image = &image;

    const Drawn first = drawOnce(op); // never marked dirty, still uploaded
    EXPECT_EQ(first.uploads, 1);
    // The op draws in every draw pass, so the quad may repeat although the image is uploaded once.
    EXPECT_GE(first.quads, 1);
    const unsigned name = holder.texture;
    EXPECT_NE(name, 0u);
    // The first draw clears the flag, which is why the next one uploads nothing.
    EXPECT_FALSE(holder.dirty);

    EXPECT_EQ(drawOnce(op).uploads, 0);
    holder.markDirty();
    EXPECT_EQ(drawOnce(op).uploads, 1);

    // A name the context lost is replaced and the image uploaded again.
    GLuint lost = holder.texture;
    // The name is deleted behind the holder's back: its flag is still clear, so the new upload can
    // only come from noticing that the name is gone.
    glDeleteTextures(1, &lost);
    EXPECT_EQ(drawOnce(op).uploads, 1);
    EXPECT_NE(holder.texture, name);
    EXPECT_EQ(glIsTexture(holder.texture), GL_TRUE);
}

TEST(GLTextureHolder, OtherChannelCountsAreNotUploaded)
{
    NI::ImageBuffer<unsigned char> image(4, 2, 2);
    GLTextureHolder holder;
    TextureOp op;
    op.holder = &holder;
    op.image = &image;
    const Drawn d = drawOnce(op);
    EXPECT_EQ(d.uploads, 0);
    EXPECT_GE(d.quads, 1); // the quad is drawn with whatever the texture holds
}

TEST(GLTextureHolder, CopiesNeverShareANameAndDeleteTheirOwn)
{
    NI::ImageBuffer<unsigned char> image(2, 2, 4);
    // Kept outside the inner scope so that the name can still be queried once its holder is
    // destroyed.
    unsigned name = 0;
    {
        GLTextureHolder holder;
        TextureOp op;
        op.holder = &holder;
        op.image = &image;
        drawOnce(op);
        name = holder.texture;
        // A copy starts with name 0 and marked dirty, so it has to make and fill a texture of its
        // own.
        GLTextureHolder copy(holder);
        EXPECT_EQ(copy.texture, 0u);
        EXPECT_TRUE(copy.dirty);
        GLTextureHolder assigned;
        assigned = holder;
        EXPECT_EQ(assigned.texture, 0u);
        EXPECT_EQ(glIsTexture(name), GL_TRUE);
    }
    EXPECT_EQ(glIsTexture(name), GL_FALSE); // deleted once, by its holder
}

} // namespace
