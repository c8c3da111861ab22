#pragma once
// The ray render operator: renders the host's 3-D scene (objects, lights,
// the render camera) with the ray tracer, in perspective, orthographic,
// lat-long or slit-scan stereo projection.
#include <RayRender/RayCamera.h>
#include <RayRender/RayRenderContext.h>

#include <Norv/Image/RenderScene.h>
#include <Ray/qnRayClosure.h>
#include <Ray/qnRayRefCount.h>
#include <Ray/qnRayScene.h>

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

    // The camera set-up of the scene build: records the sample cameras and
    // installs the current camera.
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
    // Fills a context's shading states and zeroes its statistics, once per render.
    void prepareContext(RenderContext& c);
    void refreshStereoKnobs(bool stereoActive);
    void setFalloffKnobs();
    bool stereoActive(double stereoScanValue) const;

    Quennel::Ray::ref_ptr<Quennel::Ray::Scene> scene_;
    std::unique_ptr<RayCameraRecord> cameraRecord_;
    Quennel::Ray::ref_ptr<Quennel::Ray::ICamera> camera_;
    int projectionIndex_ = 3;
    Norv::Image::ArrayKnobData projectionConversion_;
    int aov_[AovCount][3] = {};
    float shutterSpan_ = 0.0f;
    Quennel::Ray::ChannelMap* aovMaps_[4] = {nullptr, nullptr, nullptr, nullptr};
    Quennel::Ray::ChannelMap* colourMap_ = nullptr;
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
    // An aborted render's totals, kept from its close for the report at the next open.
    RenderStatistics keptTotals_;
    bool totalsKept_ = false;
};

Norv::Image::Op* buildRayRender(Norv::Image::Node* node);

} // namespace Ray
} // namespace Ambrel
