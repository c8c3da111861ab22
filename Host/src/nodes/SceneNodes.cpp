// 3-D nodes: Camera, the lights and Scene (the collector of objects and lights).
#include "BuiltinOps.h"

#include <Norv/Image/AxisOp.h>
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/RenderScene.h>

#include <unordered_set>
#include <vector>

namespace Ambrel {

using namespace Norv::Image;

namespace {

class CameraNode : public CameraOp {
public:
    explicit CameraNode(Node* node) : CameraOp(node) {}
    const char* node_help() const override
    {
        return "A camera looking down its -z axis: perspective, orthographic, uv or spherical projection.";
    }
};

class PointLightNode : public LightOp {
public:
    explicit PointLightNode(Node* node) : LightOp(node) {}
    const char* Class() const override { return "PointLight"; }
    const char* node_help() const override { return "Light from one point in every direction."; }
    int lightType() const override { return Point; }
};

class DirectionalLightNode : public LightOp {
public:
    explicit DirectionalLightNode(Node* node) : LightOp(node) {}
    const char* Class() const override { return "DirectionalLight"; }
    const char* node_help() const override { return "Parallel light along the light's -z axis."; }
    int lightType() const override { return Directional; }
};

class SpotLightNode : public LightOp {
public:
    explicit SpotLightNode(Node* node) : LightOp(node) {}
    const char* Class() const override { return "SpotLight"; }
    const char* node_help() const override { return "A cone of light along the light's -z axis."; }
    int lightType() const override { return Spot; }
    void knobs(Knob_Callback f) override
    {
        LightOp::knobs(f);
        Double_knob(f, &cone_, "cone_angle", "cone angle");
        SetRange(f, 0, 180);
        Double_knob(f, &penumbra_, "cone_penumbra_angle", "cone penumbra angle");
        SetRange(f, -60, 60);
        Double_knob(f, &falloff_, "cone_falloff", "cone falloff");
        SetRange(f, 0, 128);
    }

private:
    double cone_ = 30.0, penumbra_ = 0.0, falloff_ = 0.0;
};

// Gathers the objects and lights of its inputs; cameras and images on its
// inputs are not part of a scene's contents and are left out.
class SceneNode : public GeoOp {
public:
    explicit SceneNode(Node* node) : GeoOp(node) {}
    const char* Class() const override { return "Scene"; }
    const char* node_help() const override
    {
        return "Collects the geometry, lights and other scenes on its inputs (up to 64) into one scene.";
    }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 64; }
    const char* input_label(int, char*) const override { return ""; }
    void knobs(Knob_Callback) override {}
    void _validate(bool for_real) override
    {
        for (int i = 0, n = inputs(); i < n; ++i)
            if (Op* in = input(i))
                in->validate(for_real);
    }
    // Each node once, however many paths reach it: a diamond of scenes would
    // otherwise double the work per level, and an object or light reached
    // twice would be rendered (or lit) twice. Objects keep the order of their
    // first path, depth first; no recursion, so a long chain needs no stack.
    void appendToScene(Scene& scene) override
    {
        std::unordered_set<Op*> seen{this};
        std::vector<Op*> pending;
        auto pushInputs = [&](SceneNode* s) {
            for (int i = s->inputs() - 1; i >= 0; --i)
                if (Op* in = s->input(i))
                    pending.push_back(in);
        };
        pushInputs(this);
        while (!pending.empty()) {
            Op* op = pending.back();
            pending.pop_back();
            if (!seen.insert(op).second)
                continue;
            if (auto* inner = dynamic_cast<SceneNode*>(op))
                pushInputs(inner);
            else
                appendOpToScene(op, scene);
        }
    }

protected:
    void create_geometry(GeometryData&) override {}
};

} // namespace

Op* buildCamera(Node* node) { return new CameraNode(node); }
Op* buildPointLight(Node* node) { return new PointLightNode(node); }
Op* buildSpotLight(Node* node) { return new SpotLightNode(node); }
Op* buildDirectionalLight(Node* node) { return new DirectionalLightNode(node); }
Op* buildScene(Node* node) { return new SceneNode(node); }

} // namespace Ambrel
