#pragma once

// One per-corner attribute of a triangle mesh. Flat form: three values per triangle and
// no index array. Indexed form (made by deduplicate, or restored by read): each distinct
// value once and three indices per triangle. Readers go through triangleCount and
// triangleValues, which hide the difference.

#include <Ray/qnRayMemory.h>
#include <Ray/qnRayMotionValue.h>
#include <Ray/qnRayShape.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace Quennel {
namespace Ray {

struct IndexTriple {
    uint32_t index[3];
};
static_assert(sizeof(IndexTriple) == 12, "three 32-bit indices");

namespace attribute_detail {

// One byte of the 64-bit ELF-style hash; bytes count as signed.
inline uint64_t hashByte(uint64_t h, uint8_t byte)
{
    h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(byte)));
    const uint64_t g = h & 0xF000000000000000ull;
    if (g != 0)
        h ^= g >> 56;
    return h & ~g;
}

inline uint64_t hashAppend(uint64_t h, const void* data, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i)
        h = hashByte(h, p[i]);
    return h;
}

inline uint64_t hashAppend(uint64_t h, const Vec3f& v) { return hashAppend(h, &v, sizeof v); }
inline uint64_t hashAppend(uint64_t h, const Vec4f& v) { return hashAppend(h, &v, sizeof v); }

// Key values only: two series that differ only in their times hash alike.
template <typename V> uint64_t hashAppend(uint64_t h, const MotionValue<V>& series)
{
    for (unsigned k = 0; k < series.keyCount(); ++k)
        h = hashAppend(h, &series.key(k).value, sizeof(V));
    return h;
}

// Exact equality, times included, bit for bit.
inline bool sameValue(const Vec3f& a, const Vec3f& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool sameValue(const Vec4f& a, const Vec4f& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
template <typename V> bool sameValue(const MotionValue<V>& a, const MotionValue<V>& b)
{
    if (a.keyCount() != b.keyCount())
        return false;
    for (unsigned k = 0; k < a.keyCount(); ++k)
        if (std::memcmp(&a.key(k).value, &b.key(k).value, sizeof(V)) != 0 || a.timeAt(k) != b.timeAt(k))
            return false;
    return true;
}

// Reads exactly size bytes; false when the stream ends or fails first.
inline bool readBytes(std::istream& in, void* data, size_t size)
{
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

inline bool readCount(std::istream& in, uint64_t& count) { return readBytes(in, &count, sizeof count); }

// Counts come from outside: arrays grow with what was actually read, a bounded chunk at
// a time, so an absurd count costs at most one chunk before the stream runs dry.
constexpr uint64_t kReadChunk = 4096;

template <typename T, typename Alloc> bool readArray(std::istream& in, uint64_t count, std::vector<T, Alloc>& out)
{
    out.clear();
    while (out.size() < count) {
        const size_t done = out.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, count - done));
        out.resize(done + n);
        if (!readBytes(in, out.data() + done, n * sizeof(T)))
            return false;
    }
    return true;
}

inline void writeElement(std::ostream& out, const Vec3f& v) { out.write(reinterpret_cast<const char*>(&v), 12); }
inline void writeElement(std::ostream& out, const Vec4f& v) { out.write(reinterpret_cast<const char*>(&v), 16); }
// A 64-bit key count, then value and time of each key.
template <typename V> void writeElement(std::ostream& out, const MotionValue<V>& series)
{
    const uint64_t keys = series.keyCount();
    out.write(reinterpret_cast<const char*>(&keys), sizeof keys);
    for (unsigned k = 0; k < series.keyCount(); ++k) {
        out.write(reinterpret_cast<const char*>(&series.key(k).value), sizeof(V));
        const float t = series.timeAt(k);
        out.write(reinterpret_cast<const char*>(&t), sizeof t);
    }
}

// Plain vectors are read as one block by readArray; only series come through here.
template <typename V> bool readElement(std::istream& in, MotionValue<V>& series)
{
    series.clear();
    uint64_t keys = 0;
    if (!readCount(in, keys))
        return false;
    for (uint64_t k = 0; k < keys; ++k) {
        V value;
        float t;
        if (!readBytes(in, &value, sizeof(V)) || !readBytes(in, &t, sizeof t))
            return false;
        series.addKey(value, t);
    }
    return true;
}

template <typename T> struct IsSeries : std::false_type {};
template <typename V> struct IsSeries<MotionValue<V>> : std::true_type {};

} // namespace attribute_detail

