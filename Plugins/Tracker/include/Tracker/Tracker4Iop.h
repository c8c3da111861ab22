// The lat-long tracker node: one lat-long input, one track record per row of
// its "tracks" table, rendered as it is or turned by pan_tilt_roll.
//
// The host makes several objects of one node; the first (firstOp) holds the
// master records whose flags and key-frame stores all objects share.
//
// Rotation of the render, pinned here because the tracking that fills
// pan_tilt_roll must agree with it: M = identity.rotateZ(roll)
// .rotateX(-tilt).rotateY(pan) with the host's post-multiplying Matrix4
// (angles in radians), q = Quaternion(M), and the lat-long rotation runs
// with q^-1 = (w, -x, -y, -z) / |q|^2.
#pragma once

#include <Tracker/KeyFrameStore.h>
#include <Tracker/TrackState.h>

#include <PluginBase/qirPlanarIop.h>

#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Hash.h>
#include <Norv/Image/Lock.h>
#include <Norv/Image/Quaternion.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class Knob;
class KnobTable;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

class Tracker4Iop;

// Rows whose handles are being dragged. Every operator has one; insert,
// erase and othersAdjusting act on the set of the node's first operator
// (nothing without one).
struct AdjustingRows {
    Tracker4Iop* owner = nullptr;
    Norv::Image::Lock lock;
    std::set<int> rows;
    void setOperator(Tracker4Iop* op) { owner = op; }
    void insert(int row);
    void erase(int row);
    // True when rows other than this one are being dragged.
    bool othersAdjusting(int row);
};

// Column numbers of the "tracks" table.
enum TrackColumn : int {
    kColEnable = 0,
    kColName = 1,
    kColTrackX = 2,
    kColTrackY = 3,
    kColOffsetX = 4,
    kColOffsetY = 5,
    kColLongitude = 6,
    kColLatitude = 7,
    kColFov = 8,
    kColPan = 9,
    kColTilt = 10,
    kColRoll = 11,
    kColError = 12,
    kColErrorMin = 13,
    kColErrorMax = 14,
    kColPatternX = 15, // .. 18: x, y, r, t
    kColSearchX = 19,  // .. 22
    kColKeyTrack = 23,
    kColKeySearchX = 24,  // .. 27
    kColKeyPatternX = 28, // .. 31
    kColKeyCentreOffsetX = 32,
    kColKeyCentreOffsetY = 33,
    kTrackColumnCount = 34
};

// The fov a track's view may have: below 0.5 the view holds fewer pixels
// than the footage and positions lose their accuracy with them; above 8 a
// pattern covers a pixel or two of the footage.
constexpr double kFovMin = 0.5, kFovMax = 8;
// "column fov is 12; it takes a number from 0.5 to 8", or empty for a fov in range.
std::string fovOutsideRange(double fov);

// Values of the transform knob.
enum TrackerTransform : int { kTransformNone = 0, kTransformStabilize = 1, kTransformMatchMove = 2 };

class Tracker4Iop : public ResearchQirPlanarIop {
public:
    explicit Tracker4Iop(Norv::Image::Node* node);
    ~Tracker4Iop() override;

    static const std::string& registeredClassName(); // "S_Tracker1_0"
    static const char* aliasClassName() { return "VR_LatLongTracker1_0"; }
    static const std::string& versionString(); // "S_Tracker 1.0v2"
    static const std::string& helpTextString();

    void _validate(bool for_real) override;
    void knobs(Norv::Image::Knob_Callback f) override;
    int knob_changed(Norv::Image::Knob* k) override;
    void build_handles(Norv::Image::ViewerContext* ctx) override;
    void draw_handle(Norv::Image::ViewerContext* ctx) override;
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    void setOutputContext(const Norv::Image::OutputContext& ctx) override;
    void append(Norv::Image::Hash& h) override;
    int split_input(int input) const override;
    const Norv::Image::OutputContext& inputContext(int input, int n, Norv::Image::OutputContext& out) const override;
    const char* node_help() const override { return helpTextString().c_str(); }
    const char* Class() const override { return registeredClassName().c_str(); }
    const char* displayName() const override { return "S_Tracker"; }
    int doPreValidate(Norv::Image::ViewerContext* ctx = nullptr,
                      Norv::Image::PreValidateContext* pre = nullptr) override;
    void planInputRequests(const Norv::Image::Box& box, const Norv::Image::ChannelSet& channels, int count,
                           Norv::Image::RequestList& requests) override;
    // Whole planes, never through the disk cache.
    void renderPlane(Norv::Image::ImagePlane& plane) override;
    bool rendersInStripes() const override { return false; }
    int planeLayoutPreference() const override { return Norv::Image::kPackedLayout; }
    int spanLength(int, int b, int, int d) const override { return d - b; }

