#pragma once
// The ray render operator: renders the host's 3-D scene (objects, lights,
// the render camera) with the ray tracer, in perspective, orthographic,
// lat-long or slit-scan stereo projection.
#include <RayRender/RayCamera.h>
#include <RayRender/RayLight.h>
#include <RayRender/RayMesh.h>
#include <RayRender/RayRenderContext.h>

#include <Norv/Image/RenderScene.h>
#include <Ray/qnRayBRDF.h>
#include <Ray/qnRayClosure.h>
#include <Ray/qnRayRefCount.h>
#include <Ray/qnRayScene.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Ambrel {
namespace Ray {

class RayRender : public Norv::Image::RenderScene {
public:
    // Falloff types of the stereo camera ("falloffType").
    enum Falloff { FalloffNone = 0, FalloffLinear = 1, FalloffCosine = 2 };

    static const std::string& registeredClassName(); // "S_ZirIvozov1_0"
    static const std::string& secondClassName();     // "RI_DedOzeroz1_0"
    static const std::string& displayString();       // "S_RayRender 1.0v2"
    static const std::string& helpString();
    static const char* buildStamp() { return "Sep  7 2016 for 9.0v6"; }

    explicit RayRender(Norv::Image::Node* node);
    ~RayRender() override;

    const char* Class() const override;
    const char* displayName() const override;
    const char* node_help() const override;
    int minimum_inputs() const override { return 3; }
    int maximum_inputs() const override { return 3; }

    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    void _validate(bool for_real) override;
    void _open() override;
    void _close() override;
    void append(Norv::Image::Hash& h) override;
    void _request(int x, int y, int r, int t, Norv::Image::ChannelSet channels, int count) override;
    void engine(int y, int x, int r, Norv::Image::ChannelSet channels, Norv::Image::Row& row) override;
    bool generateRenderPrimitives() override;
    void initialize() override;
    Norv::Image::Scene* sceneAt(int i) override;
    double shutterLength() const override;
    double shutterOffset() const override;
    int sampleCount() const override;

    // The shape of an object's shutter samples through the mesh cache; null for empty
    // geometry (not cached).
    Quennel::Ray::ref_ptr<Quennel::Ray::IShape> shapeFor(const std::vector<ObjectSample>& samples);
    // The interned map of n (0 to 3) channel numbers; valid until the cache is emptied.
    const Quennel::Ray::ChannelMap* channelMapFor(const int* channels, int n);
    bool hasLights() const { return !lights_.empty(); }
    const std::vector<Quennel::Ray::ref_ptr<RayLight>>& lights() const { return lights_; }
    const std::vector<float>& timeOffsets() const { return timeOffsets_; }
    std::size_t meshCacheSize() const { return meshCache_.size(); }
    std::size_t channelMapCacheSize() const { return channelMaps_.size(); }
    ChannelGroupList& aovGroups() { return aovGroups_; }
    const Norv::Image::ChannelSet& colourChannels() const { return colourChannels_; }
    const Norv::Image::ChannelSet& aovChannelSet() const { return aovChannels_; }
    const Quennel::Ray::ChannelMap* aovMap(int i) const { return aovMaps_[i]; }
    const Quennel::Ray::ChannelMap* colourMap() const { return colourMap_; }
    // The row engine's steps. traceSample traces the camera ray in the context's stack
    // entry 0 into the pixel sums; false when the host asked to abort.
    bool traceSample(RenderContext& c, Norv::Image::Pixel& sums);
    // Visibility of the light along the shadow or transmission ray in stack entry `entry`.
    Quennel::Ray::Vec3f traceTransmission(RenderContext& c, int entry);
    Quennel::Ray::Vec3f motionVectorAt(const Quennel::Ray::Intersection& hit) const;
    void assignAOVChannels(int kind, Quennel::Ray::BRDFList& list) const;
    // flags: each entry's BRDF flags, asked once per list.
    static void addUnlit(const Quennel::Ray::BRDFList& list, const int32_t* flags, int mask,
                         const Quennel::Ray::Vec3f& weight, Norv::Image::Pixel& sums);
    static void addLit(const Quennel::Ray::Vec3f& wo, const Quennel::Ray::Vec3f& wi, const Quennel::Ray::BRDFList& list,
                       const int32_t* flags, int mask, const Quennel::Ray::Vec3f& contribution,
                       Norv::Image::Pixel& sums);
    // v + h for the first h of step, 2 step, 4 step, ... that changes v; v itself when
    // none does (infinities, NaN).
    static float advanceFloat(float v, float step);
    // Inserts in ascending order; a full list is left as it is.
    static void insertIgnored(Quennel::Ray::IgnoreList& list, uint32_t hash);

    // Geometry hash of one record: what makes its mesh differ.
    static uint64_t geometryHash(const Norv::Image::GeoInfo& geometry);

    // The camera set-up of the scene build: records the sample cameras and
    // installs the current camera.
    // Errors naming the knob when the camera's clip range cannot be rendered in floats.
    bool clipRangeRenders(const Norv::Image::CameraOp& camera);
    bool cameraGivesRays() const;
    void buildCamera();

    // Host projection code of a "projection_mode" index (0, 1, 3, 4).
    static int projectionCode(int index);
    // The motion-vector type the knobs ask for (3 or 0).
    int wantedMotionVectorType() const;
    int motionVectorType() const { return motion_vector_type_; }
    int renderProjectionMode() const { return projection_mode_; }
    const Norv::Image::IopInfo* formatSource() const { return &info_; }

