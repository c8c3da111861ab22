#pragma once
// The 3-D render base. A render operator has three inputs: "bg" (output
// format and background; unconnected: 2048 x 1024), "obj/scn" (a geometry
// operator, a light or a scene collector; required) and "cam" (a camera;
// unconnected: the default camera at the origin looking down -z, focal 50,
// horizontal aperture 24.576, near 0.1, far 10000).
//
// A plane is rendered as: validate, request, _open, one
// generateRenderPrimitives on the calling thread (the sample scenes are built
// just before), all rows in one pass over the render threads (engine, which
// calls initialize per row), then _close when callCloseAfter asked for it,
// else before the next render after a change, or at destruction.
//
// Sample scenes: n = sampleCount() (+1 when motion vectors are on) scenes at
// frame + shutterOffset() + shutterLength() * i / (n - 1); one scene is at the
// frame itself. The inputs' operators at those times make them, but a camera
// node without animated knobs gives every sample its operator at the frame
// (the samples share one camera object).
#include <Norv/Image/AxisOp.h>
#include <Norv/Image/Filter.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Scene.h>

#include <memory>
#include <vector>

namespace Norv {
namespace Image {

class Node;

// Shutter knobs "shutter", "shutteroffset", "shuttercustomoffset".
class ShutterControls {
public:
    // Menu order of the offset knob.
    enum Offset { Centred = 0, Start = 1, End = 2, Custom = 3 };

    void knobs(Knob_Callback f, bool earlyStore = false, const char* shutterName = "shutter",
               const char* offsetName = "shutteroffset", const char* customName = "shuttercustomoffset");
    // Where the shutter opens, relative to the frame.
    double calcOffset() const;

    double shutter = 0.5;
    int offsetType = Centred;
    double customOffset = 0.0;
};

class Render : public Iop {
public:
    // Host projection codes of the render base and of scenes.
    enum Projection { Perspective = 0, Orthographic = 1, UV = 2, Spherical = 3, RenderCamera = 4 };

    Render(Node* node, bool enableJitter = false);
    ~Render() override;

    int minimum_inputs() const override { return 3; }
    int maximum_inputs() const override { return 3; }
    const char* input_label(int input, char* buffer) const override;

    // The texture filter knob ("filter").
    void texture_knobs(Knob_Callback f);

    // Output format and box from "bg", channels rgba and depth plus the
    // background's; errors when "obj/scn" is missing or of the wrong kind, or
    // "cam" is no camera.
    void _validate(bool for_real) override;
    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override;
    void _open() override;
    void _close() override;

    // The scene build, once per render on one thread.
    virtual bool generateRenderPrimitives() { return true; }
    // Per row, on the row's thread, before rendering it.
    virtual void initialize() {}

    // Sample scenes of the current render (built before generateRenderPrimitives).
    virtual Scene* sceneAt(int i);
    virtual double shutterLength() const { return shutter_.shutter; }
    virtual double shutterOffset() const { return shutter_.calcOffset(); }
    // "samples" clamped to 1..66.
    virtual int sampleCount() const;
    int sceneCount() const { return static_cast<int>(scenes_.size()); }

    // Three floats per sample (weight, x offset, y offset) for n samples
    // (n clamped to 1..67); n = 1 gives the pixel centre (offsets 0).
    static const float* jitter_array(int n);

    // Opens the op and builds the sample scenes and the render primitives, once
    // per validation; fetchPlane does it before its rows. Hosts that read rows
    // with get() call it first, and finishRender after the last row.
    void prepareRender();
    // Closes the op when callCloseAfter asked for it; the next render prepares anew.
    void finishRender();

    Filter* textureFilter() { return &texture_filter_; }
    // The default camera used while "cam" is unconnected.
    CameraOp* defaultCamera();

protected:
    void fetchRows(ImagePlane& plane, const Box& inside, const ChannelSet& have) override;
    // Builds the sample scenes from the inputs at the sample times.
    void buildScenes();

    // Render settings; the knobs that store into them belong to the operator.
    int projection_mode_ = Perspective;
    int samples_ = 1;
    ShutterControls shutter_;
    bool uniform_distribution_ = false;
    int stochastic_samples_ = 0;
    bool output_shader_vectors_ = false;
    // 0 none; 3 the operator computes motion vectors (one more sample scene).
    int motion_vector_type_ = 0;
    Filter texture_filter_;
    bool enable_jitter_ = false;

private:
    struct Held;
    std::vector<std::unique_ptr<Scene>> scenes_;
    std::unique_ptr<Held> held_;
    std::unique_ptr<CameraOp> defaultCamera_;
};

class RenderScene : public Render {
public:
    RenderScene(Node* node, bool enableJitter) : Render(node, enableJitter) {}
};

// Deterministic value in [0, 1) for a triple (pixel x, row, sample).
float p_random(double x, double y, double z);

} // namespace Image
} // namespace Norv
