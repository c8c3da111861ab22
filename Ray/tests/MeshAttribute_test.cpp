#include <Ray/qnRayMesh.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

using namespace Quennel::Ray;

namespace {

Vec3f bitsX(uint32_t bits)
{
    Vec3f v(0.0f, 2.0f, 3.0f);
    std::memcpy(&v.x, &bits, 4);
    return v;
}

std::string streamOf(const ISerializable& s)
{
    std::ostringstream out;
    s.write(out);
    return out.str();
}

uint64_t hashOfBytes(std::initializer_list<uint8_t> bytes)
{
    uint64_t h = 0;
    for (uint8_t b : bytes)
        h = attribute_detail::hashByte(h, b);
    return h;
}

// Tracks the largest single allocation, to see that counts from outside are not trusted.
class PeakManager : public MemoryManager {
public:
    uint64_t peak = 0;
    void* allocate(uint64_t size) override
    {
        peak = std::max(peak, size);
        void* p = nullptr;
        return posix_memalign(&p, 32, size ? size : 1) == 0 ? p : nullptr;
    }
    void deallocate(void* p) override { std::free(p); }
};

struct ManagerScope {
    explicit ManagerScope(MemoryManager* m) { setMemoryManager(m); }
    ~ManagerScope() { setMemoryManager(nullptr); }
};

} // namespace

TEST(MeshAttribute, FlatStoreCountsWholeTriangles)
{
    MeshTriangleAttribute<Vec3f> a;
    EXPECT_TRUE(a.empty());
    for (int i = 0; i < 7; ++i)
        a.values().push_back(Vec3f(float(i), 0, 0));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a.valueCount(), 7u);
    EXPECT_EQ(a.triangleCount(), 2u);
}

TEST(MeshAttribute, HashStepSignExtendsBytes)
{
    EXPECT_EQ(MeshTriangleAttribute<Vec3f>().hash(), 0u);
    EXPECT_EQ(hashOfBytes({1, 2}), 18u);
    EXPECT_EQ(hashOfBytes({0xFF}), 0x0FFFFFFFFFFFFF0Full);
}

TEST(MeshAttribute, SeriesHashIgnoresKeyTimes)
{
    MeshTriangleAttribute<Vec3fMB> a, b;
    a.resize(1);
    b.resize(1);
    for (int k = 0; k < 3; ++k) {
        a.values()[k].addKey(Vec3f(1, 2, float(k)), 0.0f);
        a.values()[k].addKey(Vec3f(4, 5, 6), 1.0f);
        b.values()[k].addKey(Vec3f(1, 2, float(k)), 0.25f);
        b.values()[k].addKey(Vec3f(4, 5, 6), 0.5f);
    }
    EXPECT_NE(a.hash(), 0u);
    EXPECT_EQ(a.hash(), b.hash());
    b.values()[2].addKey(Vec3f(7, 8, 9), 0.75f);
    EXPECT_NE(a.hash(), b.hash());
}

TEST(MeshAttribute, DeduplicateNineEqualValues)
{
    MeshTriangleAttribute<Vec3f> a;
    for (int i = 0; i < 9; ++i)
        a.values().push_back(Vec3f(1, 2, 3));
    a.deduplicate();
    ASSERT_EQ(a.valueCount(), 1u);
    ASSERT_EQ(a.triangleCount(), 3u);
    for (uint32_t t = 0; t < 3; ++t)
        for (uint32_t k : a.indices()[t].index)
            EXPECT_EQ(k, 0u);
}

TEST(MeshAttribute, DeduplicateKeepsFlatUnlessItSaves)
{
    const Vec4f A(1, 0, 0, 1), B(0, 1, 0, 1), C(0, 0, 1, 1), D(1, 1, 1, 1);
    MeshTriangleAttribute<Vec3f> three;
    MeshTriangleAttribute<Vec4f> four;
    for (const Vec4f& v : {A, B, C, A, C, D}) {
        three.values().push_back(Vec3f(v.x, v.y, v.z));
        four.values().push_back(v);
    }
    three.deduplicate();
    EXPECT_TRUE(three.indices().empty()); // 72 bytes against 72
    EXPECT_EQ(three.valueCount(), 6u);

    four.deduplicate();
    ASSERT_EQ(four.valueCount(), 4u);
    ASSERT_EQ(four.indices().size(), 2u);
    EXPECT_EQ(four.values()[0], A);
    EXPECT_EQ(four.values()[1], B);
    EXPECT_EQ(four.values()[2], C);
    EXPECT_EQ(four.values()[3], D);
    const uint32_t expected[2][3] = {{0, 1, 2}, {0, 2, 3}};
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(four.indices()[t].index[k], expected[t][k]);

    MeshTriangleAttribute<Vec3f> none;
    none.deduplicate();
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.indices().empty());
}