    // Viewer entry points (ViewerEntryPoints.cpp): the placement knob's
    // drawing, the centring request and the pan, tilt and roll markers.
    void addPlacementKnobHandles(Norv::Image::ViewerContext* ctx);
    void centreViewerOnTracks(Norv::Image::ViewerContext* ctx);
    void drawTransformHandles(Norv::Image::ViewerContext* ctx);

    // The first operator of the node as a tracker; null when it is not one.
    Tracker4Iop* firstTracker() const;
    // The smaller of this object's and the first operator's record counts.
    int trackCount() const;
    // Rows below trackCount whose master record is selected, ascending.
    std::vector<int> selectedTracks() const;
    std::string uniqueTrackName(const std::string& prefix) const;
    // Follows the table's row count (also in the first operator).
    void resizeTracks(int count);
    bool buildTrackAndKeyFrameList(TrackAndKeyFrameList& list) const;
    static std::uint64_t trackAndKeyFrameListHash(const TrackAndKeyFrameList& list);
    void readKeyFramePreviews(bool allowWhileBusy);
    // The refresh after a viewer drag (tracking actions).
    void handleMouseRelease();

    // Tracking actions (TrackerActions.cpp): runs over frames, key-frame
    // tracking, keys, selection, averaging, grab presets and twins.
    void trackRange(int first, int last, int step);
    void keyReTrack(int row, float frame);
    void keyTrackAll();
    void setKeyFrames();
    void handleKeyFrameClick();
    void handleTableChange();
    void updateSelection(int request, bool apply);
    void averageTracks(const std::vector<int>& rows);
    int addTrack();
    void deleteSelectedTracks();
    void updateGrabBehaviourKnobs();
    void mirrorLinkedKnob(Norv::Image::Knob* changed, const char* name, const char* twin);
    // The Transform knobs from the role tracks (TrackerRotation.cpp).
    void updateRotationFromTracks();
    void computeRotationAt(double t);
    void resetUnusedRotations();
    bool hasPanTrack() const;
    bool hasTiltTrack() const;
    bool hasRollTrack() const;
    // The render's rotation from pan_tilt_roll, already inverted.
    Norv::Image::Quaternion renderRotation() const;

    std::vector<TrackState>& records() { return trackRecords; }
    TrackValueStore& enableValues() { return enableStore; }
    TrackValueStore& positionValues() { return positionStore; }
    TrackValueStore& offsetValues() { return offsetStore; }
    TrackValueStore& latLongValues() { return latLongStore; }
    TrackValueStore& patternBoxValues() { return patternBoxStore; }
    TrackValueStore& searchBoxValues() { return searchBoxStore; }
    TrackValueStore& errorValues() { return errorStore; }
    TrackValueStore& errorRangeValues() { return errorRangeStore; }

    // Knob handles, in the order knob_changed recognises them by.
    enum KnobHandle : int {
        kTrackNext,
        kTrackToEnd,
        kTrackPrev,
        kTrackStop,
        kTrackToStart,
        kTrackFwdRange,
        kTrackBkwdRange,
        kTrackReset,
        kClearOffset,
        kGrabPattern,
        kGrabBehaviour,
        kGrablinkGrabBehaviour,
        kGrablinkGrabInterval,
        kGrablinkErrorAbove,
        kGrablinkErrorBelow,
        kSetKeyFrame,
        kDeleteKeyFrame,
        kClearAll,
        kClearBkwd,
        kClearFwd,
        kAddTracks,
        kRetrackOnMoveLink,
        kCreateKeyOnMoveLink,
        kAutotracksDeleteKeyframesLink,
        kKeyTrackAll,
        kKeyTrackCurrent,
        kGrabInterval,
        kGrabErrorAbove,
        kGrabErrorBelow,
        kKnobHandleCount
    };

