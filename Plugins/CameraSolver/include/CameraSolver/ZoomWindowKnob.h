#pragma once
// The zoom window: magnified views of the cameras' input images around the
// features of one match, in a row along the top of the viewer. Dragging in
// a view moves that feature; the release writes the match back.
#include <Norv/Image/Box.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/ViewerContext.h>

#include <libTessimVR/Rig/qnFeatureTrack.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Norv {
namespace Image {
class Iop;
class LUT;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class CameraSolverPlugin;

// One camera's fetched pixels as 8-bit RGB, rows bottom-up, and the texture
// made from them the first time they are drawn.
class ImageDisplayBuffer {
public:
    ImageDisplayBuffer() = default;
    ~ImageDisplayBuffer();
    ImageDisplayBuffer(const ImageDisplayBuffer&) = delete;
    ImageDisplayBuffer& operator=(const ImageDisplayBuffer&) = delete;

    // Drops earlier pixels and texture; all bytes 0. False when out of memory.
    bool allocate(const Norv::Image::Box& box);
    unsigned char* pixels() const { return pixels_; }
    unsigned char* pixelAt(int x, int y) const;
    const Norv::Image::Box& box() const { return box_; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool isEmpty() const { return !pixels_ || width_ <= 0 || height_ <= 0; }
    void setHash(std::uint64_t h) { hash_ = h; }
    std::uint64_t hash() const { return hash_; }
    // Made and uploaded once; 0 without pixels. Needs the viewer's GL context.
    unsigned texture();

    // Textures of buffers released since, deleted where the viewer's GL
    // context is current (the zoom window's draw pass).
    static void deleteReleasedTextures();

private:
    void release();

    Norv::Image::Box box_{0, 0, 1, 1};
    int width_ = 0, height_ = 0;
    unsigned char* pixels_ = nullptr;
    std::uint64_t hash_ = ~std::uint64_t(0);
    unsigned texture_ = 0;
};

class ZoomWindowKnob : public Norv::Image::Knob {
public:
    ZoomWindowKnob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr) : Knob(f, name, label)
    {}
    ~ZoomWindowKnob() override;
    const char* Class() const override { return "ZoomWindowKnob"; }
    bool build_handle(Norv::Image::ViewerContext* ctx) override { return ctx && ctx->viewer_mode() == 0; }
    void draw_handle(Norv::Image::ViewerContext* ctx) override;

    void knobs(Norv::Image::Knob_Callback f);
    int knobChanged(Norv::Image::Knob* k);
    int windowSize() const;
    float scale() const { return scale_; }

    bool hasTrack() const { return trackIndex_ >= 0; }
    int trackIndex() const { return trackIndex_; }
    const FeatureTrack& track() const { return track_; }
    void setTrack(int index, const FeatureTrack& track)
    {
        trackIndex_ = index;
        track_ = track;
    }
    // With the keep flag set only the flag goes (true: the match stays shown).
    bool resetTrack();
    void setKeepTrack(bool keep) { keepTrack_ = keep; }
    bool keepTrack() const { return keepTrack_; }

    void clearBuffers();
    void setBuffer(std::uint64_t camera, const boost::shared_ptr<ImageDisplayBuffer>& buffer, const std::string& name);
    ImageDisplayBuffer* findBuffer(std::uint64_t camera) const;
    std::size_t bufferCount() const;
    // Viewer rectangle of view n.
    Norv::Image::Box windowBox(const Norv::Image::ViewerContext* ctx, int n) const;
    vnl_double_2 trackFeaturePosition(int n) const;
    void setTrackFeaturePosition(int n, const vnl_double_2& p);

    static bool windowDragCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool resizeCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);

private:
    void drawWindow(Norv::Image::ViewerContext* ctx, int n, std::uint64_t camera, const vnl_double_2& feature);
    void buildHandles(Norv::Image::ViewerContext* ctx);

    int sizePreset_ = 2;
    int magnification_ = 1;
    int customSize_ = 200;
    float scale_ = 2.0f;
    int trackIndex_ = -1;
    FeatureTrack track_;
    bool keepTrack_ = false;
    mutable std::mutex lock_;
    std::map<std::uint64_t, boost::shared_ptr<ImageDisplayBuffer>> buffers_;
    std::map<std::uint64_t, std::string> names_;
    bool dragging_ = false;
    float mouse0x_ = 0, mouse0y_ = 0;
    vnl_double_2 feature0_{0.0, 0.0};
};

class ZoomWindowManager {
public:
    explicit ZoomWindowManager(CameraSolverPlugin* owner) : owner_(owner) {}
    // Fetches the pictures of the shown match; false when a fetch failed.
    bool update(Norv::Image::ViewerContext* ctx);

    static std::uint64_t displayHash(const Norv::Image::Iop& input, float gain, float gamma,
                                     const Norv::Image::LUT* lut);
    // The input's red, green and blue over the box as display bytes.
    static bool fetchTile(Norv::Image::Iop& input, const Norv::Image::LUT* lut, const Norv::Image::Box& box,
                          ImageDisplayBuffer& buffer, float gain, float gamma);

private:
    CameraSolverPlugin* owner_;
};

} // namespace Research
} // namespace Quennel
