#include <Norv/Image/Filter.h>

#include <cmath>

namespace Norv {
namespace Image {

const char* const* Filter::names()
{
    static const char* const items[] = {"Impulse", "Cubic", "Linear", nullptr};
    return items;
}

void Filter::setType(int type) { type_ = (type >= 0 && type < typeCount) ? type : Cubic; }

float Filter::support() const
{
    switch (type_) {
    case Impulse:
        return 0.5f;
    case Linear:
        return 1.0f;
    default:
        return 2.0f;
    }
}

float Filter::weight(float d) const
{
    const float a = std::fabs(d);
    switch (type_) {
    case Impulse:
        return a < 0.5f ? 1.0f : 0.0f;
    case Linear:
        return a < 1.0f ? 1.0f - a : 0.0f;
    default: {
        // Catmull-Rom: interpolating, so a sample at a pixel centre is that pixel.
        if (a < 1.0f)
            return 1.5f * a * a * a - 2.5f * a * a + 1.0f;
        if (a < 2.0f)
            return -0.5f * a * a * a + 2.5f * a * a - 4.0f * a + 2.0f;
        return 0.0f;
    }
    }
}

} // namespace Image
} // namespace Norv
