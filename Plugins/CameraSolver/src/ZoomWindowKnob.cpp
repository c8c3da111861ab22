// The zoom window: display buffers of the inputs around a match's features,
// their drawing, the drags that move a feature and the resize handle.

#include <CameraSolver/ZoomWindowKnob.h>

#include <CameraSolver/CameraRigManager.h>
#include <CameraSolver/CameraSolverPlugin.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/LUT.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Tile.h>
#include <Norv/Image/ViewerGL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;

namespace {

// Texture names of released buffers: a buffer may go on any thread, but
// only the viewer's draw pass has the GL context to delete them with.
std::mutex releasedLock;
// Takes no lock itself: callers hold releasedLock for as long as they use the returned list.
std::vector<unsigned>& releasedTextures()
{
    static std::vector<unsigned> names;
    return names;
}

} // namespace

// ---- ImageDisplayBuffer -----------------------------------------------------

ImageDisplayBuffer::~ImageDisplayBuffer() { release(); }

// Frees the pixels at once but only queues the texture name, since the calling thread may have no
// GL context. Both members are zeroed, so a second call finds nothing left to free.
void ImageDisplayBuffer::release()
{
    if (pixels_)
        NI::Memory::deallocate_void(pixels_);
    pixels_ = nullptr;
    if (texture_) {
        std::lock_guard<std::mutex> hold(releasedLock);
        releasedTextures().push_back(texture_);
    }
    texture_ = 0;
}

// Needs the viewer's GL context current. The swap empties the shared list under the lock and
// leaves the GL call outside it, so a thread releasing a buffer does not wait for the driver.
void ImageDisplayBuffer::deleteReleasedTextures()
{
    std::vector<unsigned> names;
    {
        std::lock_guard<std::mutex> hold(releasedLock);
        names.swap(releasedTextures());
    }
    if (!names.empty())
        glDeleteTextures(static_cast<GLsizei>(names.size()), names.data());
}

// Takes three bytes per pixel with no padding between rows. A box without area counts as success
// but leaves no pixels: texture() then gives 0 and pixelAt() must not be used. False means the
// memory was refused.
bool ImageDisplayBuffer::allocate(const NI::Box& box)
{
    release();
    box_ = box;
    width_ = box.w();
    height_ = box.h();
    if (width_ <= 0 || height_ <= 0)
        return true;
    // The casts come before the product, which could pass the range of int: 30000 by 30000 pixels
    // take 2700000000 bytes, above 2147483647.
    const std::size_t bytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 3;
    pixels_ = static_cast<unsigned char*>(NI::Memory::allocate_void(bytes));
    if (!pixels_)
        return false;
    // Black is the background, because fetchTile() writes only where the input overlaps the box.
    std::memset(pixels_, 0, bytes);
    return true;
}

// Takes image coordinates and checks no bounds. Rows run upwards from box_.y(): in a box that
// starts at (10, 5) and is 20 wide, pixel (12, 6) lies (1 * 20 + 2) * 3 = 66 bytes in.
unsigned char* ImageDisplayBuffer::pixelAt(int x, int y) const
{
    return pixels_ + (static_cast<std::ptrdiff_t>(y - box_.y()) * width_ + (x - box_.x())) * 3;
}

// Uploads on first use, so it needs the GL context. Later calls return the same texture without
// reading the pixels again, which is why update() makes a new buffer instead of refilling an old
// one.
unsigned ImageDisplayBuffer::texture()
{
    if (!pixels_)
        return 0;
    if (texture_ == 0 || !glIsTexture(texture_)) {
        glGenTextures(1, &texture_);
        glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
        // Rows are packed, while GL by default expects each to start on a multiple of 4 bytes. A
        // width of 101 gives 303 bytes a row, which GL would step over as 304 and so slant the
        // picture.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width_, height_, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels_);
        glPopClientAttrib();
    }
    return glIsTexture(texture_) ? texture_ : 0;
}

// ---- ZoomWindowKnob ---------------------------------------------------------

