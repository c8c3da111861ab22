#pragma once
// One sample of a 3-D scene: objects, lights and the camera at a time.
#include <Norv/Image/GeoInfo.h>
#include <Norv/Image/OutputContext.h>

#include <vector>

namespace Norv {
namespace Image {

class CameraOp;
class LightOp;

class Scene {
public:
    Scene() = default;
    Scene(const OutputContext& ctx) : context_(ctx), time_(static_cast<float>(ctx.frame())) {}

    const OutputContext& context() const { return context_; }
    float time() const { return time_; }

    std::vector<GeoInfo>& object_list() { return objects_; }
    const std::vector<GeoInfo>& object_list() const { return objects_; }
    unsigned objects() const { return static_cast<unsigned>(objects_.size()); }
    GeoInfo& object(unsigned i) { return objects_[i]; }
    const GeoInfo& object(unsigned i) const { return objects_[i]; }

    std::vector<LightOp*>& lights() { return lights_; }
    const std::vector<LightOp*>& lights() const { return lights_; }

    CameraOp* camera() const { return camera_; }
    void camera(CameraOp* c) { camera_ = c; }
    // Host projection code (Render::Projection without RenderCamera).
    int projection_mode() const { return projection_; }
    void projection_mode(int p) { projection_ = p; }

    // World matrix of every object from its own transform and the scene's.
    void generateObjectTransforms();
    Matrix4 transform; // scene to world

private:
    OutputContext context_;
    float time_ = 1.0f;
    std::vector<GeoInfo> objects_;
    std::vector<LightOp*> lights_;
    CameraOp* camera_ = nullptr;
    int projection_ = 0;
};

} // namespace Image
} // namespace Norv
