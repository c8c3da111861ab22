// The tracker's zoom window, the custom knob "zoom_window": a magnified live
// view of the one selected track's search area in the viewer's top-left
// corner. Dragging in it moves the track under a fixed centre cross, its
// corner resizes it and a Shift-drag changes its magnification. It also
// holds the marker that snapping moves the track onto.
//
// The image is an 8-bit RGB copy of the search area read through the
// track's perspective view, kept in the host's image cache under a hash of
// everything it is read from. Only the zoom window of the node's first
// operator is refreshed and drawn.
#pragma once

#include <Tracker/GLTextureHolder.h>
#include <Tracker/ImageBuffer.h>
#include <Tracker/KeypointFinder.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Lock.h>

#include <pthread.h>

#include <cfloat>
#include <cstdint>

namespace Norv {
namespace Image {
class Op;
class ViewerContext;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class Tracker4Iop;

class ZoomWindow_Knob : public Norv::Image::Knob {
public:
    ZoomWindow_Knob(Norv::Image::Knob_Closure* f, const char* name, const char* label = nullptr);
    ~ZoomWindow_Knob() override;

    const char* Class() const override { return "ZoomWindow_Knob"; }
    bool build_handle(Norv::Image::ViewerContext* ctx) override;
    void draw_handle(Norv::Image::ViewerContext* ctx) override;

    // The seven knobs of the window, right after the custom knob.
    void addKnobs(Norv::Image::Knob_Callback f);
    // True for the three knobs that change the window's size or zoom.
    bool knobChanged(Norv::Image::Knob* k, Tracker4Iop* op);

    // Makes the image current for the row of op's records; true when it is.
    bool grabImage(int row, Tracker4Iop* op, Norv::Image::ViewerContext* viewer, bool force);
    bool isShown(Norv::Image::ViewerContext* ctx, Norv::Image::Op* op) const;
    // x0, y0, x1, y1 in viewport pixels; empty at the corner without an image.
    void windowRect(Norv::Image::ViewerContext* ctx, int rect[4]) const;
    // W and H of the window for a size mode; false until an image is held.
    bool windowSize(int mode, int& width, int& height) const;
    // Viewport pixels per image pixel (W / search width), before magnification.
    float zoomRatio() const;

    // Searches the image for a marker of the snap mode; sets the marker, or
    // clears it when none is found or snapping is off.
    bool findMarker();
    bool hasMarker() const { return markerX != -FLT_MAX && markerY != -FLT_MAX; }
    void markerPosition(float& x, float& y) const
    {
        x = markerX;
        y = markerY;
    }
    // The marker as the input pixel it shows (operator pixels): the image is
    // read through the track's view, whose pixels match the input's only
    // near the equator at fov 1. x is kept within half a turn of markerX.
    // False without a marker or a view to map it through.
    bool markerInInput(Tracker4Iop* op, float& x, float& y) const;

    static bool dragTrackCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool resizeCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);
    static bool magnifyCallback(Norv::Image::ViewerContext* ctx, Norv::Image::Knob* knob, int index);

    int behaviour = 0;
    int sizeMode = 2;
    float windowSizeWH[2] = {200, 200}; // "zoom_window_wh_size", viewer pixels
    float windowWidth() const { return windowSizeWH[0]; }
    float windowHeight() const { return windowSizeWH[1]; }
    int magnificationMode = 0;
    float magnification = 1.0f;
    int filterMode = 1;
    int savedViewport[4] = {-1, -1, -1, -1};    // x, y, r, t
    int savedVisibleArea[4] = {-1, -1, -1, -1}; // x, y, r, t
    int snapMode = 0;
    BlobKeypointFinder blobFinder;     // "1\tblobs"
    CornerKeypointFinder cornerFinder; // "2\tcorners"
    float markerX = -FLT_MAX;          // the image's view, operator (proxy) pixels; -FLT_MAX: none
    float markerY = -FLT_MAX;
    Norv::Image::Lock lock; // the image, the boxes, trackIndex and imageHash
    bool dragging = false;
    int pressX = -1, pressY = -1;
    float dragStartA = -1.0f, dragStartB = -1.0f;
    int hoverX = -1, hoverY = -1;
    int trackIndex = -1;
    Norv::Image::ImageBuffer<unsigned char> image; // RGB, rows bottom to top
    int grabBox[4] = {0, 0, 0, 0};                 // inclusive x0, y0, x1, y1
    float searchBox[4] = {0, 0, 0, 0};             // left, bottom, right, top
    float patternBox[4] = {0, 0, 0, 0};            // right and top one pixel in
    float centreInPatternX = 0, centreInPatternY = 0;
    float viewCentre[2] = {0, 0}; // the view the image was read through
    float viewFov = 1;
    bool viewIsInput = false; // no view: the image holds the input's pixels
    std::uint64_t imageHash = 0;
    pthread_rwlock_t cacheLock; // the host image cache's zoom entries
    GLTextureHolder texture;

private:
    void drawWindow(Norv::Image::ViewerContext* ctx, Tracker4Iop* op);
    void drawOverlays(Norv::Image::ViewerContext* ctx, Tracker4Iop* op, const int rect[4], int height, float aspect);
    bool readCachedImage(const Norv::Image::Hash& hash, int w, int h, ZoomWindow_Knob* first);
    void writeCachedImage(const Norv::Image::Hash& hash, int w, int h, ZoomWindow_Knob* first);
};

} // namespace Research
} // namespace Quennel