ZoomWindowKnob::~ZoomWindowKnob() { clearBuffers(); }

void ZoomWindowKnob::knobs(NI::Knob_Callback f)
{
    // The order is fixed by windowSize(), which switches on the index, and by resizeCallback(),
    // which selects index 3 for a custom size.
    static const char* const sizes[] = {"50px", "100px", "200px", "custom", nullptr};
    static const char* const magnifications[] = {"x1", "x2", "x4", "x8", nullptr};
    NI::Enumeration_knob(f, &sizePreset_, sizes, "zoomWindowSizePreset", "Zoom Size");
    NI::SetFlags(f, NI::Knob::NO_ANIMATION | NI::Knob::NO_RERENDER);
    NI::Tooltip(f, "Set the size of the zoom window to be displayed in the Viewer.");
    NI::Enumeration_knob(f, &magnification_, magnifications, "zoomMagnification", "Magnification");
    NI::SetFlags(f, NI::Knob::NO_ANIMATION | NI::Knob::NO_RERENDER);
    NI::ClearFlags(f, NI::Knob::STARTLINE);
    NI::Tooltip(f, "Set the image scale factor for the zoom window displayed in the Viewer.");
    NI::Int_knob(f, &customSize_, "zoomWindowSize", NI::INVISIBLE);
    NI::SetFlags(f, NI::Knob::NO_ANIMATION | NI::Knob::NO_RERENDER | NI::Knob::NO_UNDO);
    NI::Float_knob(f, &scale_, "zoomScale", NI::INVISIBLE);
    NI::SetFlags(f, NI::Knob::NO_ANIMATION | NI::Knob::NO_RERENDER | NI::Knob::NO_UNDO);
}

int ZoomWindowKnob::knobChanged(NI::Knob* k)
{
    if (!k || k == NI::Knob::showPanel || k == NI::Knob::inputChange || k->name() != "zoomMagnification")
        return 0;
    // Menu index 3 gives 2^3 = 8. The floor at 0 keeps the result at 1 or more, as it later
    // divides mouse distances.
    const double v = std::max(0.0, std::trunc(k->get_value(0)));
    scale_ = static_cast<float>(std::exp2(v));
    if (NI::Knob* s = node() ? op()->knob("zoomScale") : nullptr)
        s->set_value(scale_);
    return 1;
}

int ZoomWindowKnob::windowSize() const
{
    switch (sizePreset_) {
    case 0:
        return 50;
    case 1:
        return 100;
    case 2:
        return 200;
    case 3:
        return customSize_;
    default:
        return 0;
    }
}

// keepTrack_ lasts for one call: it is cleared here, and true tells the caller that the track
// stays. Otherwise the index falls back to -1.
bool ZoomWindowKnob::resetTrack()
{
    if (keepTrack_) {
        keepTrack_ = false;
        return true;
    }
    trackIndex_ = -1;
    return false;
}

// lock_ guards both maps, which share their keys.
void ZoomWindowKnob::clearBuffers()
{
    std::lock_guard<std::mutex> hold(lock_);
    buffers_.clear();
    names_.clear();
}

void ZoomWindowKnob::setBuffer(std::uint64_t camera, const boost::shared_ptr<ImageDisplayBuffer>& buffer,
                               const std::string& name)
{
    std::lock_guard<std::mutex> hold(lock_);
    buffers_[camera] = buffer;
    names_[camera] = name;
}

// Takes no lock, because draw_handle() calls it with lock_ held and one thread cannot lock a
// std::mutex twice. The pointer is borrowed and lasts only while a shared pointer keeps the
// buffer.
ImageDisplayBuffer* ZoomWindowKnob::findBuffer(std::uint64_t camera) const
{
    auto it = buffers_.find(camera);
    return it == buffers_.end() ? nullptr : it->second.get();
}

std::size_t ZoomWindowKnob::bufferCount() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return buffers_.size();
}

