/*
 * Tests images, clips of images and the conversion of an image into a texture. A descriptor with
 * windows, bit depth and layout determines how many bytes an image needs, and the pixels sit in a
 * reference-counted block. Converting to a texture shares that block instead of copying it, so
 * several tests write through one side and read through the other. Wrong types, oversized images
 * and bad descriptors have to be refused without leaking a block.
 */
#include <libTessimVR/Base/qnImage.h>

#include <Norv/Image/Memory.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Quennel::Image;
using Quennel::Exceptions::ExceptionI;

// Returns an exception argument as text. An argument may hold a fixed character pointer or a
// string, so the string is used when the pointer is null. Looking the key up with find lets an
// absent one show as a readable mismatch.
std::string argumentText(ExceptionI& e, int key)
{
    const auto& args = e.getErrorRecord().getArguments();
    const auto it = args.find(key);
    if (it == args.end())
        return "<none>";
    return it->second.getText() ? it->second.getText() : it->second.getString();
}

// A clip class for the tests: the frame check is the base list's range.
class TestClip : public ClipOfImages {
public:
    using ClipOfImages::ClipOfImages;
    // getImage returns a null reference outside the list, so its truth value is the availability.
    bool isFrameAvailable(double frame) const override { return bool(getImage(frame)); }
};

QnRefPtr<Image> makeImage(int w, int h, int depth, int layout)
{
    return QnRefPtr<Image>(new Image(Box(0, 0, w, h), depth, layout));
}

TEST(Image, SizesAndAddressesOfA16BitRgbaImage)
{
    // The upper window edges are exclusive, so this is 3 pixels by 2 rows. Four channels of 16
    // bits make 8 bytes per pixel, 24 per row and 48 in all.
    Image im(Box(10, 20, 13, 22), 16, 2);
    EXPECT_EQ(im.bytesPerPixel(), 8);
    EXPECT_EQ(im.bytesPerRow(), 24);
    EXPECT_EQ(im.dataBytes(), 48);
    EXPECT_EQ(im.getByteLength(), 48);
    char* data = static_cast<char*>(im.getData());
    EXPECT_EQ(im.pixelAddress(10, 20), data);
    // One row of 24 bytes plus one pixel of 8 bytes. Coordinates are those of the window, not
    // offsets from zero.
    EXPECT_EQ(im.pixelAddress(11, 21), data + 32);
    EXPECT_EQ(im.pixelAddress(13, 20), nullptr);
    EXPECT_EQ(im.pixelAddress(10, 22), nullptr);
    EXPECT_EQ(im.pixelAddress(0, 0), nullptr);
}

TEST(Image, PixelTypesWithoutBytesHoldNoBlock)
{
    // Depth and layout pairs that have no pixel size. Construction succeeds all the same, but the
    // image has no block, and addresses inside its window are null.
    struct Case {
        int depth, layout;
    } cases[] = {{8, 5}, {8, 7}, {12, 1}, {0, 3}, {32, 0}};
    for (const Case& c : cases) {
        Image im(Box(0, 0, 4, 4), c.depth, c.layout);
        EXPECT_EQ(im.getData(), nullptr) << c.depth << "/" << c.layout;
        EXPECT_EQ(im.pixelAddress(1, 1), nullptr);
    }
    Image empty;
    EXPECT_EQ(empty.dataBytes(), 0);
    EXPECT_EQ(empty.pixelAddress(0, 0), nullptr);
    EXPECT_EQ(Descriptor(Box(), Box(), 12, 1).maxValue(), 0);
    // A window without width is invalid, whereas a depth with no pixel type, as in the next check,
    // does not make a descriptor invalid.
    EXPECT_TRUE(Descriptor(Box(0, 0, 0, 5), Box(0, 0, 4, 4), 8, 1).isInvalid());
    EXPECT_FALSE(Descriptor(Box(0, 0, 4, 4), Box(0, 0, 4, 4), 12, 1).isInvalid());
}

