/*
 * Exercises row-based image processors: how a window is set, fitted to a texture and split among
 * workers, and what pixel functors and the filler write inside it. Tests set a window or leave it
 * unset, call processTextures, then compare pixels or the ranges recorded by a small processor.
 * Windows are given with inclusive corners, while the ranges handed to row loops are half-open, so
 * many expected far edges are one larger than the value set. Several tests fix the worker count
 * with ScopedWorkers, because row shares and interrupt polls depend on it.
 */
#include <libTessimVR/Base/qnImgProc.h>

#include <string>

#include "ProcessorTestSupport.h"
#include <libTessimVR/Base/qnImgFiller.h>

namespace {

using Quennel::Processor::Functor1;
using Quennel::Processor::Functor2;

// Records each worker's rows and the window seen by the hooks.
class RowRecorder : public QnImgProc1<QnFloatTexture> {
public:
    // Indexed by worker, and sized up front so that workers write separate elements and need no
    // lock. A slot still at -1, -1 was not written. A run with more than 16 workers would index
    // past the end.
    std::vector<std::pair<int, int>> rows = std::vector<std::pair<int, int>>(16, {-1, -1});
    // The shares asked for by explicit index and count (worker 1 of 2 and worker 0 of 2).
    std::vector<std::pair<int, int>> explicitShares = std::vector<std::pair<int, int>>(16, {-1, -1});
    // Runs on the workers during processTextures. It stores the worker's own share first, then
    // reuses y0 and y1 for the share requested by explicit index.
    void processRows() override
    {
        int y0, y1;
        getThreadRowRange(y0, y1);
        const std::size_t w = static_cast<std::size_t>(getThreadIndex());
        rows[w] = {y0, y1};
        // The index is swapped on purpose: worker 0 asks for share 1 and worker 1 for share 0. A
        // result that ignored the argument and used the calling worker's index would therefore
        // show up.
        getRowRange(y0, y1, 1 - getThreadIndex() % 2, 2);
        explicitShares[w] = {y0, y1};
    }
};

// The same window is read back in both conventions: getWindow returns the inclusive 2 to 5,
// getColumnRange the half-open 2 to 6.
TEST(ImgProc, WindowSettersReadBack)
{
    RowRecorder p;
    p.setWindow(2, 3, 5, 7);
    int x0, y0, x1, y1;
    p.getWindow(x0, y0, x1, y1);
    EXPECT_EQ(x0, 2);
    EXPECT_EQ(y0, 3);
    EXPECT_EQ(x1, 5);
    EXPECT_EQ(y1, 7);
    p.getColumnRange(x0, x1);
    EXPECT_EQ(x0, 2);
    EXPECT_EQ(x1, 6);
    p.setWindowWithBorder(2, 3, 5, 7, 1, 1);
    // getBounds takes both x values first and then both y values, unlike getWindow. With a border
    // of 1 the near edges move from 2, 3 to 1, 2, and the half-open far edges from 6, 8 to 8, 10.
    p.getBounds(x0, x1, y0, y1);
    EXPECT_EQ(x0, 1);
    EXPECT_EQ(x1, 8);
    EXPECT_EQ(y0, 2);
    EXPECT_EQ(y1, 10);
}

// Inclusive rows 10 to 14 make five rows. Split over two workers, the first takes the extra one:
// 10 to 13 and 13 to 15, half-open, with no gap or overlap.
TEST(ImgProc, RowShares)
{
    RowRecorder p;
    p.setWindow(0, 10, 3, 14);
    int y0, y1;
    // Outside a run on the workers an explicit share is the whole window.
    for (int index : {0, 1}) {
        p.getRowRange(y0, y1, index, 2);
        EXPECT_EQ(y0, 10);
        EXPECT_EQ(y1, 15);
    }

    ScopedWorkers workers(2);
    // Twenty rows hold the whole window, so fitting it to the texture leaves the shares unchanged.
    QnFloatTexture t(4, 20);
    p.processTextures(&t);
    EXPECT_EQ(p.rows[0], std::make_pair(10, 13));
    EXPECT_EQ(p.rows[1], std::make_pair(13, 15));
    // During the run, worker 0 asks for share 1 and worker 1 for share 0.
    EXPECT_EQ(p.explicitShares[0], std::make_pair(13, 15));
    EXPECT_EQ(p.explicitShares[1], std::make_pair(10, 13));
}

TEST(ImgProc, EmptyTexturesAreRefused)
{
    RowRecorder p;
    QnFloatTexture empty;
    // A null pointer and a default-constructed texture must end in the same exception with the
    // same text.
    for (QnFloatTexture* t : {static_cast<QnFloatTexture*>(nullptr), &empty}) {
        try {
            p.processTextures(t);
            // ADD_FAILURE does not leave the test, so the second input is still tried when the
            // first one fails to throw.
            ADD_FAILURE() << "no exception";
        } catch (Quennel::Exceptions::BadValue& e) {
            EXPECT_STREQ(e.getErrorRecord().getArguments().at(0).getText(), "Empty image set to process over!");
        }
    }
    EXPECT_THROW(p.setTexture(&empty), Quennel::Exceptions::BadValue);
}

// Follows a window through setTexture for a texture that starts at 3, 5 and not at the origin, so
// that a mix-up of pixel offsets and texture coordinates would be seen.
TEST(ImgProc, WindowIsFittedOntoTheTexture)
{
    struct Case {
        bool set;
        int x0, y0, x1, y1;     // inclusive, when set
        int ex0, ey0, ex1, ey1; // half-open result
    } cases[] = {
        {false, 0, 0, 0, 0, 3, 5, 7, 9},      // the texture's extent (start 3, 5; size 4 x 4)
        {true, 4, 6, 5, 7, 4, 6, 6, 8},       // inside: unchanged
        {true, 20, 1, 30, 2, 6, 5, 7, 5},     // right of and above the texture
        {true, -5, -5, 100, 100, 3, 5, 7, 9}, // around it
    };
    for (const Case& c : cases) {
        QnFloatTexture t(4, 4);
        t.x.start = 3;
        t.y.start = 5;
        RowRecorder p;
        if (c.set)
            p.setWindow(c.x0, c.y0, c.x1, c.y1);
        p.setTexture(&t);
        int x0, x1, y0, y1;
        p.getBounds(x0, x1, y0, y1);
        // The streamed x0 differs between the cases and tells which one failed.
        EXPECT_EQ(x0, c.ex0) << c.x0;
        EXPECT_EQ(y0, c.ey0) << c.x0;
        EXPECT_EQ(x1, c.ex1) << c.x0;
        EXPECT_EQ(y1, c.ey1) << c.x0;
    }
}

// Each pushAndSet saves the current window before setting the new one, so the tenth saves the
// ninth's. A refused push or pop returns false and leaves the size as it was.
TEST(WindowStack, TenWindowsAtMost)
{
    RowRecorder p;
    QnIPWindowStack stack(&p);
    EXPECT_FALSE(stack.pop());
    p.setWindow(0, 0, 9, 9);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(stack.pushAndSet(i, i, i + 1, i + 1));
    EXPECT_FALSE(stack.push());
    EXPECT_EQ(stack.size(), 10);
    int x0, y0, x1, y1;
    stack.getOriginalWindow(x0, y0, x1, y1);
    EXPECT_EQ(x1, 9);
    // The current window starts at 9 after the last push, so one pop brings back the one starting
    // at 8. popAll then returns to the window that was set before the first push.
    EXPECT_TRUE(stack.pop());
    p.getWindow(x0, y0, x1, y1);
    EXPECT_EQ(x0, 8);
    stack.popAll();
    p.getWindow(x0, y0, x1, y1);
    EXPECT_EQ(x0, 0);
    EXPECT_EQ(x1, 9);
    EXPECT_EQ(stack.size(), 0);
}

TEST(Functor, BlankWritesZeroOverTheWindowOnly)
{
    QnFloatTexture t(6, 5);
    fillTexture(t, [](int, int) { return 3.0f; });
    Functor1<float, Quennel::PixelFunctor::Blank> blank;
    blank.setWindow(1, 1, 3, 2);
    blank.processTextures(&t);
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(t.at(i, j), (i >= 1 && i <= 3 && j >= 1 && j <= 2) ? 0.0f : 3.0f) << i << "," << j;
}

TEST(Functor, LinearToSrgbRunsOnAllWorkersAlike)
{
    // A size of 37 by 23 does not divide evenly among most worker counts, so uneven row shares are
    // covered as well.
    expectSameAtAnyWorkerCount(37, 23, [](QnFloatTexture& out) {
        fillTexture(out, noise);
        Functor1<float, Quennel::PixelFunctor::LinearTosRGB> f;
        f.processTextures(&out);
    });
    QnFloatTexture t(2, 1);
    // Both inputs take the linear part of the curve, a factor of 12.92: 0.003 gives 0.03876, and
    // -1 gives -12.92 because negative values are not clamped.
    t.at(0, 0) = 0.003f;
    t.at(1, 0) = -1.0f;
    Functor1<float, Quennel::PixelFunctor::LinearTosRGB> f;
    f.processTextures(&t);
    EXPECT_NEAR(t.at(0, 0), 0.03876f, 1e-6f);
    EXPECT_FLOAT_EQ(t.at(1, 0), -12.92f);
}

TEST(Functor, InterruptionStopsBeforeTheNextRow)
{
    // One worker makes the number and order of polls predictable, which the hook's count relies
    // on.
    ScopedWorkers one(1);
    QnFloatTexture t(3, 6);
    fillTexture(t, [](int, int) { return 1.0f; });
    // Polls one and two come from the pass loop, three and four come before rows 0 and 1, and the
    // fifth stops the run before row 2. The rows already blanked stay blanked, and no exception is
    // raised.
    CountingHook hook(2 + 3); // the pass loop polls twice before the rows
    Functor1<float, Quennel::PixelFunctor::Blank> blank;
    blank.setInterruptHook(&hook.hook);
    EXPECT_NO_THROW(blank.processTextures(&t));
    for (int j = 0; j < 6; ++j)
        EXPECT_EQ(t.at(0, j), j < 2 ? 0.0f : 1.0f) << j;
}

// The image is both input and output, and its four columns are all processed although the mask has
// two. Columns 0 and 1 use mask values 2 and 3, the others the border value: 10 * 0.5 = 5.
TEST(Functor, MultiplyByMaskReadsTheMaskBorderOutside)
{
    QnFloatTexture mask(2, 2), image(4, 2);
    fillTexture(mask, [](int i, int) { return i + 2.0f; });
    mask.setBorderValue(0.5f);
    fillTexture(image, [](int, int) { return 10.0f; });
    Functor2<float, float, Quennel::PixelFunctor::MultiplyByMask> m;
    m.processTextures(&mask, &image);
    const float expected[4] = {20, 30, 5, 5};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(image.at(i, 1), expected[i]) << i;
}

// --- filler

std::vector<int> filledMask(const QnFloatTexture& t, float value)
{
    std::vector<int> m;
    for (int j = 0; j < t.y.size; ++j)
        for (int i = 0; i < t.x.size; ++i)
            m.push_back(t.at(i, j) == value);
    return m;
}

// The kept box is half-open, unlike a window. The cases cover a box inside the texture, one
// touching the top row, one reaching the bottom row, and one wholly outside, where the whole
// texture is filled.
TEST(Filler, ExcludeModeKeepsTheInnerBox)
{
    struct Case {
        int bx0, by0, bx1, by1;
    } cases[] = {{2, 3, 5, 7}, {2, 0, 5, 4}, {3, 6, 8, 10}, {20, 20, 30, 30}};
    for (const Case& c : cases) {
        // Four workers over ten rows make the box span several row shares.
        ScopedWorkers workers(4);
        QnFloatTexture t(10, 10);
        fillTexture(t, [](int, int) { return 1.0f; });
        QnImgFiller<float> filler;
        filler.exclude = true;
        filler.value = 0.0f;
        filler.keptX0 = c.bx0, filler.keptY0 = c.by0, filler.keptX1 = c.bx1, filler.keptY1 = c.by1;
        filler.processTextures(&t);
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < 10; ++i) {
                const bool kept = i >= c.bx0 && i < c.bx1 && j >= c.by0 && j < c.by1;
                EXPECT_EQ(t.at(i, j), kept ? 1.0f : 0.0f) << c.bx0 << " at " << i << "," << j;
            }
        int x0, y0, x1, y1;
        // The fill must leave the processor's window covering the full texture, rows 0 to 9
        // inclusive.
        filler.getWindow(x0, y0, x1, y1);
        EXPECT_EQ(y0, 0);
        EXPECT_EQ(y1, 9);
    }
}