// Windows stand side by side from the top left of the visible area. With size 100, left 0 and top
// 1080, window 1 covers x 101 to 201 and y 980 to 1080. Drawing and picking share this box, so
// they agree.
NI::Box ZoomWindowKnob::windowBox(const NI::ViewerContext* ctx, int n) const
{
    const int s = windowSize();
    const NI::Box& visible = ctx->format();
    const int vx = visible.x(), vt = visible.t();
    return NI::Box(vx + 1 + n * s, vt - s, vx + 1 + (n + 1) * s, vt);
}

// n is the place in the feature list, which is also the window's number, and not the camera id.
vnl_double_2 ZoomWindowKnob::trackFeaturePosition(int n) const
{
    if (n < 0)
        return vnl_double_2(0.0, 0.0);
    const FeatureTrack::FeatureList& features = track_.getFeatures();
    if (static_cast<std::size_t>(n) >= features.size())
        return vnl_double_2(0.0, 0.0);
    return std::next(features.begin(), n)->second.getPosition();
}

void ZoomWindowKnob::setTrackFeaturePosition(int n, const vnl_double_2& p)
{
    FeatureTrack::FeatureList& features = track_.getFeatures();
    if (n < 0 || static_cast<std::size_t>(n) >= features.size())
        return;
    std::next(features.begin(), n)->second.setPosition(p[0], p[1]);
}

void ZoomWindowKnob::draw_handle(NI::ViewerContext* ctx)
{
    if (!ctx)
        return;
    // This pass has the viewer's GL context: textures released meanwhile go now.
    ImageDisplayBuffer::deleteReleasedTextures();
    // These tests follow the clean-up, so released textures go even when no track is left.
    if (!hasTrack() || ctx->transform_mode() != 0)
        return;
    if (ctx->what() >= NI::ViewerContext::FIRST_EVENT) {
        buildHandles(ctx);
        return;
    }
    if (ctx->what() != NI::ViewerContext::DRAW_LINES)
        return;
    const NI::Box& viewport = ctx->format();
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, viewport.w(), 0, viewport.h(), 0, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glDisable(GL_DEPTH_TEST);
    // Drawing does not wait for a thread that is storing buffers. If the lock is taken, this pass
    // shows no windows but still restores the GL state.
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (hold.owns_lock()) {
        // n also counts features without a buffer, so a window keeps the slot that buildHandles()
        // gives the same feature.
        int n = 0;
        for (const auto& f : track_.getFeatures()) {
            if (findBuffer(f.first))
                drawWindow(ctx, n, f.first, f.second.getPosition());
            ++n;
        }
        hold.unlock();
    }
    glEnable(GL_DEPTH_TEST);
    glPopAttrib();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
}