    Norv::Image::Knob* knobHandles[kKnobHandleCount] = {};
    bool add_tracks = false;
    Norv::Image::ChannelSet channels;
    int pretrack_filter = 0;
    bool adjust_for_luminance_changes = false;
    int warp = 1;
    int max_iter = 100;
    double epsilon = 0.01;
    double max_error = 0.2;
    bool clamp_footage = true;
    double grab_error_above = 0.001;
    double grablink_error_above = 0.001;
    double grab_error_below = 0;
    double grablink_error_below = 0;
    int grab_interval = 0;
    int grablink_grab_interval = 0;
    int grab_behaviour = 1;
    bool auto_regrab_pattern = false;
    bool regrab_when_offset = true;
    bool retrack_on_move = false;
    bool retrack_on_move_link = false;
    bool create_key_on_move = false;
    bool create_key_on_move_link = false;
    bool autotracks_delete_keyframes = true;
    bool autotracks_delete_keyframes_link = true;
    int max_number_of_keyframe_tracks_to_display = 0;
    bool update_viewer = false;
    bool center_viewer = false;
    bool predict_track = false;
    bool clear_actions_remove_keyframes = true;
    Norv::Image::Knob* initial_placement = nullptr; // viewer mouse handler (viewer tools)
    bool show_error_on_track = false;
    bool show_error_on_track_link = false;
    bool hide_progress_bar = false;
    std::vector<TrackState> trackRecords;
    int transform = kTransformNone;
    int reference_frame = 1;
    int previous_filter = -1;
    int jitter_period = 10;
    int smoothT = 0;
    int smoothR = 0;
    int smoothS = 0;
    float rotate_angle_input[3] = {0, 0, 0};
    float rotate_angle_output[3] = {0, 0, 0};
    float pan_tilt_roll[3] = {0, 0, 0};
    int filter = 1;
    float transform_pan_tilt[2] = {0, 0};
    float transform_roll[2] = {0, 0};
    int keyframe_size = 1;
    int keyframe_display = 3; // "none"
    float top_left_draw_position[2] = {0, 0};
    std::string selected_tracks;
    int mouseReleaseCallBack = -1;
    int userClickedKeyFrame = 0;
    bool rotationDirty = false;
    bool stopRequested = false;
    Norv::Image::Knob* zoom_window = nullptr; // zoom window (viewer tools)
    int selectionSerial = 0;
    Norv::Image::Lock previewLock;
    int previewTreeVersion = -1;
    AdjustingRows adjustingRows;
    // Written by every split of input 0, also from the tracks stepped on threads at once.
    std::atomic<std::uint64_t> keyFrameListHash{~std::uint64_t(0)};
    TrackValueStore enableStore;
    TrackValueStore positionStore;
    TrackValueStore offsetStore;
    TrackValueStore latLongStore;
    TrackValueStore patternBoxStore;
    TrackValueStore searchBoxStore;
    TrackValueStore errorStore;
    TrackValueStore errorRangeStore;

private:
    // An action's failure as an alert that also fails the press.
    void alertAndFail(const std::string& text);
    // Selects the rows a saved "selected_tracks" text names.
    void restoreSavedSelection(const std::string& text);
    // The refusal of the first of rows whose fov cell a view cannot have;
    // empty when all can.
    std::string refusedFov(const std::vector<int>& rows) const;
    // One line through the host's diagnostics for a track a run lost.
    void warnTrackStopped(const TrackState& t, int frame) const;
    bool runAction(Norv::Image::Knob* k);
    template <class F> void eachSelected(const char* undoName, F&& action);
    Norv::Image::Iop* validatedInput() const;
    bool hasRoleTrack(int mask) const;
    void tracksTable(Norv::Image::Knob_Callback f);
    // The viewer tools' custom knobs (mouse handler, zoom window).
    void viewerMouseKnob(Norv::Image::Knob_Callback f);
    void zoomWindowKnob(Norv::Image::Knob_Callback f);
};

Norv::Image::Op* buildTracker(Norv::Image::Node* node);

// The operator's "tracks" knob and its table; null when missing.
Norv::Image::Knob* getTracksKnob(const Norv::Image::Op* op);
Norv::Image::KnobTable* getTracksTable(const Norv::Image::Op* op);

} // namespace Research
} // namespace Quennel
