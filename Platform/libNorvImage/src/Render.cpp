// The 3-D render base: inputs, sample scenes, the render pass, jitter tables.
#include <Norv/Image/GeoOp.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/RenderScene.h>
#include <Norv/Image/Row.h>

#include "RenderThreads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Norv {
namespace Image {

void ShutterControls::knobs(Knob_Callback f, bool earlyStore, const char* shutterName, const char* offsetName,
                            const char* customName)
{
    // calcOffset switches on the stored menu index, so this list must keep the order of the
    // offsetType enumerators. earlyStore flags the three knobs alike, as the offset can depend on
    // each of them.
    static const char* const offsets[] = {"centred", "start", "end", "custom", nullptr};
    Double_knob(f, &shutter, shutterName, "shutter");
    SetRange(f, 0, 2);
    if (earlyStore)
        SetFlags(f, Knob::EARLY_STORE);
    Enumeration_knob(f, &offsetType, offsets, offsetName, "shutter offset");
    if (earlyStore)
        SetFlags(f, Knob::EARLY_STORE);
    Double_knob(f, &customOffset, customName, "");
    SetRange(f, -1, 1);
    if (earlyStore)
        SetFlags(f, Knob::EARLY_STORE);
}

// Start of the shutter relative to the frame: a shutter of 0.5 gives -0.25 centred, 0 for start
// and -0.5 for end. The custom offset is used as it is, not scaled by the shutter.
double ShutterControls::calcOffset() const
{
    switch (offsetType) {
    case Centred:
        return -0.5 * shutter;
    case Start:
        return 0.0;
    case End:
        return -shutter;
    default:
        return customOffset;
    }
}

// Adds geometry or a light; for anything else, null included, it returns false and leaves the
// scene untouched. A light is handed over as a plain pointer, so its operator must outlive the
// scene.
bool appendOpToScene(Op* op, Scene& scene)
{
    if (auto* geo = dynamic_cast<GeoOp*>(op)) {
        geo->appendToScene(scene);
        return true;
    }
    if (auto* light = dynamic_cast<LightOp*>(op)) {
        light->validate(true);
        scene.lights().push_back(light);
        return true;
    }
    return false;
}

// Records whether the scenes are built and for which hash. The mutex guards these fields and also
// serialises preparation with the closing in finishRender.
struct Render::Held {
    std::mutex mutex;
    std::vector<Node::OpLease> leases; // input ops of the sample scenes
    bool prepared = false;
    std::uint64_t preparedHash = 0;
};

namespace {

const Format& defaultRenderFormat()
{
    static const Format* f = Format::add(Format(2048, 1024, 1.0));
    return *f;
}

std::string opLabel(const Op* op)
{
    std::string name = op->node_name();
    return name + " (" + op->Class() + ")";
}

} // namespace

Render::Render(Node* node, bool enableJitter) : Iop(node), enable_jitter_(enableJitter), held_(std::make_unique<Held>())
{}

Render::~Render()
{
    if (isOpen())
        close();
}

const char* Render::input_label(int input, char* buffer) const
{
    switch (input) {
    case 0:
        return "bg";
    case 1:
        return "obj/scn";
    case 2:
        return "cam";
    default:
        return Iop::input_label(input, buffer);
    }
}

void Render::texture_knobs(Knob_Callback f) { Filter_knob(f, &texture_filter_, "filter", "filter"); }

CameraOp* Render::defaultCamera()
{
    if (!defaultCamera_) {
        defaultCamera_.reset(new CameraOp(nullptr));
        defaultCamera_->setLens(CameraOp::Perspective, 50.0, 24.576, 0.1, 10000.0);
        defaultCamera_->setMatrix(Matrix4());
    }
    return defaultCamera_.get();
}

void Render::_validate(bool for_real)
{
    {
        std::lock_guard<std::mutex> g(held_->mutex);
        // Forces the next fetchRows to rebuild the scenes, even for an unchanged hash.
        held_->prepared = false;
    }
    info_ = IopInfo();
    const Format* fmt = &defaultRenderFormat();
    ChannelSet channels(Mask_RGBA);
    channels += Chan_Z;
    Op* bgOp = input(0);
    Iop* bg = dynamic_cast<Iop*>(bgOp);
    if (bgOp && !bg) {
        error("input 'bg' must be an image, not %s", opLabel(bgOp).c_str());
        return;
    }
    if (bg) {
        bg->validate(for_real);
        fmt = &bg->format();
        channels += bg->channels();
    }
    // Format, box and channels are set before the other inputs are checked, so an error there
    // still leaves them filled in.
    info_.format(*fmt);
    info_.full_size_format(bg ? bg->full_size_format() : *fmt);
    info_.set(0, 0, fmt->width(), fmt->height());
    info_.channels(channels);

    Op* obj = input(1);
    // This input is required; a missing camera is no error, as buildScenes then uses
    // defaultCamera.
    if (!obj) {
        error("%s", "input 'obj/scn' is not connected: connect geometry, a light or a Scene");
        return;
    }
    if (!dynamic_cast<GeoOp*>(obj) && !dynamic_cast<LightOp*>(obj)) {
        error("input 'obj/scn' must be geometry, a light or a Scene, not %s", opLabel(obj).c_str());
        return;
    }
    obj->validate(for_real);
    Op* cam = input(2);
    if (cam && !dynamic_cast<CameraOp*>(cam)) {
        error("input 'cam' must be a camera, not %s", opLabel(cam).c_str());
        return;
    }
    if (cam)
        cam->validate(for_real);
}

void Render::_request(int x, int y, int r, int t, ChannelSet channels, int count)
{
    // Only the background is asked for pixels; scene and camera operators are taken up in
    // buildScenes.
    if (Iop* bg = iop(0))
        bg->request(x, y, r, t, channels, count);
}

void Render::_open() {}
void Render::_close() {}

// The pointer lasts until buildScenes next clears scenes_.
Scene* Render::sceneAt(int i) { return i >= 0 && i < sceneCount() ? scenes_[i].get() : nullptr; }

// With the extra scene buildScenes adds for motion vectors, 66 becomes 67, the largest count
// jitter_array has a table for.
int Render::sampleCount() const { return std::min(std::max(samples_, 1), 66); }

void Render::buildScenes()
{
    std::vector<Node::OpLease> leases;
    // The old scenes go first because they refer to operators that the old leases, replaced only
    // at the end, still keep alive.
    scenes_.clear();
    int n = sampleCount() + (motion_vector_type_ != 0 ? 1 : 0);
    double frame = outputContext().frame();
    // A node with no animated knob looks the same at every time: its operator at
    // the render's own frame serves every sample (one camera keyframe, not n).
    auto still = [](Node* n) {
        for (Knob* k : n->knobs())
            if (k && k->isAnimated())
                return false;
        return true;
    };
    auto inputAt = [&](int n, const OutputContext& ctx) -> Op* {
        // The same operator object whatever the time when the op has no node.
        if (!node() || !node()->input(n))
            return input(n);
        if (n == 2 && still(node()->input(n)))
            return input(n);
        // Storing the lease keeps the operator alive for as long as the scenes use it.
        leases.push_back(node()->input(n)->lease(ctx));
        return leases.back().get();
    };
    for (int i = 0; i < n; ++i) {
        // Samples span the shutter with both ends included: frame 10, offset -0.25, length 0.5 and
        // n = 3 give 9.75, 10 and 10.25. A single sample sits on the frame, which also avoids
        // dividing by zero.
        double t = n == 1 ? frame : frame + shutterOffset() + shutterLength() * i / (n - 1);
        OutputContext ctx = outputContext();
        ctx.setFrame(t);
        auto scene = std::make_unique<Scene>(ctx);
        if (Op* obj = inputAt(1, ctx))
            appendOpToScene(obj, *scene);
        CameraOp* cam = dynamic_cast<CameraOp*>(inputAt(2, ctx));
        if (cam) {
            cam->validate(true);
            // Validation saw the camera at the frame only; a sample time can differ.
            if (cam->hasError() && !hasError())
                error("input 'cam' at frame %g: %s", t, cam->errorMessage().c_str());
        } else {
            cam = defaultCamera();
        }
        scene->camera(cam);
        // RenderCamera means the camera's own projection mode; other values override it.
        scene->projection_mode(projection_mode_ == RenderCamera ? cam->projection_mode() : projection_mode_);
        scenes_.push_back(std::move(scene));
    }
    held_->leases = std::move(leases); // under prepareRender's lock
}

void Render::prepareRender()
{
    // One preparation at a time; rows wait for it.
    std::lock_guard<std::mutex> g(held_->mutex);
    if (held_->prepared && held_->preparedHash == hash().value())
        return;
    if (isOpen())
        close(); // the previous render's resources go before the new one
    open();
    buildScenes();
    if (!hasError()) // a sample camera in error: nothing to build from
        generateRenderPrimitives();
    // Set even after an error, so the remaining rows do not repeat a failed preparation; _validate
    // resets it.
    held_->prepared = true;
    held_->preparedHash = hash().value();
}

void Render::fetchRows(ImagePlane& plane, const Box& inside, const ChannelSet& have)
{
    prepareRender();
    // On error the plane is left as it came.
    if (hasError())
        return;
    Iop::fetchRows(plane, inside, have);
    finishRender();
}

void Render::finishRender()
{
    if (!closeRequested())
        return;
    // closeRequested is asked first, without this lock; isOpen is asked under it, because another
    // thread may have closed already.
    std::lock_guard<std::mutex> g(held_->mutex);
    if (!isOpen())
        return;
    close();
    // Closed resources are gone: the same hash must not skip the next preparation.
    held_->prepared = false;
}

// Returns n triples: the share 1 / n, then x and y offsets from the pixel centre, within -0.5 to
// 0.5. For n = 2 they are (0.5, -0.25, 0) and (0.5, 0.25, -0.382). n is clamped to 1..67. The
// tables are built once and shared, so the caller must not free them.
const float* Render::jitter_array(int n)
{
    static const std::vector<std::vector<float>> tables = [] {
        std::vector<std::vector<float>> t(68);
        for (int count = 1; count <= 67; ++count) {
            std::vector<float>& v = t[count];
            v.resize(3 * count);
            for (int i = 0; i < count; ++i) {
                v[3 * i] = 1.0f / count;
                if (count == 1)
                    continue; // the pixel centre
                // Stratified in x, golden-ratio sequence in y: even cover for any count.
                double x = (i + 0.5) / count;
                double y = std::fmod(0.5 + i * 0.6180339887498949, 1.0);
                v[3 * i + 1] = static_cast<float>(x - 0.5);
                v[3 * i + 2] = static_cast<float>(y - 0.5);
            }
        }
        return t;
    }();
    n = std::min(std::max(n, 1), 67);
    return tables[n].data();
}

// A hash, not a generator: it keeps no state, so the same three numbers give the same value on any
// thread and in any call order.
float p_random(double x, double y, double z)
{
    auto bits = [](double v) {
        std::uint64_t b;
        v = v == 0.0 ? 0.0 : v; // -0 and 0 alike
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t b : {bits(x), bits(y), bits(z)}) {
        h ^= b + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ull;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebull;
        h ^= h >> 31;
    }
    // The top 24 bits fit a float exactly, so the result runs from 0 to 16777215 / 16777216 and
    // never reaches 1.
    return static_cast<float>(h >> 40) * (1.0f / 16777216.0f);
}

} // namespace Image
} // namespace Norv