// Three distinct values, a and b with colliding hashes, in three triangles: three values
// stay and the triangles name them in order.
template <typename T> void expectThreeValuesKept(const T& a, const T& b, const T& c)
{
    MeshTriangleAttribute<T> s;
    for (const T& v : {a, b, c, a, b, c, a, b, c})
        s.values().push_back(v);
    s.deduplicate();
    ASSERT_EQ(s.valueCount(), 3u);
    ASSERT_EQ(s.triangleCount(), 3u);
    const T *p0, *p1, *p2;
    s.triangleValues(2, p0, p1, p2);
    EXPECT_EQ(std::memcmp(p0, &a, sizeof(T)), 0);
    EXPECT_EQ(std::memcmp(p1, &b, sizeof(T)), 0);
    EXPECT_EQ(*p2, c);
}

TEST(MeshAttribute, DeduplicateComparesValuesNotJustHashes)
{
    // The two x bit patterns contribute 0x01 and 0x100 to the 64-bit hash alike.
    const Vec3f a = bitsX(0x00000001u), b = bitsX(0x00001000u);
    ASSERT_NE(a, b);
    MeshTriangleAttribute<Vec3f> one, two;
    one.values().push_back(a);
    two.values().push_back(b);
    ASSERT_EQ(one.hash(), two.hash());

    expectThreeValuesKept(Vec4f(a.x, a.y, a.z, 0), Vec4f(b.x, b.y, b.z, 0), Vec4f(9, 9, 9, 9));
    expectThreeValuesKept(a, b, Vec3f(9, 9, 9));
}

TEST(MeshAttribute, DeduplicateKeepsSeriesThatDifferOnlyInTimesApart)
{
    // Series equal but for their key times hash alike; merging them would lose the times.
    Vec3fMB early, late, other;
    early.addKey(Vec3f(1, 2, 3), 0.0f);
    late.addKey(Vec3f(1, 2, 3), 0.5f);
    other.addKey(Vec3f(4, 5, 6), 0.0f);
    MeshTriangleAttribute<Vec3fMB> series;
    for (const Vec3fMB* v : {&early, &late, &other, &early, &late, &other, &early, &late, &other})
        series.values().push_back(*v);
    series.deduplicate();
    ASSERT_EQ(series.valueCount(), 3u);
    const Vec3fMB *s0, *s1, *s2;
    series.triangleValues(2, s0, s1, s2);
    EXPECT_EQ(s0->timeAt(0), 0.0f);
    EXPECT_EQ(s1->timeAt(0), 0.5f);
    EXPECT_EQ(s2->key(0).value, Vec3f(4, 5, 6));
}

TEST(MeshAttribute, DeduplicateLeavesIncompleteStoresAlone)
{
    MeshTriangleAttribute<Vec4f> a;
    for (int i = 0; i < 4; ++i)
        a.values().push_back(Vec4f(1, 1, 1, 1));
    a.deduplicate();
    EXPECT_EQ(a.valueCount(), 4u);
    EXPECT_TRUE(a.indices().empty());
}

TEST(MeshAttribute, ResizeAndTriangleValues)
{
    MeshTriangleAttribute<Vec3f> a;
    for (int i = 0; i < 9; ++i)
        a.values().push_back(Vec3f(float(i), 0, 0));
    a.resize(2);
    ASSERT_EQ(a.valueCount(), 6u);
    EXPECT_EQ(a.values()[5].x, 5.0f);

    MeshTriangleAttribute<Vec4f> b;
    b.resize(2);
    ASSERT_EQ(b.valueCount(), 6u);
    for (const Vec4f& v : b.values())
        EXPECT_EQ(v, Vec4f(0, 0, 0, 0));

    // Indexed form through deduplicate: A, B, C, A, C, D -> (0, 1, 2), (0, 2, 3).
    MeshTriangleAttribute<Vec4f> c;
    for (float x : {0.f, 1.f, 2.f, 0.f, 2.f, 3.f})
        c.values().push_back(Vec4f(x, 0, 0, 0));
    c.deduplicate();
    ASSERT_FALSE(c.indices().empty());
    const Vec4f *p0, *p1, *p2;
    c.triangleValues(1, p0, p1, p2);
    EXPECT_EQ(p0->x, 0.0f);
    EXPECT_EQ(p1->x, 2.0f);
    EXPECT_EQ(p2->x, 3.0f);

    MeshTriangleAttribute<Vec3fMB> series;
    series.resize(1);
    series.values()[1].addKey(Vec3f(0, 0, 0), 0.0f);
    series.values()[1].addKey(Vec3f(2, 0, 0), 1.0f);
    Vec3f a0, a1, a2;
    series.triangleValuesAt(0, 0.5f, a0, a1, a2);
    EXPECT_EQ(a0, Vec3f(0, 0, 0));
    EXPECT_EQ(a1, Vec3f(1, 0, 0));
}