    Quennel::Ray::Scene& scene() { return *scene_; }
    const RayCameraRecord* cameraRecord() const { return cameraRecord_.get(); }
    Quennel::Ray::ICamera* camera() const { return camera_.get(); }
    // The textures the rows sample, read as the scene build meets them.
    RayTextureSet& textures() { return textures_; }
    // The material walk met a mirror: the meshes keep their normal differentials.
    void noteMirror() { mirrors_ = true; }
    const int* aovChannels(int group) const { return aov_[group]; }
    float shutterSpan() const { return shutterSpan_; }
    float triangleEpsilon() const { return triangleEpsilon_; }
    bool interpolateAnimation() const { return interpolateAnimation_; }
    bool verbose() const { return verbose_; }

    // Per-thread render contexts: the calling thread's, created when missing; its
    // statistics when verbose, else null.
    RenderContext* contextFor();
    RenderStatistics* statisticsFor();
    RenderContextList& contexts() { return contexts_; }
    // The totals of the prepared contexts on standard output.
    void printStatistics();
    void printStatistics(std::ostream& out);
    // The output channel triples shaded into (filled by the request).
    ChannelGroupList& colourGroups() { return colourGroups_; }
    // The scene query of the rays shaders trace: a hit record with the triangle epsilon
    // and the given ignore list, the hit distance starting at the ray's tMax and written
    // to hitDistance when given.
    bool intersectForShader(const Quennel::Ray::RaySegment& ray, Quennel::Ray::IgnoreList* ignoreList,
                            float* hitDistance) const;

    // Groups of the "AOV_" knobs, in knob order.
    enum AovGroup {
        AovPoint = 0,
        AovNormal,
        AovMotion,
        AovDirectDiffuse,
        AovDirectSpecular,
        AovReflection,
        AovEmissive,
        AovCount
    };

private:
    // Builds a group list from a channel set (alpha left out); false past 128 maps.
    bool fillGroups(ChannelGroupList& list, const Norv::Image::ChannelSet& set);
    // The group lists and the five fixed maps from the planned sets; false past 128 maps.
    bool planChannelMaps();
    void translateObjects(int sampleScenes);
    // Fills a context's shading states and zeroes its statistics, once per render.
    void prepareContext(RenderContext& c);
    void refreshStereoKnobs(bool stereoActive);
    void setFalloffKnobs();
    bool stereoActive(double stereoScanValue) const;

    Quennel::Ray::ref_ptr<Quennel::Ray::Scene> scene_;
    std::unique_ptr<RayCameraRecord> cameraRecord_;
    Quennel::Ray::ref_ptr<Quennel::Ray::ICamera> camera_;
    // The lat-long cameras project every point to (0, 0): no point to take to world space.
    bool cameraProjectsToZero_ = false;
    int projectionIndex_ = 3;
    Norv::Image::ArrayKnobData projectionConversion_;
    int aov_[AovCount][3] = {};
    float shutterSpan_ = 0.0f;
    const Quennel::Ray::ChannelMap* aovMaps_[4] = {nullptr, nullptr, nullptr, nullptr};
    const Quennel::Ray::ChannelMap* colourMap_ = nullptr;
    std::map<uint64_t, Quennel::Ray::ChannelMap> channelMaps_;
    // Shapes by geometry hash; the flag marks the entries the current build used.
    struct CachedShape {
        Quennel::Ray::ref_ptr<Quennel::Ray::IShape> shape;
        bool used = false;
    };
    std::map<uint64_t, CachedShape> meshCache_;
    std::vector<Quennel::Ray::ref_ptr<RayLight>> lights_;
    std::vector<float> timeOffsets_;
    Norv::Image::ChannelSet colourChannels_;
    Norv::Image::ChannelSet aovChannels_;
    Norv::Image::ChannelSet lastRequest_;
    Norv::Image::ChannelSet colourSet_;
    Norv::Image::ChannelSet aovSet_;
    bool haveRequest_ = false;
    // Set when the requested channels change: the next scene build empties the channel-map cache.
    bool channelsChanged_ = false;
    ChannelGroupList aovGroups_;
    bool stereoScan_ = false;
    int leftView_ = 0;
    int rightView_ = 0;
    float eyeSeparation_ = 0.065f;
    float convergenceDistance_ = 100.0f;
    int falloffType_ = FalloffCosine;
    float separationFalloffExponent_ = 1.0f;
    float separationFalloffStartAngle_ = 0.0f;
    float triangleEpsilon_;
    bool interpolateAnimation_ = false;
    bool statisticsDue_ = false;
    bool verbose_ = false;
    ChannelGroupList colourGroups_;
    RenderContextList contexts_;
    RayTextureSet textures_;
    bool mirrors_ = false;
    // An aborted render's totals, kept from its close for the report at the next open.
    RenderStatistics keptTotals_;
    bool totalsKept_ = false;
};

Norv::Image::Op* buildRayRender(Norv::Image::Node* node);

// The ray kinds' names, the table entries themselves (the shading context's ray-type test
// compares pointers), filled when the plug-in loads.
extern const char* kCameraRay;
extern const char* kShadowRay;
extern const char* kDiffuseRay;
extern const char* kGlossyRay;
extern const char* kReflectionRay;
extern const char* kRefractionRay;
extern const char* kTransparentRay;
extern const char* kTransmissionRay;

} // namespace Ray
} // namespace Ambrel
