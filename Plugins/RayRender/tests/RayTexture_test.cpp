// The render's texture copies: the same filtered values as the host's Iop::sample, bit for
// bit, over every filter, footprint and position (edges, far outside, NaN, infinities), and
// the per-thread cache's lookups.
#include <RayRender/RayTexture.h>

#include <Norv/Image/Filter.h>
#include <Norv/Image/Row.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace Norv::Image;
using Ambrel::Ray::RayTexture;
using Ambrel::Ray::RayTextureCache;
using Ambrel::Ray::RayTextureSet;

namespace {

// A box at (x, y) of w x h with red, green, blue and alpha (or without alpha) of values that
// differ from pixel to pixel and channel to channel; or, given `fills`, every pixel of channel
// c at fills[c - 1] but for the optional odd pixel at (oddX, oddY).
class PatternImage : public Iop {
public:
    PatternImage(int x, int y, int w, int h, bool alpha) : Iop(nullptr), m_box(x, y, x + w, y + h), m_alpha(alpha)
    {
        validate(true);
    }
    PatternImage(int x, int y, int w, int h, std::vector<float> fills, int oddX = -1000000, int oddY = 0,
                 float odd = 0.0f)
        : Iop(nullptr), m_box(x, y, x + w, y + h), m_alpha(true), m_fills(std::move(fills)), m_oddX(oddX), m_oddY(oddY),
          m_odd(odd)
    {
        validate(true);
    }
    const char* Class() const override { return "PatternImage"; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_.set(m_box);
        info_.channels(m_alpha ? Mask_RGBA : Mask_RGB);
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* d = row.writable(c);
            for (int X = x; X < r; ++X)
                d[X] = m_fills.empty() ? value(c, X, y)
                                       : (X == m_oddX && y == m_oddY ? m_odd : m_fills[static_cast<size_t>(c) - 1]);
        }
        ++rowsRead;
    }
    static float value(int c, int x, int y)
    {
        const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                           (static_cast<unsigned>(c) * 83492791u);
        return static_cast<float>(h % 10007u) / 997.0f - 3.0f;
    }
    int rowsRead = 0;

private:
    Box m_box;
    bool m_alpha;
    std::vector<float> m_fills;
    int m_oddX, m_oddY;
    float m_odd;
};

uint32_t bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

} // namespace

// Every filter, footprint, position (edges, far outside, NaN, infinities) and channel list the
// renderer passes, both lookups against the host's, bit for bit; the number of comparisons.
int compareWithTheHost(PatternImage& image)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float footprints[] = {0.0f, 0.3f, 1.0f, 1.7f, 6.25f, 100.0f, inf, nan, -2.0f};
    Filter impulse(Filter::Impulse), linear(Filter::Linear), cubic(Filter::Cubic);
    Filter* filters[] = {nullptr, &impulse, &linear, &cubic};
    const std::vector<std::vector<Channel>> lists = {{Chan_Red, Chan_Green, Chan_Blue},
                                                     {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha},
                                                     {Chan_Red, Chan_Blue, static_cast<Channel>(7)},
                                                     {Chan_Green}};
    const std::unique_ptr<RayTexture> texture = RayTexture::read(image);
    EXPECT_NE(texture, nullptr);
    if (!texture)
        return 0;
    const Box& b = image.info();
    const float x0 = static_cast<float>(b.x()), y0 = static_cast<float>(b.y());
    const float W = static_cast<float>(b.w()), H = static_cast<float>(b.h());
    const float xs[] = {x0, x0 + 0.5f, x0 + 0.37f * W, x0 + W, x0 + W - 0.01f, x0 - 3.0f, x0 + 1e30f, -inf, nan};
    const float ys[] = {y0, y0 + 0.5f, y0 + 0.81f * H, y0 + H, y0 - 0.25f, 1e30f, inf, nan};
    int compared = 0;
    for (Filter* filter : filters)
        for (const auto& list : lists)
            for (float cx : xs)
                for (float cy : ys)
                    for (float fw : footprints)
                        for (float fh : {0.0f, 1.0f, 2.5f, 40.0f}) {
                            Pixel want, got, ordered;
                            for (Channel c : list)
                                want.channels += c;
                            for (Channel c : list)
                                want.chan[c] = got.chan[c] = ordered.chan[c] = 42.0f;
                            image.sample(cx, cy, fw, fh, filter, want);
                            const int n = static_cast<int>(list.size());
                            texture->sample(cx, cy, fw, fh, filter, list.data(), n, got);
                            texture->sampleInHostOrder(cx, cy, fw, fh, filter, list.data(), n, ordered);
                            for (Channel c : list) {
                                SCOPED_TRACE(testing::Message()
                                             << "channel " << c << " at " << cx << ", " << cy << " footprint " << fw
                                             << " x " << fh << ", filter " << (filter ? filter->type() : -1));
                                EXPECT_EQ(bits(got.chan[c]), bits(want.chan[c]));
                                EXPECT_EQ(bits(ordered.chan[c]), bits(want.chan[c]));
                                if (bits(got.chan[c]) != bits(want.chan[c]) ||
                                    bits(ordered.chan[c]) != bits(want.chan[c]))
                                    return -1;
                            }
                            ++compared;
                        }
    return compared;
}