TEST(MeshAttribute, StreamSizes)
{
    MeshTriangleAttribute<Vec3f> a;
    EXPECT_EQ(streamOf(a), std::string(16, '\0'));
    a.addTriangle(Vec3f(1, 2, 3), Vec3f(4, 5, 6), Vec3f(7, 8, 9));
    EXPECT_EQ(streamOf(a).size(), 52u);

    std::istringstream in(std::string(16, '\0'));
    a.read(in);
    EXPECT_TRUE(a.empty());
    EXPECT_TRUE(a.indices().empty());
}

TEST(MeshAttribute, StreamRoundTripsIndexedAndSeriesStores)
{
    MeshTriangleAttribute<Vec4f> four;
    for (float x : {0.f, 1.f, 2.f, 0.f, 2.f, 3.f})
        four.values().push_back(Vec4f(x, 1, 2, 3));
    four.deduplicate();
    MeshTriangleAttribute<Vec4f> back;
    std::istringstream in(streamOf(four));
    ASSERT_TRUE(back.readFrom(in));
    EXPECT_EQ(streamOf(back), streamOf(four));
    EXPECT_EQ(back.indices().size(), 2u);

    MeshTriangleAttribute<Vec4fMB> series;
    series.resize(1);
    series.values()[0].addKey(Vec4f(1, 2, 3, 4), 0.0f);
    series.values()[0].addKey(Vec4f(5, 6, 7, 8), 0.5f);
    series.values()[2].addKey(Vec4f(9, 9, 9, 9), 1.0f);
    const std::string bytes = streamOf(series);
    // Count, three series (key count, then 20 bytes per key), triple count.
    EXPECT_EQ(bytes.size(), 8u + (8 + 40) + 8 + (8 + 20) + 8u);
    MeshTriangleAttribute<Vec4fMB> seriesBack;
    std::istringstream sin(bytes);
    ASSERT_TRUE(seriesBack.readFrom(sin));
    ASSERT_EQ(seriesBack.valueCount(), 3u);
    EXPECT_EQ(seriesBack.values()[0].keyCount(), 2u);
    EXPECT_EQ(seriesBack.values()[0].timeAt(1), 0.5f);
    EXPECT_EQ(seriesBack.values()[1].keyCount(), 0u);
    EXPECT_EQ(streamOf(seriesBack), bytes);
}

TEST(MeshAttribute, AbsurdOrInconsistentStreamsReadBackEmpty)
{
    PeakManager manager;
    ManagerScope scope(&manager);
    struct Case {
        const char* what;
        uint64_t values;
        uint64_t triples;
        uint32_t index;
    };
    const Case cases[] = {
        {"2^62 values", 1ull << 62, 0, 0},
        {"2^32 values", 1ull << 32, 0, 0},
        {"2^62 triples", 3, 1ull << 62, 0},
        {"index out of range", 3, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(reinterpret_cast<const char*>(&c.values), 8);
        const Vec3f v[3] = {Vec3f(1, 2, 3), Vec3f(4, 5, 6), Vec3f(7, 8, 9)};
        bytes.append(reinterpret_cast<const char*>(v), sizeof v);
        bytes.append(reinterpret_cast<const char*>(&c.triples), 8);
        const uint32_t triple[3] = {0, 1, c.index};
        bytes.append(reinterpret_cast<const char*>(triple), 12);

        MeshTriangleAttribute<Vec3f> a;
        a.addTriangle(v[0], v[1], v[2]);
        manager.peak = 0;
        std::istringstream in(bytes);
        EXPECT_FALSE(a.readFrom(in));
        EXPECT_TRUE(a.empty());
        EXPECT_TRUE(a.indices().empty());
        EXPECT_LT(manager.peak, 1u << 20);

        MeshTriangleAttribute<Vec3fMB> s;
        std::istringstream sin(bytes);
        EXPECT_FALSE(s.readFrom(sin));
        EXPECT_TRUE(s.empty());
    }
}