// Needs lock_ held and a buffer stored for the camera. The window stays in place; magnifying means
// stretching a smaller part of the texture over it.
void ZoomWindowKnob::drawWindow(NI::ViewerContext* ctx, int n, std::uint64_t camera, const vnl_double_2& feature)
{
    ImageDisplayBuffer* buffer = findBuffer(camera);
    const std::string& name = names_[camera];
    const float fs = 0.6f * static_cast<float>(NI::GetUIntPreference(NI::kUIFontSize));
    const NI::OutputContext ui = uiContext();
    const NI::Box w = windowBox(ctx, n);
    const float xl = static_cast<float>(w.x()), xr = static_cast<float>(w.r());
    const float yb = static_cast<float>(w.y()), yt = static_cast<float>(w.t());
    const float cx = (xl + xr) / 2, cy = (2.f * yt - static_cast<float>(windowSize())) / 2;
    // Half the side of the part shown, in input pixels: a window of 100 at scale 4 with scaleX 1
    // gives 12.5, so 25 pixels fill 100 units. The small term keeps the divisor above 0.
    const double h = windowSize() * ui.scaleX() * 0.5 / (scale_ + 1.1920929e-07);
    const double px = ui.scaleX() * feature[0] + ui.translateX(), py = ui.scaleY() * feature[1] + ui.translateY();
    const NI::Box& b = buffer->box();
    // Texture coordinates run from 0 to 1 over the buffer's box. With px 500, h 12.5 and a box
    // that starts at 438 and is 125 wide, sL is 49.5 / 125 = 0.396 and sR is 74.5 / 125 = 0.596.
    const float sL = static_cast<float>((px - b.x() - h) / buffer->width());
    const float sR = static_cast<float>((px - b.x() + h) / buffer->width());
    const float tB = static_cast<float>((py - b.y() - h) / buffer->height());
    const float tT = static_cast<float>((py - b.y() + h) / buffer->height());
    glBindTexture(GL_TEXTURE_2D, buffer->texture());
    // Nearest keeps magnified pixels as sharp squares. This filter has to be set too: GL's default
    // wants mipmaps, and only level 0 is uploaded.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glEnable(GL_TEXTURE_2D);
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
    NI::glColor(1);
    glBegin(GL_QUADS);
    glTexCoord2f(sL, tB);
    glVertex2f(xl, yb);
    glTexCoord2f(sL, tT);
    glVertex2f(xl, yt);
    glTexCoord2f(sR, tT);
    glVertex2f(xr, yt);
    glTexCoord2f(sR, tB);
    glVertex2f(xr, yb);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    NI::glColor(0xffffffffu);
    glBegin(GL_LINE_LOOP);
    glVertex2f(xl, yb);
    glVertex2f(xr, yb);
    glVertex2f(xr, yt);
    glVertex2f(xl, yt);
    glEnd();
    glColor4f(1.f, 1.f, 1.f, 1.f);
    glBegin(GL_LINES);
    glVertex2f(cx - 5, cy);
    glVertex2f(cx + 5, cy);
    glVertex2f(cx, cy - 5);
    glVertex2f(cx, cy + 5);
    glEnd();
    NI::glColor(0xffffffffu);
    NI::gl_text(name.c_str(), xl + 1.5f * fs, yt - 2.5f * fs, 0.f);
    // The windows share one size, so the first alone carries the resize handle, at its lower right
    // corner.
    if (n == 0)
        make_handle(NI::ViewerContext::HANDLE_POINT, ctx, resizeCallback, 0, xr, yb, 0, 10);
}

// Goes by the track alone, so a window can be picked before its buffer has arrived. The n given to
// begin_handle() is the index that windowDragCallback() uses to find the feature.
void ZoomWindowKnob::buildHandles(NI::ViewerContext* ctx)
{
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    const int count = static_cast<int>(track_.getFeatures().size());
    for (int n = 0; n < count; ++n) {
        const NI::Box w = windowBox(ctx, n);
        begin_handle(NI::ViewerContext::HANDLE_PICK_AREA, ctx, windowDragCallback, n, 0, 0, 0, 7);
        NI::gl_quadi(w.x(), w.y(), w.r(), w.t());
        end_handle(ctx);
        if (n == 0)
            make_handle(NI::ViewerContext::HANDLE_POINT, ctx, resizeCallback, 0, static_cast<float>(w.r()),
                        static_cast<float>(w.y()), 0, 10);
    }
    glPopAttrib();
}

bool ZoomWindowKnob::windowDragCallback(NI::ViewerContext* ctx, NI::Knob* knob, int index)
{
    auto* k = dynamic_cast<ZoomWindowKnob*>(knob);
    if (!k || !ctx)
        return false;
    switch (ctx->what()) {
    case NI::ViewerContext::PUSH:
        k->dragging_ = true;
        k->mouse0x_ = ctx->x();
        k->mouse0y_ = ctx->y();
        // Each drag works from this start instead of adding steps, so rounding does not build up.
        k->feature0_ = k->trackFeaturePosition(index);
        return true;
    case NI::ViewerContext::DRAG: {
        if (!k->dragging_)
            return false;
        // The magnified picture follows the mouse under the fixed cross-hair;
        // viewer y grows upwards here.
        const double x = k->feature0_[0] + (k->mouse0x_ - ctx->x()) / k->scale_;
        // At scale 4, a mouse 40 units above its start lowers the feature's y by 10.
        const double y = k->feature0_[1] + (k->mouse0y_ - ctx->y()) / k->scale_;
        k->setTrackFeaturePosition(index, vnl_double_2(x, y));
        if (NI::Op* op = k->op())
            op->asapUpdate();
        return true;
    }
    case NI::ViewerContext::RELEASE:
    case NI::ViewerContext::DRAG_FINISHED:
        if (k->dragging_) {
            // Cleared before changed(), so a RELEASE followed by DRAG_FINISHED reports one change.
            k->dragging_ = false;
            k->changed();
        }
        return false;
    default:
        return false;
    }
}

