// The operator's render set-up: the request's channel plan, the scene build (time
// offsets, camera, lights, one instance per object) and the mesh and channel-map caches.
#include <RayRender/RayInstance.h>
#include <RayRender/RayRender.h>

#include <Norv/Image/HostServices.h>
#include <Norv/Image/Hash.h>
#include <Ray/qnRayMBvh.h>
#include <Ray/qnRayMesh.h>

#include <atomic>

namespace Ambrel {
namespace Ray {

using namespace Norv::Image;

namespace {

ChannelSet knobChannels(const int (*groups)[3], int first, int last)
{
    ChannelSet set;
    for (int g = first; g <= last; ++g)
        for (int i = 0; i < 3; ++i)
            if (groups[g][i] != 0)
                set += static_cast<Channel>(groups[g][i]);
    return set;
}

} // namespace

const Quennel::Ray::ChannelMap* RayRender::channelMapFor(const int* channels, int n)
{
    Hash h(0xffffffffffffffffull);
    for (int i = 0; i < n; ++i)
        h.append(channels[i]);
    auto found = channelMaps_.find(h.value());
    if (found == channelMaps_.end()) {
        Quennel::Ray::ChannelMap map;
        for (int i = 0; i < n && i < 3; ++i)
            map.channels[i] = channels[i];
        found = channelMaps_.emplace(h.value(), map).first;
    }
    return &found->second;
}

bool RayRender::fillGroups(ChannelGroupList& list, const ChannelSet& set)
{
    list.count = 0;
    list.channelCount = 0;
    list.channels = set;
    ChannelSet walked = set;
    walked -= Chan_Alpha;
    int pending[3];
    int n = 0;
    bool fits = true;
    auto flush = [&]() {
        if (n == 0)
            return;
        if (list.count < ChannelGroupList::kCapacity)
            list.maps[list.count++] = channelMapFor(pending, n);
        else
            fits = false;
        n = 0;
    };
    for (Channel c : walked) {
        pending[n++] = static_cast<int>(c);
        ++list.channelCount;
        if (n == 3)
            flush();
    }
    flush();
    return fits;
}

void RayRender::_request(int x, int y, int r, int t, ChannelSet channels, int count)
{
    // Maps are found again by hash; emptying the cache only bounds its memory. The scene's
    // materials point into it, so it is emptied by the next scene build, before they are made.
    if (haveRequest_ && channels != lastRequest_)
        channelsChanged_ = true;
    lastRequest_ = channels;
    haveRequest_ = true;

    ChannelSet upstream = channels;
    if (output_shader_vectors_)
        upstream += Mask_RGB;
    RenderScene::_request(x, y, r, t, upstream, count);

    colourChannels_ = channels;
    aovChannels_ = channels;

    ChannelSet colour = channels;
    if (output_shader_vectors_)
        colour -= knobChannels(aov_, AovPoint, AovMotion);
    colour += Chan_Alpha;
    if (output_shader_vectors_)
        colour += Mask_RGB;
    colour -= Chan_Z;

    ChannelSet aov;
    if (output_shader_vectors_)
        aov += knobChannels(aov_, AovPoint, AovEmissive);
    aov += Chan_Z;

    colourSet_ = colour;
    aovSet_ = aov;
    if (!planChannelMaps()) {
        const ChannelGroupList& over =
            colourGroups_.channelCount > static_cast<int>(3 * ChannelGroupList::kCapacity) ? colourGroups_ : aovGroups_;
        error("RayRender: %d output channels requested, at most %u can be rendered", over.channelCount,
              3 * ChannelGroupList::kCapacity);
    }
    colourChannels_ &= colour;
    aovChannels_ &= aov;
}

bool RayRender::planChannelMaps()
{
    const bool colourFits = fillGroups(colourGroups_, colourSet_);
    const bool aovFits = fillGroups(aovGroups_, aovSet_);
    for (int g = AovDirectDiffuse; g <= AovEmissive; ++g)
        aovMaps_[g - AovDirectDiffuse] = channelMapFor(aov_[g], 3);
    const int rgb[3] = {Chan_Red, Chan_Green, Chan_Blue};
    colourMap_ = channelMapFor(rgb, 3);
    return colourFits && aovFits;
}

uint64_t RayRender::geometryHash(const GeoInfo& geometry)
{
    Hash h;
    const uint64_t* groups = geometry.src_hashes();
    for (int i = 0; i < 4; ++i)
        h.append(static_cast<unsigned long long>(groups ? groups[i] : 0));
    auto address = [&h](const void* p) { h.append(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p))); };
    const PointList* points = geometry.point_list();
    address(points && !points->empty() ? points->data() : nullptr);
    address(points);
    address(findAttribute(geometry, "N", NORMAL_ATTRIB));
    address(findAttribute(geometry, "Cf", VECTOR4_ATTRIB));
    address(findAttribute(geometry, "uv", VECTOR4_ATTRIB));
    address(geometry.primitives() > 0 ? geometry.primitive(0) : nullptr);
    h.append(geometry.primitives());
    h.append(geometry.cast_shadows);
    h.append(geometry.receive_shadows);
    return h.value();
}

