// The strip of key-frame thumbnails a selected track shows over the top of
// the viewer, in window pixels: one small image per key with its frame
// number, boxes and centre, an orange outline on the keys that weigh on the
// current frame, and a handle per thumbnail that jumps to its frame.
#pragma once

#include <Tracker/KeyFrameStore.h>

#include <array>
#include <map>
#include <vector>

namespace Norv {
namespace Image {
class ViewerContext;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class Tracker4Iop;

// One strip, laid out afresh on every draw.
struct KeyFrameLayout {
    std::vector<int> order;                // record indices in ascending time
    std::vector<int> positions;            // per thumbnail, its slot in order
    std::vector<std::array<int, 4>> rects; // per thumbnail x0, y0, x1, y1
    std::vector<float> scales;             // thumbnail width / pattern width
};

struct ThumbnailSize {
    int patternWidth = 0, patternHeight = 0, previewDepth = 0;
    int width = 0, height = 0;
    float scale = 1;
    // Keys whose images were never read have none.
    bool exists() const { return patternWidth != 0 || patternHeight != 0 || previewDepth != 0; }
};

// Values of keyframe_display.
enum KeyFrameDisplay : int { kKeyFramesAll = 0, kKeyFramesNearest = 1, kKeyFramesScroll = 2, kKeyFramesNone = 3 };

ThumbnailSize thumbnailSize(const KeyFrameStore& store, int record, const Tracker4Iop* op);
void layoutAll(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op);
void layoutNearest(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op);
void layoutScroll(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op);
// sortedOrder, then the layout keyframe_display picks.
void layoutStrip(const KeyFrameStore& store, KeyFrameLayout& layout, const Tracker4Iop* op);

void drawKeyFrameThumbnails(KeyFrameStore& store, Norv::Image::ViewerContext* ctx, Tracker4Iop* op);
// x = 0 and y = the lowest bottom of the strip's rectangles (2147483648
// without any), laid out without the store's lock.
void keyFrameStripBottom(const KeyFrameStore& store, const Tracker4Iop* op, float& x, float& y);
void drawKeyFrameThumbnail(KeyFrameStore& store, Norv::Image::ViewerContext* ctx, const KeyFrameRecord& record,
                           const KeyFrameLayout& layout, int thumbnail, int recordIndex, float keyTime,
                           GLTextureHolder& texture, bool& namePending, Tracker4Iop* op);
void drawWeightOutline(const KeyFrameStore& store, const KeyFrameLayout& layout, int thumbnail, float frame,
                       float keyTime);
// Deletes the textures of keys the layout no longer shows.
void pruneThumbnailTextures(std::map<float, GLTextureHolder>& textures, const std::vector<KeyFrameRecord>& records,
                            const KeyFrameLayout& layout);

} // namespace Research
} // namespace Quennel