bool ZoomWindowKnob::resizeCallback(NI::ViewerContext* ctx, NI::Knob* knob, int index)
{
    auto* k = dynamic_cast<ZoomWindowKnob*>(knob);
    NI::Op* op = k ? k->op() : nullptr;
    NI::Knob* preset = op ? op->knob("zoomWindowSizePreset") : nullptr;
    NI::Knob* size = op ? op->knob("zoomWindowSize") : nullptr;
    if (!preset || !size || !ctx)
        return false;
    if (ctx->what() == NI::ViewerContext::PUSH)
        return true;
    if (ctx->what() != NI::ViewerContext::DRAG)
        return false;
    // Read before the preset changes, because windowSize() depends on it.
    const int left = ctx->format().x() + 1 + index * k->windowSize();
    preset->set_value(3);
    // With the left edge at 1 and the mouse at 151.7 the size becomes 151 - 1 = 150. Left of the
    // edge it stops at 0.
    size->set_value(std::max(0.0, std::floor(static_cast<double>(ctx->x())) - left));
    return true;
}

// ---- ZoomWindowManager ------------------------------------------------------

std::uint64_t ZoomWindowManager::displayHash(const NI::Iop& input, float gain, float gamma, const NI::LUT* lut)
{
    // Mixes the input's state with the settings that shape the displayed bytes, so update() can
    // spot a stale buffer by comparing one number.
    NI::Hash h(input.hash().value());
    h.append(gain);
    h.append(gamma);
    if (lut)
        lut->append(h);
    return h.value();
}

// Fills the buffer with the input's pixels as the viewer would show them. On false the buffer may
// be half filled and is to be dropped; exceptions from the input also end as false.
bool ZoomWindowManager::fetchTile(NI::Iop& input, const NI::LUT* lut, const NI::Box& box, ImageDisplayBuffer& buffer,
                                  float gain, float gamma)
{
    try {
        if (NI::Op::ambrelBusy() || !lut)
            return false;
        if (!buffer.allocate(box))
            return false;
        const NI::ChannelSet rgb(NI::Mask_RGB);
        input.validate(true);
        input.forget_request();
        input.request(box, rgb, 1);
        NI::Box area = box;
        area.intersect(input.info());
        // An input that hardly overlaps the box, or not at all, is no failure: the buffer stays
        // black and counts as fetched.
        if (area.w() <= 1 || area.h() <= 1)
            return true;
        NI::GeneralTile tile(input, area, rgb, true, true);
        if (input.aborted() || !tile.valid() || !tile.channels().contains(rgb))
            return false;
        const NI::Channel channels[3] = {NI::Chan_Red, NI::Chan_Green, NI::Chan_Blue};
        // With gamma 2 the exponent is 0.5: a sample of 0.125 at gain 2 becomes 0.25 and is shown
        // as 0.5.
        const double power = 1.0 / gamma;
        for (int y = area.y(); y < area.t(); ++y) {
            const float* rows[3] = {tile(channels[0], y), tile(channels[1], y), tile(channels[2], y)};
            if (!rows[0] || !rows[1] || !rows[2])
                return false;
            // Found anew for each row, since the overlap may be narrower than the buffer.
            unsigned char* out = buffer.pixelAt(area.x(), y);
            for (int x = area.x(); x < area.r(); ++x)
                for (int c = 0; c < 3; ++c) {
                    // A negative (or not-a-number) product has no power: it counts as 0.
                    const double v = static_cast<double>(rows[c][x]) * gain;
                    const double shown = v > 0.0 ? std::pow(v, power) : 0.0;
                    // Clamped before the cast below, because converting a double outside the range
                    // of unsigned char is undefined. 300 becomes 255.
                    const double byte = lut->to_byte(static_cast<float>(shown));
                    *out++ = static_cast<unsigned char>(std::clamp(std::trunc(byte), 0.0, 255.0));
                }
        }
        return true;
    } catch (...) {
        return false;
    }
}