template <typename T> class MeshTriangleAttribute : public ISerializable {
public:
    using ValueArray = LibraryArray<T>;
    using IndexArray = LibraryArray<IndexTriple>;

    MeshTriangleAttribute() = default;
    ~MeshTriangleAttribute() override
    {
        m_indices = IndexArray();
        m_values = ValueArray();
    }

    bool empty() const { return m_values.empty(); }
    uint32_t valueCount() const { return static_cast<uint32_t>(m_values.size()); }
    uint32_t triangleCount() const
    {
        return m_indices.empty() ? valueCount() / 3 : static_cast<uint32_t>(m_indices.size());
    }

    void reserve(uint32_t n)
    {
        if (m_values.capacity() < 3ull * n)
            m_values.reserve(3ull * n);
    }
    void resize(uint32_t n) { m_values.resize(3ull * n); }
    void addTriangle(const T& a, const T& b, const T& c)
    {
        m_values.push_back(a);
        m_values.push_back(b);
        m_values.push_back(c);
    }

    void triangleValues(uint32_t i, const T*& a, const T*& b, const T*& c) const
    {
        if (m_indices.empty()) {
            const T* p = m_values.data() + 3ull * i;
            a = p;
            b = p + 1;
            c = p + 2;
        } else {
            const IndexTriple& t = m_indices[i];
            a = &m_values[t.index[0]];
            b = &m_values[t.index[1]];
            c = &m_values[t.index[2]];
        }
    }

    // Series stores: the three corners evaluated at time t.
    template <typename V> void triangleValuesAt(uint32_t i, float t, V& a, V& b, V& c) const
    {
        const T *pa, *pb, *pc;
        triangleValues(i, pa, pb, pc);
        a = pa->evaluate(t);
        b = pb->evaluate(t);
        c = pc->evaluate(t);
    }

    ValueArray& values() { return m_values; }
    const ValueArray& values() const { return m_values; }
    const IndexArray& indices() const { return m_indices; }

    void clear()
    {
        m_indices.clear();
        m_values.clear();
    }

    uint64_t hash() const
    {
        uint64_t h = 0;
        for (const T& v : m_values)
            h = attribute_detail::hashAppend(h, v);
        return h;
    }

    void deduplicate();

    void write(std::ostream& out) const override
    {
        const uint64_t count = m_values.size();
        out.write(reinterpret_cast<const char*>(&count), sizeof count);
        writeValues(out);
        const uint64_t triples = m_indices.size();
        out.write(reinterpret_cast<const char*>(&triples), sizeof triples);
        if (triples)
            out.write(reinterpret_cast<const char*>(m_indices.data()),
                      static_cast<std::streamsize>(triples * sizeof(IndexTriple)));
    }

    void read(std::istream& in) override { readFrom(in); }

    // A short, failing or inconsistent stream leaves the attribute empty and flat and
    // answers false.
    bool readFrom(std::istream& in)
    {
        if (readStream(in))
            return true;
        m_indices = IndexArray();
        m_values = ValueArray();
        return false;
    }

private:
    void writeValues(std::ostream& out) const
    {
        if constexpr (attribute_detail::IsSeries<T>::value) {
            for (const T& v : m_values)
                attribute_detail::writeElement(out, v);
        } else if (!m_values.empty()) {
            out.write(reinterpret_cast<const char*>(m_values.data()),
                      static_cast<std::streamsize>(m_values.size() * sizeof(T)));
        }
    }

    bool readValues(std::istream& in, uint64_t count)
    {
        if constexpr (attribute_detail::IsSeries<T>::value) {
            m_values.clear();
            for (uint64_t i = 0; i < count; ++i) {
                T series;
                if (!attribute_detail::readElement(in, series))
                    return false;
                m_values.push_back(std::move(series));
            }
            return true;
        } else {
            return attribute_detail::readArray(in, count, m_values);
        }
    }

    bool readStream(std::istream& in)
    {
        uint64_t count = 0, triples = 0;
        if (!attribute_detail::readCount(in, count) || count > 0xFFFFFFFFull || !readValues(in, count))
            return false;
        if (!attribute_detail::readCount(in, triples) || triples > 0xFFFFFFFFull ||
            !attribute_detail::readArray(in, triples, m_indices))
            return false;
        // Indices are used unchecked later: every one must name a stored value.
        for (const IndexTriple& t : m_indices)
            for (uint32_t k : t.index)
                if (k >= count)
                    return false;
        return true;
    }

    ValueArray m_values;
    IndexArray m_indices;
};

template <typename T> void MeshTriangleAttribute<T>::deduplicate()
{
    // Only a complete flat store can be indexed.
    if (!m_indices.empty() || m_values.size() % 3 != 0)
        return;
    const size_t count = m_values.size();
    // The hash only picks the bucket; values are compared, so colliding values stay apart.
    std::map<uint64_t, std::vector<uint32_t>> buckets;
    std::vector<uint32_t> firstOf; // value position of each unique index
    std::vector<bool> kept(count, false);
    uint32_t unique = 0;
    m_indices.reserve(count / 3);
    for (size_t t = 0; 3 * t < count; ++t) {
        IndexTriple triple;
        for (int j = 0; j < 3; ++j) {
            const size_t v = 3 * t + j;
            const uint64_t h = attribute_detail::hashAppend(0, m_values[v]);
            std::vector<uint32_t>& bucket = buckets[h];
            uint32_t index = unique;
            for (uint32_t candidate : bucket)
                if (attribute_detail::sameValue(m_values[firstOf[candidate]], m_values[v])) {
                    index = candidate;
                    break;
                }
            if (index == unique) {
                bucket.push_back(unique);
                firstOf.push_back(static_cast<uint32_t>(v));
                kept[v] = true;
                ++unique;
            }
            triple.index[j] = index;
        }
        m_indices.push_back(triple);
    }
    const uint64_t S = sizeof(T);
    if (unique * S + m_indices.size() * sizeof(IndexTriple) < count * S) {
        size_t next = 0;
        for (size_t v = 0; v < count; ++v)
            if (kept[v]) {
                if (next != v)
                    m_values[next] = std::move(m_values[v]);
                ++next;
            }
        m_values.resize(unique);
    } else {
        m_indices.clear();
    }
}

} // namespace Ray
} // namespace Quennel