TEST(Filler, SimpleModeWithParityAndWindow)
{
    QnFloatTexture t(4, 10);
    fillTexture(t, [](int, int) { return 1.0f; });
    QnImgFiller<float> filler;
    filler.value = 2.5f;
    // Parity counts from the window's first row and not from row 0. With the window starting at
    // row 3, parity 1 selects rows 4, 6 and 8.
    filler.setRowParity(1);
    filler.setWindow(0, 3, 3, 8);
    filler.processTextures(&t);
    for (int j = 0; j < 10; ++j)
        EXPECT_EQ(t.at(2, j), (j == 4 || j == 6 || j == 8) ? 2.5f : 1.0f) << j;

    QnFloatTexture all(4, 3);
    fillTexture(all, [](int, int) { return 1.0f; });
    QnImgFiller<float> clear;
    // The clear flag wins over the value: the pixels become 0 and not 9.
    clear.clear = true;
    clear.value = 9.0f;
    clear.processTextures(&all);
    EXPECT_EQ(filledMask(all, 0.0f), std::vector<int>(12, 1));
}

} // namespace

namespace {

// The functors work in place, so the second run sees the first one's output. Pixel 2, 1 goes from
// 4 to 8 to 64, and pixel 0, 0 from -1 to -2 to 4.
TEST(Functor, PixelFunctorsOfTheLibrary)
{
    QnFloatTexture t(3, 2);
    fillTexture(t, [](int i, int j) { return i + 3.0f * j - 1.0f; });
    Functor1<float, Quennel::PixelFunctor::Scale> scale;
    scale.functor.factor = 2.0f;
    scale.processTextures(&t);
    EXPECT_EQ(t.at(2, 1), 8.0f);
    Functor1<float, Quennel::PixelFunctor::SquareTexture> square;
    square.processTextures(&t);
    EXPECT_EQ(t.at(0, 0), 4.0f);
    EXPECT_EQ(t.at(2, 1), 64.0f);

    QnTexture<KvVec2> v(2, 2);
    v.at(1, 1) = KvVec2(1.5f, -2.0f);
    Functor1<KvVec2, Quennel::PixelFunctor::MultiplyByConstant> times;
    times.functor.factor = -2.0f;
    times.processTextures(&v);
    EXPECT_EQ(v.at(1, 1), KvVec2(-3.0f, 4.0f));
}

TEST(Functor, SubtractReadsBothInputsThroughTheirEdgeModes)
{
    QnFloatTexture a(4, 2), b(2, 2), out(4, 2);
    fillTexture(a, [](int i, int) { return 10.0f * i; });
    fillTexture(b, [](int i, int j) { return i + 2.0f * j; });
    // With these modes b repeats its last column beyond its edge. Row 0 of b therefore reads 0, 1,
    // 1, 1, and 20 - 1 gives 19.
    b.setEdgeModes(1, 1);
    Quennel::Processor::Functor3<float, float, float, Quennel::PixelFunctor::Subtract> sub;
    sub.processTextures(&a, &b, &out);
    const float expected[2][4] = {{0, 9, 19, 29}, {-2, 7, 17, 27}};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(out.at(i, j), expected[j][i]) << i << "," << j;
}

} // namespace