// Brings the buffer of each feature in the track up to date. It stops with false at the first
// input that cannot be read; buffers stored before that stay, and the next call skips those still
// current.
bool ZoomWindowManager::update(NI::ViewerContext*)
{
    auto* zoom = owner_ ? dynamic_cast<ZoomWindowKnob*>(owner_->knob("zoomWindow")) : nullptr;
    if (!zoom)
        return false;
    if (!zoom->hasTrack()) {
        zoom->clearBuffers();
        return true;
    }
    const NI::LUT* lut = NI::LUT::getLut(0);
    const NI::ViewerContext* viewer = NI::activeViewerContext();
    const float gain = viewer ? viewer->gain() : 1.f, gamma = viewer ? viewer->gamma() : 1.f;
    const NI::OutputContext& out = owner_->outputContext();
    const double h = zoom->windowSize() * out.scaleX() * 0.5 / zoom->scale();
    bool haveRig = false;
    CameraRigDefinition rig;
    for (const auto& f : zoom->track().getFeatures()) {
        // Camera n is the operator's flat input n, as the rig numbers them.
        const int n = f.first < static_cast<std::uint64_t>(owner_->inputs())
                          ? owner_->inputForCamera(static_cast<int>(f.first), 0)
                          : -1;
        // n is -1 for a camera id beyond the operator's inputs.
        auto* input = n >= 0 ? dynamic_cast<NI::Iop*>(owner_->input(n)) : nullptr;
        if (!input || input->aborted())
            return false;
        input->validate(true);
        const std::uint64_t hash = displayHash(*input, gain, gamma, lut);
        const double x = out.scaleX() * f.second.getPosition()[0] + out.translateX();
        const double y = out.scaleY() * f.second.getPosition()[1] + out.translateY();
        if (const ImageDisplayBuffer* old = zoom->findBuffer(f.first)) {
            const NI::Box& b = old->box();
            // The old buffer serves while its hash matches and the square to be shown lies inside
            // its box. With h 12.5 and a box from 438 to 563, x may run from 450.5 to just under
            // 550.5 before a new fetch.
            if (old->hash() == hash && b.x() <= x - h && x + h < b.r() && b.y() <= y - h && y + h < b.t())
                continue;
        }
        // Bounds round half to even, the centre first.
        const double u = h + 50;
        const double rx = std::nearbyint(x), ry = std::nearbyint(y);
        // For x 500 and u 62.5 the edges 437.5 and 562.5 round to 438 and 562. The 1 is added
        // because the right and top edges are exclusive.
        const NI::Box box(static_cast<int>(std::nearbyint(rx - u)), static_cast<int>(std::nearbyint(ry - u)),
                          static_cast<int>(std::nearbyint(rx + u)) + 1, static_cast<int>(std::nearbyint(ry + u)) + 1);
        boost::shared_ptr<ImageDisplayBuffer> buffer(new ImageDisplayBuffer);
        // On failure the map still holds the previous buffer, as the new one is stored only at the
        // end.
        if (!fetchTile(*input, lut, box, *buffer, gain, gamma))
            return false;
        buffer->setHash(hash);
        // The rig is asked for only once a buffer was really fetched, and then once per call.
        if (!haveRig) {
            rig = owner_->getCameraRigManager().getCameraRig(true);
            haveRig = true;
        }
        const std::string name = f.first < rig.getNumberCameras() ? rig.getCamera(f.first).getName() : std::string();
        zoom->setBuffer(f.first, buffer, name);
    }
    return true;
}

} // namespace Research
} // namespace Quennel
