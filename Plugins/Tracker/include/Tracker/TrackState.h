// The working record of one track: one per row of the tracker's "tracks"
// table. It ties the row to the operator's value stores, the matcher
// records, the grabbed pattern, the key frames and the track's own
// perspective view.
//
// The node's first operator object holds the master records: their
// displayFlag (selected), busy (tracking), lastFrame and regrabRequested
// (changed) flags and their key-frame stores are the ones every object of the
// node reads and writes.
#pragma once

#include <Tracker/GLTextureHolder.h>
#include <Tracker/ImageBuffer.h>
#include <Tracker/KeyFrameStore.h>
#include <Tracker/MatchState.h>
#include <Tracker/TrackPath.h>

#include <Norv/Image/Format.h>

#include <memory>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class ChannelSet;
class Iop;
class ViewerContext;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class Tracker4Iop;
class TrackState;

// Per column group of the table: one array of doubles per component,
// indexed by row.
using TrackValueStore = std::vector<std::vector<double>>;

struct TrackValueRef {
    int row = 0;
    Tracker4Iop* op = nullptr;
    TrackValueStore* storage = nullptr;

    void set(int row, Tracker4Iop* op, TrackValueStore* storage)
    {
        this->row = row;
        this->op = op;
        this->storage = storage;
    }
    // Component i at the row; the caller keeps i and the row in range.
    double& at(int i) const { return (*storage)[i][row]; }
    bool valid(int i) const
    {
        return storage && i >= 0 && i < static_cast<int>(storage->size()) && row >= 0 &&
               row < static_cast<int>((*storage)[i].size());
    }
};

// User data of a track's viewer handles.
struct TrackHandleData {
    TrackState* track = nullptr;
    int row = 0;
    void set(TrackState* t, int r)
    {
        track = t;
        row = r;
    }
};

class TrackState {
public:
    TrackState();
    TrackState(const TrackState& other);
    TrackState& operator=(const TrackState& other);
    ~TrackState();

    // Lifecycle and table rows (tracker operator).
    void init(Tracker4Iop* op, int row);
    // The same with the owner's input format read once for many rows.
    void init(Tracker4Iop* op, int row, const Norv::Image::Format& inputFormat);
    void copyTrackingState(const TrackState& other);
    void resetBoxes();
    bool clearGrabbedPattern();
    void addTableRow();
    void setPosition(float x, float y);
    // setPosition for a drag or nudge of the point: past the picture's left or right edge it
    // comes in at the other, and it stops at the top and bottom rows.
    void dragPosition(float x, float y);
    void setOffset(float x, float y);
    void setPatternBox(float x, float y, float r, float t);
    void setSearchBox(float x, float y, float r, float t);
    void updateZoomWindow(bool force);
    void snapToMarker();
    bool deleteTableRow();
    void select();
    std::string name() const;
    bool usesRotationRole(int mask) const;

