#include "PluginBase/qirPlanarIop.h"

#include <cstdint>
#include <string>

#include <Norv/Image/Knob.h>

#include "Base/qnException.h"
#include "PluginBase/qirDiskCache.h"
#include "PluginBase/qirRenderError.h"

namespace Quennel {
namespace AmbrelPlugins {

QirPlanarIop::~QirPlanarIop() = default;

void QirPlanarIop::planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels,
                                     int count, Norv::Image::RequestList& requests)
{
    requests.emplace_back(iop(0), box, channels, count);
}

} // namespace AmbrelPlugins

namespace Research {

ResearchQirPlanarIop::~ResearchQirPlanarIop() = default;

// Wraps like 32-bit arithmetic instead of overflowing.
int ResearchQirPlanarIop::spanLength(int, int b, int, int d) const
{
    return static_cast<int>(static_cast<std::uint32_t>(d) - static_cast<std::uint32_t>(b));
}

Norv::Image::Hash ResearchQirPlanarIop::diskCacheHash() { return hash(); }

bool ResearchQirPlanarIop::doRenderPlane(Norv::Image::ImagePlane&) { return true; }

bool ResearchQirPlanarIop::refuseKnobsOutOfRange(std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        const Norv::Image::Knob* k = knob(name);
        if (!k || !k->hasRange() || !k->flag(Norv::Image::Knob::FORCE_RANGE))
            continue;
        // The value as the operator's float or int field holds it.
        const double v = k->get_value();
        const float held = static_cast<float>(v), lo = static_cast<float>(k->min()), hi = static_cast<float>(k->max());
        if (held >= lo && held <= hi)
            continue;
        error("%s %.15g is out of range: it must be from %g to %g", name, v, k->min(), k->max());
        return true;
    }
    return false;
}

void ResearchQirPlanarIop::renderPlane(Norv::Image::ImagePlane& plane)
{
    try {
        if (aborted())
            throw Base::InterruptedException();
        const Norv::Image::Hash key = diskCacheHash();
        const Norv::Image::ChannelSet wanted = plane.channels();
        if (AmbrelPlugins::isPlaneInDiskCache(wanted, key)) {
            // Trust the cache only when every channel came back: a foreign,
            // short or damaged entry is rendered again (and rewritten).
            if (AmbrelPlugins::readPlaneFromDiskCache(plane, key) == wanted)
                return;
        }
        if (aborted())
            throw Base::InterruptedException();
        if (doRenderPlane(plane))
            AmbrelPlugins::writePlaneToDiskCache(plane, key);
    } catch (const Base::InterruptedException&) {
        // The host gave up on this plane; it keeps what it holds.
    } catch (...) {
        error("%s", AmbrelPlugins::currentRenderErrorMessage().c_str());
    }
}

} // namespace Research
} // namespace Quennel
