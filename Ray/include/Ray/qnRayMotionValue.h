#pragma once

// Values keyed over shutter time, evaluated by linear interpolation between neighbouring
// keys. Keys are appended in ascending time (equal neighbours allowed); nothing sorts them.
// A key is the value followed by its time: the mesh attribute hash reads the value bytes.

#include <Ray/qnRayVector.h>

#include <algorithm>
#include <vector>

namespace Quennel {
namespace Ray {

template <typename V> class MotionValue {
public:
    struct Key {
        V value;
        float time;
    };

    void addKey(const V& value, float time) { m_keys.push_back(Key{value, time}); }
    void clear() { m_keys.clear(); }
    unsigned keyCount() const { return static_cast<unsigned>(m_keys.size()); }
    const Key& key(unsigned i) const { return m_keys[i]; }
    float timeAt(unsigned i) const { return m_keys[i].time; }
    float firstTime() const { return m_keys.empty() ? 0.0f : m_keys.front().time; }
    float lastTime() const { return m_keys.empty() ? 0.0f : m_keys.back().time; }

    V evaluate(float t) const
    {
        if (m_keys.empty())
            return V{};
        if (m_keys.size() == 1 || t <= m_keys.front().time)
            return m_keys.front().value;
        if (t >= m_keys.back().time)
            return m_keys.back().value;
        auto n = std::lower_bound(m_keys.begin(), m_keys.end(), t, [](const Key& k, float v) { return k.time < v; });
        if (n->time == t)
            return n->value;
        auto p = n - 1;
        float s = (t - p->time) / (n->time - p->time);
        return p->value * (1.0f - s) + n->value * s;
    }

private:
    std::vector<Key> m_keys;
};

using FloatMB = MotionValue<float>;
using Vec2fMB = MotionValue<Vec2f>;
using Vec3fMB = MotionValue<Vec3f>;
using Vec4fMB = MotionValue<Vec4f>;

static_assert(sizeof(FloatMB::Key) == 8 && sizeof(Vec2fMB::Key) == 12 && sizeof(Vec3fMB::Key) == 16 &&
                  sizeof(Vec4fMB::Key) == 20,
              "keys are packed value-then-time records");

} // namespace Ray
} // namespace Quennel