TEST(RayTexture, SameValuesAsTheHostsSample)
{
    struct Size {
        int x, y, w, h;
        bool alpha;
    };
    const Size sizes[] = {{0, 0, 1, 1, true}, {-3, 2, 5, 3, false}, {0, 0, 64, 64, true}, {10, -7, 33, 9, true}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << " at " << s.x << ", " << s.y);
        PatternImage image(s.x, s.y, s.w, s.h, s.alpha);
        EXPECT_GT(compareWithTheHost(image), 0);
    }
}

// Planes of one value (the colour inputs' constants), of one value but for a pixel, and with a
// value that is not finite; values tiny, huge, negative and zeros of either sign.
TEST(RayTexture, SameValuesAsTheHostsSampleOnUniformPlanes)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> fills;
        int oddX;
        float odd;
    };
    const Case cases[] = {
        {"thirds", {1.0f / 3.0f, 0.6f, 0.9f, 1.0f}, -1000000, 0.0f},
        {"tiny and huge", {1e-42f, 3e38f, -7.25f, 0.0f}, -1000000, 0.0f},
        {"signed zeros", {-0.0f, 0.0f, 0.18f, -1.0f}, -1000000, 0.0f},
        {"one odd pixel", {0.5f, 0.25f, 0.125f, 1.0f}, 3, 2.0f},
        {"a NaN pixel", {0.5f, 0.25f, 0.125f, 1.0f}, 3, nan},
        {"an infinite pixel", {0.5f, 0.25f, 0.125f, 1.0f}, 0, inf},
        {"a zero among negatives", {-0.3f, -0.3f, -0.3f, -0.3f}, 5, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PatternImage image(0, 0, 12, 9, c.fills, c.oddX, 1, c.odd);
        EXPECT_GT(compareWithTheHost(image), 0);
        PatternImage narrow(2, -1, 7, 3, c.fills, c.oddX, 1, c.odd);
        EXPECT_GT(compareWithTheHost(narrow), 0);
    }
}

TEST(RayTexture, AnEmptyTextureReadsZero)
{
    PatternImage image(0, 0, 0, 4, true);
    const std::unique_ptr<RayTexture> texture = RayTexture::read(image);
    Pixel p;
    p.chan[Chan_Red] = p.chan[Chan_Alpha] = 5.0f;
    const Channel list[] = {Chan_Red, Chan_Alpha};
    Filter cubic;
    texture->sample(0.5f, 0.5f, 1.0f, 1.0f, &cubic, list, 2, p);
    EXPECT_EQ(p.chan[Chan_Red], 0.0f);
    EXPECT_EQ(p.chan[Chan_Alpha], 0.0f);
}

// The set reads each op once, however many threads' caches ask; a clear makes every cache
// ask again, and the op is read anew.
TEST(RayTexture, SetReadsOnceAndCachesFollowItsClear)
{
    PatternImage a(0, 0, 4, 3, false), b(0, 0, 2, 2, true);
    RayTextureSet set;
    RayTextureCache first, second;
    const RayTexture* ta = first.find(set, &a);
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(second.find(set, &a), ta);
    EXPECT_EQ(first.find(set, &a), ta);
    EXPECT_EQ(a.rowsRead, 3);
    const RayTexture* tb = first.find(set, &b);
    EXPECT_NE(tb, ta);
    EXPECT_EQ(first.find(set, &a), ta);
    EXPECT_EQ(first.find(set, nullptr), nullptr);
    // More ops than a cache holds: the oldest leave it, the set still answers.
    std::vector<std::unique_ptr<PatternImage>> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back(std::make_unique<PatternImage>(0, 0, 1, 1, false));
        EXPECT_NE(first.find(set, many.back().get()), nullptr);
    }
    EXPECT_EQ(first.find(set, &a), ta);
    EXPECT_EQ(a.rowsRead, 3);

    set.clear();
    const RayTexture* again = first.find(set, &a);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(a.rowsRead, 6);
    EXPECT_EQ(second.find(set, &a), again);
    EXPECT_EQ(a.rowsRead, 6);
}

// An abort during a read stops it between rows and keeps nothing, for the set and the
// thread's cache alike: once the abort is over the texture is read whole.
TEST(RayTexture, AnAbortStopsTheReadBetweenRowsAndKeepsNothing)
{
    PatternImage a(0, 0, 4, 100, true);
    a.abortAfter(5);
    EXPECT_EQ(RayTexture::read(a), nullptr);
    EXPECT_LT(a.rowsRead, 10);
    RayTextureSet set;
    RayTextureCache cache;
    EXPECT_EQ(cache.find(set, &a), nullptr);
    a.clearInterrupts();
    a.rowsRead = 0;
    const RayTexture* whole = cache.find(set, &a);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(a.rowsRead, 100);
    Pixel p;
    const Channel red = Chan_Red;
    whole->sample(2.5f, 99.5f, 1.0f, 1.0f, nullptr, &red, 1, p);
    EXPECT_EQ(p.chan[Chan_Red], PatternImage::value(Chan_Red, 2, 99));
}