TEST(Image, BadLayoutAndSetLayoutThrow)
{
    try {
        Image im(Box(0, 0, 2, 2), 8, 9);
        ADD_FAILURE() << "layout 9 accepted";
    } catch (Quennel::Exceptions::OutOfRange& e) {
        EXPECT_EQ(argumentText(e, 0), "Image Pixel Type");
    }
    Image im(Box(0, 0, 2, 2), 8, 3);
    // An image refuses to change its layout separately from its storage and keeps the old value. A
    // plain descriptor has no storage and accepts any number.
    EXPECT_THROW(im.setLayout(1), Quennel::Exceptions::IllegalFunction);
    EXPECT_EQ(im.layout, 3);
    Descriptor d;
    d.setLayout(9);
    EXPECT_EQ(d.layout, 9);
}

TEST(Image, AssignmentOfEqualSizeCopiesIntoTheSharedBlock)
{
    // Both images need 16 bytes but have different origins, so the block can be reused while the
    // window has to change.
    Image a(Box(0, 0, 2, 2), 32, 3), b(Box(5, 5, 7, 7), 32, 3);
    for (int i = 0; i < 4; ++i)
        static_cast<float*>(a.getData())[i] = static_cast<float>(i + 1);
    QnFloatTexture view;
    // The texture shares b's block. If assignment swapped in a new block, the texture would keep
    // showing the old pixels.
    ASSERT_TRUE(b.toTexture(&view));
    void* const block = b.getData();
    b = a;
    EXPECT_EQ(b.getData(), block);
    EXPECT_EQ(view.at(1, 1), 4.0f);
    EXPECT_EQ(b.dataWindow.x0, 0);
    // Self-assignment must leave the pixels and the block intact.
    b = b;
    EXPECT_EQ(view.at(1, 1), 4.0f);

    Image c(Box(0, 0, 1, 1), 32, 3);
    c.setDescriptor(Descriptor(Box(0, 0, 3, 1), Box(0, 0, 3, 1), 32, 3));
    // Three float pixels of 4 bytes: a descriptor of another size brings a block of that size.
    EXPECT_EQ(c.getByteLength(), 12);
}

// 32-bit byte counts used to wrap to small blocks that writes ran past.
TEST(Image, ByteCountsBeyondTheBlockLimitAreRefusedBeforeAllocating)
{
    const std::size_t liveBefore = Norv::Image::Memory::liveBlocks();
    // The sizes are 10,000,000,000 bytes, 2,147,483,648 bytes, which is one more than a signed
    // 32-bit integer holds, and 160,000,000,000 bytes.
    struct Case {
        int w, h, depth, layout;
    } cases[] = {{50000, 50000, 8, 2}, {32768, 16384, 32, 3}, {100000, 100000, 32, 2}};
    for (const Case& c : cases) {
        try {
            Image im(Box(0, 0, c.w, c.h), c.depth, c.layout);
            ADD_FAILURE() << c.w << " x " << c.h << " allocated";
        } catch (Quennel::Exceptions::OutOfMemory& e) {
            // A descriptor allocates nothing, so it can supply the full byte count that the
            // exception should report.
            const Descriptor d(Box(0, 0, c.w, c.h), Box(0, 0, c.w, c.h), c.depth, c.layout);
            ASSERT_EQ(e.getErrorRecord().getArgumentCount(), 2);
            EXPECT_DOUBLE_EQ(e.getErrorRecord().getArguments().at(0).getDouble(), static_cast<double>(d.dataBytes()));
            EXPECT_EQ(argumentText(e, 1), "Image allocation");
        }
    }
    Image small(Box(0, 0, 2, 2), 8, 3);
    // 65536 by 65536 pixels of 4 bytes are 2 to the power of 34, which would wrap to 0 in 32 bits.
    EXPECT_THROW(small.setDescriptor(Descriptor(Box(0, 0, 65536, 65536), Box(0, 0, 65536, 65536), 8, 2)),
                 Quennel::Exceptions::OutOfMemory);
    // The old block is released before the refusal, so the image ends up without pixels, and the
    // count of live blocks is back where it started.
    EXPECT_EQ(small.getData(), nullptr);
    EXPECT_EQ(Norv::Image::Memory::liveBlocks(), liveBefore);
    EXPECT_THROW(DataHandle(-1), Quennel::Exceptions::OutOfMemory);
}

