// Geometry operators and the geometry they share across frames.
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Memory.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

namespace Norv {
namespace Image {

namespace {

// Least recently used first.
struct GeometryCache {
    // Guards the other members. find() and add() lock it themselves, while trim() expects the
    // caller to hold it.
    std::mutex mutex;
    int limit = 64;
    std::list<std::uint64_t> order;
    // Each entry carries its place in order, so a hit can move it without a search; both
    // containers must hold the same keys.
    std::map<std::uint64_t, std::pair<std::shared_ptr<const GeometryData>, std::list<std::uint64_t>::iterator>> items;

    std::shared_ptr<const GeometryData> find(std::uint64_t key)
    {
        std::lock_guard<std::mutex> g(mutex);
        auto it = items.find(key);
        if (it == items.end())
            return nullptr;
        // splice relinks the list node without invalidating the stored iterator.
        order.splice(order.end(), order, it->second.second);
        return it->second.first;
    }
    void add(std::uint64_t key, std::shared_ptr<const GeometryData> data)
    {
        std::lock_guard<std::mutex> g(mutex);
        // Two operators can build the same geometry at once, as the build runs outside the lock;
        // the first result stays.
        if (items.count(key))
            return;
        order.push_back(key);
        items[key] = {std::move(data), std::prev(order.end())};
        trim();
    }
    void trim()
    {
        // With a limit of 2, adding A and B, finding A and then adding C drops B. Operators still
        // holding the dropped data keep it alive.
        while (static_cast<int>(items.size()) > limit && !order.empty()) {
            items.erase(order.front());
            order.pop_front();
        }
    }
};

GeometryCache& geometryCache()
{
    static GeometryCache* cache = new GeometryCache; // outlives static destruction of callers
    return *cache;
}

} // namespace

void setGeometryCacheLimit(int entries)
{
    GeometryCache& c = geometryCache();
    std::lock_guard<std::mutex> g(c.mutex);
    c.limit = entries < 0 ? 0 : entries;
    c.trim();
}

GeoOp::GeoOp(Node* node) : Op(node) {}

const char* GeoOp::input_label(int input, char* buffer) const
{
    return input == 0 ? "img" : Op::input_label(input, buffer);
}

void GeoOp::geo_knobs(Knob_Callback f)
{
    Bool_knob(f, &render_, "render", "render");
    Bool_knob(f, &castShadows_, "cast_shadows", "cast shadows");
    Bool_knob(f, &receiveShadows_, "receive_shadows", "receive shadows");
    Axis_knob(f, &local_, "transform", "transform");
}

// Key for the shared geometry. An override must append whatever its create_geometry() reads, or a
// changed setting would get the geometry cached for the old one. The transform stays out here, so
// moved copies can share.
void GeoOp::get_geometry_hash(Hash& h) { h.append(Class()); }

void GeoOp::_validate(bool)
{
    // A value the knob took can still overflow the matrix's floats.
    if (!local_.finite()) {
        error("transform: the matrix is not finite (a translation, rotation or scale too large for 32-bit floats)");
        return;
    }
    Hash h;
    get_geometry_hash(h);
    if (data_ && dataHash_ == h.value())
        return;
    // Dropped before the build: a failed build leaves data_ empty, and the next _validate() tries
    // again rather than taking the matching hash for success.
    data_.reset();
    dataHash_ = h.value();
    if (auto found = geometryCache().find(dataHash_)) {
        data_ = found;
        return;
    }
    auto made = std::make_shared<GeometryData>();
    try {
        create_geometry(*made);
    } catch (const std::bad_alloc&) {
        error("out of memory: %s", Memory::outOfMemoryText().c_str());
        return;
    } catch (const std::exception& e) {
        error("%s", e.what());
        return;
    }
    // Must come before the data is shared: bounds and vertex numbering are filled in here, and
    // afterwards other operators see the data as const.
    made->finish();
    data_ = made;
    geometryCache().add(dataHash_, data_);
}

std::shared_ptr<const GeometryData> GeoOp::geometry()
{
    validate(true);
    return hasError() ? nullptr : data_;
}

Iop* GeoOp::material() const { return dynamic_cast<Iop*>(input(0)); }

void GeoOp::appendToScene(Scene& scene)
{
    std::shared_ptr<const GeometryData> data = geometry();
    if (!data)
        return;
    GeoInfo g;
    g.localMatrix = local_;
    g.matrix = scene.transform * local_;
    g.render_mode = render_ ? 1 : 0;
    g.cast_shadows = castShadows_;
    g.receive_shadows = receiveShadows_;
    // The node, not this object: every frame's operator gives the same identifier.
    Hash id;
    // Without a node the operator's own address is used, and the identifier then differs between
    // operators.
    std::uintptr_t who = node() ? reinterpret_cast<std::uintptr_t>(node()) : reinterpret_cast<std::uintptr_t>(this);
    id.append(static_cast<unsigned long long>(who));
    g.out_id = id.value();
    g.material = material();
    g.source = this;
    g.data = std::move(data);
    scene.object_list().push_back(std::move(g));
}

} // namespace Image
} // namespace Norv