    // Tracking engine (its own sources).
    bool setupWarpModel();
    bool grabPattern(bool atMatchScale);
    bool commitPattern();
    bool prepareSearchImage();
    void computeSearchArea(int& x0, int& y0, int& width, int& height, const Norv::Image::MatchVector& params);
    void fillFilteredBuffer(Norv::Image::ImageBuffer<float>& out, Norv::Image::Iop* source, int x0, int x1, int y0,
                            int y1, const Norv::Image::ChannelSet& channels, int filter, bool luminance, bool clamp,
                            bool noValidate);
    bool grabSearchPreview();
    // Read in a view of fov (0: the row's fov cell now).
    bool grabKeyFrameRecord(const Norv::Image::MatchVector& params, KeyFrameRecord& record, float fov = 0);
    bool grabPatternAndPrepare(int flag);
    int trackFrame();
    void writeToTable(int frame);
    void writePointToTable(int frame, double x, double y, double error);
    bool restoreKeyFrame(float frame);
    bool keyTrackRange(float frame);
    bool keyTrackFrame(float frame);
    void deleteTrackKeysAt(int frame);
    void defaultBoxSizes(int& patternHalfSize, int& searchMargin, double& pixelAspect);
    bool setKeyFrame();
    void deleteKeyFrame(float frame);
    bool updateKeyFrameAfterMove();
    void markChangedInFirstOp();
    // A fov of 0 takes the row's fov cell now.
    Norv::Image::Iop* setupPerspectiveView(Norv::Image::Iop* input, int x0, int y0, int x1, int y1, float directionX,
                                           float directionY, int padding, float fov = 0);
    // The fov of the view the committed pattern was read in (the row's fov
    // cell when none is committed): frames are matched in a view of it.
    float referenceFov() const;
    void deleteColumnKeys(int column);
    void deleteColumnKeysAfter(int column, double t);
    void deleteColumnKeysBefore(int column, double t);
    void saveKeyFrameValues(std::vector<float>& values, const std::vector<unsigned>& columns);
    void restoreKeyFrameValues(const std::vector<float>& values, const std::vector<unsigned>& columns);
    void clearAll();
    void clearBackward();
    void clearForward();
    void clearOffset();
    void drawHandles(Norv::Image::ViewerContext* ctx, Tracker4Iop* op);
    void drawReticle(Norv::Image::ViewerContext* ctx, Tracker4Iop* op);
    // Pieces of the reticle, in viewer units of the operator's context.
    void drawBox(Norv::Image::ViewerContext* ctx, bool selected, bool enabled, Tracker4Iop* op, bool pattern);
    void drawSearchBox(Norv::Image::ViewerContext* ctx, bool selected, bool enabled, Tracker4Iop* op)
    {
        drawBox(ctx, selected, enabled, op, false);
    }
    void drawPatternBox(Norv::Image::ViewerContext* ctx, bool selected, bool enabled, Tracker4Iop* op)
    {
        drawBox(ctx, selected, enabled, op, true);
    }
    void drawOffset(Norv::Image::ViewerContext* ctx, bool selected, Tracker4Iop* op);
    void drawCentre(Norv::Image::ViewerContext* ctx, bool selected, bool enabled, const std::string& name,
                    Tracker4Iop* op);
    // Lengths of the vertical and horizontal tick and cross arms.
    void reticleArms(const Norv::Image::ViewerContext* ctx, double& vertical, double& horizontal) const;

    TrackHandleData handleData;
    TrackPath path;
    TrackValueRef enableRef;
    TrackValueRef trackRef;
    TrackValueRef offsetRef;
    TrackValueRef searchRef;
    TrackValueRef patternRef;
    TrackValueRef errorRef;
    TrackValueRef errorRangeRef;
    bool displayFlag = false; // selected
    bool busy = false;        // tracking
    float lastFrame;          // NaN until the first context
    KeyFrameStore keyFrames;
    bool regrabRequested = false; // changed
    int offsetDragMode = 0;       // drag target: 0 centre, 1 offset point
    int row = 0;
    Tracker4Iop* op = nullptr; // owner, not owned
    Norv::Image::PatternMatchState match;
    Norv::Image::MultiPatternState matchWork;
    int txIndex = 0;
    int tyIndex = 0;
    float matchScale = 1.0f;
    Norv::Image::ImageBuffer<float> searchImage;
    int previewOriginX = 0;
    int previewOriginY = 0;
    Norv::Image::ImageBuffer<unsigned char> searchPreview;
    bool previewValid = false;
    GLTextureHolder previewTexture;
    int patternX0 = 0;
    int patternY0 = 0;
    int patternW = 0;
    int patternH = 0;
    float patternCentre[2] = {0, 0};
    float grabScale = 1.0f;
    float patternFov = 0; // 0 until a pattern is committed
    bool pendingValid = false;
    int pendingX0 = 0;
    int pendingY0 = 0;
    int pendingW = 0;
    int pendingH = 0;
    float pendingScale = 0;
    float pendingTx = 0;
    float pendingTy = 0;
    float pendingCentre[2] = {0, 0};
    float pendingFov = 0;
    Norv::Image::ImageBuffer<float> patternImage;
    int framesSinceGrab = 0;
    std::shared_ptr<Norv::Image::Iop> perspective; // the track's SphericalToPerspectiveIop, shared by copies
    std::string matchMessage;                      // status text
    std::string lostReason;                        // why trackFrame last returned 0
};

} // namespace Research
} // namespace Quennel