TEST(Clip, AppendChecksThePixelType)
{
    TestClip clip("plate", 8, 1);
    EXPECT_EQ(clip.frameCount(), 0.0);
    EXPECT_EQ(clip.firstFrame(), 0.0);
    clip.appendImage(makeImage(2, 2, 8, 1));
    try {
        clip.appendImage(makeImage(2, 2, 16, 1));
        ADD_FAILURE() << "16-bit image appended";
    } catch (Quennel::Exceptions::WrongType& e) {
        EXPECT_EQ(argumentText(e, 0), "Adding image to Quennel::Image::ClipOfImages");
        EXPECT_EQ(argumentText(e, 1), "incompatable pixel types");
    }
    // A null image is an error of its own, and neither refused call changes the frame count.
    EXPECT_THROW(clip.appendImage(QnRefPtr<Image>()), Quennel::Exceptions::NullPointer);
    EXPECT_EQ(clip.frameCount(), 1.0);
}

TEST(Clip, FramesTruncateTowardZero)
{
    TestClip clip("plate", 32, 3);
    QnRefPtr<Image> images[3] = {makeImage(1, 1, 32, 3), makeImage(2, 1, 32, 3), makeImage(3, 1, 32, 3)};
    for (auto& im : images)
        clip.appendImage(im);
    // One reference is held by the array and one by the clip.
    EXPECT_EQ(images[0]->getRefCount(), 2);
    // The fraction is cut off toward zero, so 2.9 means frame 2 and -0.5 still means frame 0,
    // while -1.0 and 3.0 lie outside the three images.
    struct Case {
        double frame;
        int index;
    } cases[] = {{2.9, 2}, {3.0, -1}, {-1.0, -1}, {-0.5, 0}, {0.0, 0}};
    for (const Case& c : cases) {
        QnRefPtr<Image> got = clip.getImage(c.frame);
        EXPECT_EQ(got.get(), c.index < 0 ? nullptr : images[c.index].get()) << c.frame;
    }
    // An unavailable frame gives a default descriptor, recognisable by depth 0.
    EXPECT_EQ(clip.getDescriptor(5.0).bitDepth, 0);
    EXPECT_EQ(clip.getDescriptor(1.0).dataWindow.x1, 2);
}

TEST(ImageToTexture, ConversionSharesTheBlock)
{
    // The window is 5 pixels by 4 rows at 3 bytes per pixel, so a row takes 15 bytes. The window's
    // corner becomes the texture's origin.
    QnRefPtr<Image> im(new Image(Box(2, 3, 7, 7), 8, 1));
    QnTexture<QnPixelN<unsigned char, 3>, QnPixelN<float, 3>> rgb;
    ASSERT_TRUE(im->toTexture(&rgb));
    EXPECT_EQ(rgb.x.size, 5);
    EXPECT_EQ(rgb.y.size, 4);
    EXPECT_EQ(rgb.rowStride, 15);
    EXPECT_EQ(rgb.x.origin, 2);
    EXPECT_EQ(rgb.y.origin, 3);
    EXPECT_EQ(rgb.x.start, 2);
    EXPECT_EQ(rgb.y.start, 3);
    EXPECT_EQ(static_cast<void*>(rgb.pixels), im->getData());
    EXPECT_EQ(im->getBlock()->getRefCount(), 2);
    ASSERT_TRUE(im->toTexture(&rgb));
    // Converting into the same texture again must give up its earlier reference, so the count
    // stays at 2.
    EXPECT_EQ(im->getBlock()->getRefCount(), 2);

    // The image address and the texel lookup take the same window coordinates, so this byte is the
    // second channel of the same pixel.
    static_cast<unsigned char*>(im->pixelAddress(3, 4))[1] = 200;
    EXPECT_EQ(rgb.texel(3, 4).c[1], 200);
    // After the image is gone, the texture's reference alone keeps the block alive.
    im.reset();
    EXPECT_EQ(rgb.texel(3, 4).c[1], 200);
}