Quennel::Ray::ref_ptr<Quennel::Ray::IShape> RayRender::shapeFor(const std::vector<ObjectSample>& samples)
{
    Hash h;
    for (const ObjectSample& s : samples)
        h.append(static_cast<unsigned long long>(geometryHash(*s.geometry)));
    auto found = meshCache_.find(h.value());
    if (found != meshCache_.end()) {
        found->second.used = true;
        return found->second.shape;
    }
    Quennel::Ray::ref_ptr<Quennel::Ray::IShape> shape;
    uint64_t leftOut = 0;
    if (samples.size() == 1) {
        RayMesh* mesh = new RayMesh(*samples[0].geometry);
        shape = mesh;
        leftOut = mesh->leftOut();
    } else {
        RayMeshMotionBlur* mesh = new RayMeshMotionBlur(samples);
        shape = mesh;
        leftOut = mesh->leftOut();
    }
    // Once per geometry: the cache keeps the mesh for the frames after.
    if (leftOut) {
        const Op* source = samples[0].geometry->source;
        warning("left out %llu triangle%s of %s: a corner that is not a finite number, or no area",
                static_cast<unsigned long long>(leftOut), leftOut == 1 ? "" : "s",
                source && !source->node_name().empty() ? source->node_name().c_str() : "an object");
    }
    if (shape->empty())
        return nullptr;
    shape->build();
    meshCache_[h.value()] = CachedShape{shape, true};
    return shape;
}

bool RayRender::generateRenderPrimitives()
{
    // The building thread's context is prepared before the build counts into it, so that
    // its first row does not zero what the build counted.
    RenderStatistics* stats = nullptr;
    if (verbose_) {
        RenderContext& c = *contextFor();
        prepareContext(c);
        stats = &c.statistics;
    }
    ScopedTimer timer(stats ? &(*stats)[StatRenderPrimitives] : nullptr);
    // The meshes' fills, their boxes and the hierarchies' builds take no more threads than
    // the host renders with (-j). The hierarchies' count is set only when it changes:
    // resetting the count while another node's build holds threads would miscount them.
    static std::atomic<int> s_buildThreads{0};
    const int threads = renderThreads();
    if (s_buildThreads.exchange(threads) != threads)
        Quennel::Ray::MBvh_t<Quennel::Ray::Simd4f>::setBuildThreads(threads);
    RayMesh::setFillThreads(threads);
    Quennel::Ray::setTriangleBoxThreads(threads);
    Scene* first = sceneAt(0);
    if (first)
        first->generateObjectTransforms();
    scene_->clear();
    lights_.clear();
    textures_.clear();
    if (channelsChanged_) {
        // Nothing points into the cache now but the plan, which is made again.
        channelMaps_.clear();
        planChannelMaps();
        channelsChanged_ = false;
    }

    const int n = sampleCount() + (motion_vector_type_ != 0 ? 1 : 0);
    timeOffsets_.clear();
    for (int i = 0; i < n; ++i) {
        Scene* s = sceneAt(i);
        timeOffsets_.push_back(s && first ? s->time() - first->time() : 0.0f);
    }
    shutterSpan_ = timeOffsets_.empty() ? 0.0f : timeOffsets_[static_cast<size_t>(sampleCount() - 1)];
    buildCamera();
    if (first)
        for (LightOp* light : first->lights())
            if (auto l = createRayLight(light))
                lights_.push_back(l);
    translateObjects(n);
    scene_->buildAcceleration();
    return true;
}

void RayRender::translateObjects(int sampleScenes)
{
    Scene* first = sceneAt(0);
    for (auto& entry : meshCache_)
        entry.second.used = false;
    mirrors_ = false;
    if (first && first->objects() > 0) {
        RenderStatistics* stats = statisticsFor();
        for (unsigned i = 0; i < first->objects(); ++i) {
            if (stats)
                (*stats)[StatSceneObjects] += 1;
            const GeoInfo& object = first->object(i);
            if (object.render_mode == 0)
                continue;
            std::vector<ObjectSample> samples{{&object, 0.0f}};
            for (int j = 1; j < sampleScenes; ++j) {
                Scene* s = sceneAt(j);
                if (!s)
                    continue;
                for (const GeoInfo& later : s->object_list())
                    if (later.out_id == object.out_id) {
                        samples.push_back(
                            {&later, static_cast<float>(s->context().frame() - static_cast<double>(first->time()))});
                        break;
                    }
            }
            Quennel::Ray::ref_ptr<RayInstance> instance(new RayInstance(samples, *this));
            if (!instance->shape())
                continue;
            for (const ObjectSample& s : samples)
                instance->addKeyframe(s);
            instance->prepareTransform();
            instance->computeBounds();
            scene_->addObject(instance);
        }
    }
    // Only a mirror bounce reads the normals' differentials: without one no mesh works them out.
    for (uint32_t i = 0; i < scene_->size(); ++i) {
        Quennel::Ray::IShape* shape = scene_->object(i)->shape();
        if (auto* mesh = dynamic_cast<Quennel::Ray::MeshTriangle*>(shape))
            mesh->setNormalDifferentials(mirrors_);
        else if (auto* moving = dynamic_cast<Quennel::Ray::MeshTriangleMotionBlur*>(shape))
            moving->setNormalDifferentials(mirrors_);
    }
    // Geometry this build did not use (animated or deforming meshes of earlier frames)
    // would otherwise stay for the operator's life.
    for (auto it = meshCache_.begin(); it != meshCache_.end();)
        it = it->second.used ? std::next(it) : meshCache_.erase(it);
}

} // namespace Ray
} // namespace Ambrel
