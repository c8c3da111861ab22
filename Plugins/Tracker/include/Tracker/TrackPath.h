// The path of one track in the viewer: a line through the track's positions
// from its first to its last tracking key, small squares at the keys of its
// enable column and, while it is selected, its key positions as points
// (coloured by the tracking error on request).
//
// The line is cached: it is sampled again only when the key data or the
// zoom-dependent thresholds change, and not while other rows are being
// dragged. Values are the table's (full-resolution pixels); the drawing
// applies the operator's proxy mapping.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace Norv {
namespace Image {
class KnobTable;
class OutputContext;
class ViewerContext;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class Tracker4Iop;

// What one draw of a path needs besides the cache; filled by update.
struct TrackPathStyle {
    Norv::Image::KnobTable* table = nullptr; // null: nothing is drawn
    int row = -1;
    float areaThreshold = 0;   // 25 square screen pixels of bend, in image units
    float lengthThreshold = 0; // a 16-screen-pixel step, squared
    int formatWidth = 0;
    double errorMin = 0, errorMax = 0, errorRange = 0;
    bool showPoints = false;
    bool outsideRange = false; // the frame lies outside the key range
    float trackColour[3] = {0, 0, 0};
    float nodeColour[3] = {0, 0, 0};
    float dimColour[3] = {0, 0, 0};
};

class TrackPath {
public:
    TrackPath();

    void setRow(int r) { row = r; }
    // Draws the row's path for the operator in passes 4 and 5.
    void draw(Norv::Image::ViewerContext* ctx, Tracker4Iop* op);
    // Refreshes the cache and fills the style; true when there is a
    // consistent path to draw.
    bool update(Norv::Image::ViewerContext* ctx, TrackPathStyle& style, const Norv::Image::OutputContext& context,
                Tracker4Iop* op);
    // Appends the sampled points after P0 up to and including P1 on (t0, t1].
    void sample(const TrackPathStyle& style, int depth, std::vector<std::pair<float, float>>& points,
                std::vector<std::int32_t>& visibility, double t0, double t1, double x0, double y0, double x1,
                double y1);
    bool isConsistent() const;
    // Points, key squares and the line of an updated cache.
    void drawPrepared(Norv::Image::ViewerContext* ctx, const TrackPathStyle& style,
                      const Norv::Image::OutputContext& proxy, Tracker4Iop* op);

    // 32-bit FNV-1 over the little-endian bytes of time, x, y and error of
    // every key in turn.
    static std::uint32_t keyDataHash(const std::vector<double>& times, const std::vector<double>& xs,
                                     const std::vector<double>& ys, const std::vector<double>& errors);

    int row = 0;
    std::uint64_t pathHash = 0;
    int keyCount = 0;
    std::vector<double> keyTimes;
    std::vector<double> keyX, keyY;
    std::vector<double> keyError;
    std::vector<float> lineX, lineY;
    std::vector<std::int32_t> lineVisible;
    bool skippedLast = false;

private:
    // Column 0 is not 0 at t, and the key interval of column 2 that the
    // table reports for t does not jump across the seam.
    bool visibleAt(const TrackPathStyle& style, double t) const;
};

// Packed 0xRRGGBBAA colours: each channel halved and summed.
std::uint32_t averageColour(std::uint32_t a, std::uint32_t b);
// Red, green and blue of a packed colour, 0..1.
void unpackColour(std::uint32_t rgba, float rgb[3]);
// Green at 0 through yellow at 0.5 to red at 1 (e is clamped); alpha 1.
void errorColour(double e, float rgba[4]);

} // namespace Research
} // namespace Quennel