TEST(ImageToTexture, TextureTypeFollowsThePixelType)
{
    // Both layouts store one float per pixel, so 6 pixels make a row of 24 bytes.
    for (int layout : {3, 4}) {
        Image im(Box(0, 0, 6, 2), 32, layout);
        QnFloatTexture t;
        ASSERT_TRUE(im.toTexture(&t)) << layout;
        EXPECT_EQ(t.rowStride, 24);
    }
    QnFloatMipTex mip;
    EXPECT_TRUE(Image(Box(0, 0, 2, 2), 32, 3).toTexture(&mip));
    // A built pyramid: level 0 takes the image's pixels, the other levels stay as they were.
    QnFloatTexture four(4, 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            four.at(i, j) = static_cast<float>(i + 4 * j);
    QnFloatMipTex built;
    built.assign(four);
    // 4 by 4, 2 by 2 and 1 by 1.
    ASSERT_EQ(built.levelCount, 3);
    const QnFloatTexture* level1 = built.getLevel(1);
    const float level1First = level1->at(0, 0);
    Image small(Box(5, 6, 7, 8), 32, 4);
    ASSERT_TRUE(small.toTexture(&built));
    EXPECT_EQ(built.pixels, small.getData());
    EXPECT_EQ(built.x.size, 2);
    EXPECT_EQ(built.levelCount, 3);
    EXPECT_EQ(built.getLevel(1), level1);
    EXPECT_EQ(level1->at(0, 0), level1First);

    // Owns pixels of its own, so the check after the refused conversions can show that none of
    // them touched the target.
    QnFloatTexture keep(2, 2);
    float* const kept = keep.pixels;
    QnTexture<QnPixelN<float, 4>> rgbaFloat;
    EXPECT_FALSE(Image(Box(0, 0, 2, 2), 16, 2).toTexture(&rgbaFloat));
    EXPECT_EQ(rgbaFloat.pixels, nullptr);
    EXPECT_FALSE(Image(Box(0, 0, 2, 2), 16, 3).toTexture(&keep));
    EXPECT_FALSE(Image(Box(0, 0, 2, 2), 12, 3).toTexture(&keep));
    EXPECT_FALSE(Image(Box(0, 0, 2, 2), 8, 5).toTexture(&keep));
    EXPECT_FALSE(Image(Box(0, 0, 2, 2), 32, 3).toTexture(nullptr));
    EXPECT_EQ(keep.pixels, kept);

    QnTexture<unsigned short, float> shorts;
    EXPECT_TRUE(Image(Box(0, 0, 3, 3), 16, 4).toTexture(&shorts));
    QnTexture<unsigned char, float> bytes;
    // Passed by reference, a texture of the wrong type raises an exception. The pointer form
    // reports the same problem by returning false.
    EXPECT_THROW(Image(Box(0, 0, 3, 3), 16, 4).toTexture(bytes), Quennel::Exceptions::WrongType);
    EXPECT_EQ(bytes.pixels, nullptr);

    // Pairs outside the table are refused even where depth and layout would combine into
    // another row's key (an image keeps a bad descriptor after its storage refused it).
    struct Alias {
        int depth, layout;
    } aliases[] = {{7, 11}, {6, 23}, {9, -8}};
    for (const Alias& a : aliases) {
        Image im(Box(0, 0, 2, 2), 8, 1);
        EXPECT_THROW(im.setDescriptor(Descriptor(Box(0, 0, 2, 2), Box(0, 0, 2, 2), a.depth, a.layout)),
                     Quennel::Exceptions::OutOfRange);
        QnTexture<QnPixelN<unsigned char, 3>, QnPixelN<float, 3>> rgbBytes;
        QnTexture<unsigned char, float> singleBytes;
        QnTexture<QnPixelN<unsigned char, 4>, QnPixelN<float, 4>> rgbaBytes;
        // Starts as true, so an exception during conversion also fails the last check. The next
        // texture type is tried when the one before was refused, so a full refusal covers all
        // three.
        bool converted = true;
        EXPECT_NO_THROW(converted = im.toTexture(&rgbBytes) || im.toTexture(&singleBytes) || im.toTexture(&rgbaBytes))
            << a.depth << " " << a.layout;
        EXPECT_FALSE(converted) << a.depth << " " << a.layout;
    }

    QnFloatTexture fromEmpty;
    // An image without width converts successfully. The texture gets no pixels but still takes
    // over the height.
    EXPECT_TRUE(Image(Box(0, 0, 0, 3), 32, 3).toTexture(&fromEmpty));
    EXPECT_EQ(fromEmpty.pixels, nullptr);
    EXPECT_EQ(fromEmpty.y.size, 3);
}

} // namespace
