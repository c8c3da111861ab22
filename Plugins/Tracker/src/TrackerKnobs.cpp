// The tracker's knobs, in panel and script order, and its tracks table.
#include <Tracker/Tracker4Iop.h>

#include <Norv/Image/Knob.h>
#include <Norv/Image/KnobTable.h>
#include <Norv/Image/Knobs.h>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
namespace NI = Norv::Image;

namespace {

// The plain set for controls that neither re-render nor animate. Despite the name it is not just
// for toolbar buttons: channels, max_iter, warp and reference_frame use it too, so a change here
// reaches the Settings and Transform tabs.
constexpr std::uint64_t kToolbarButton = Knob::NO_RERENDER | Knob::NO_ANIMATION;
constexpr std::uint64_t kHiddenButton = Knob::HIDDEN | Knob::NO_RERENDER | Knob::NO_ANIMATION;
// For the toolbar copies of the pattern grab settings. NO_UNDO is what sets them apart from the
// Settings knobs they mirror, which take kToolbarButton and stay undoable.
constexpr std::uint64_t kLinkTwin = Knob::NO_UNDO | Knob::NO_RERENDER | Knob::NO_ANIMATION;
constexpr std::uint64_t kLineBool = Knob::NO_RERENDER | Knob::STARTLINE | Knob::NO_ANIMATION;
// Built from kLineBool, so a flag added there also reaches the hidden check boxes.
constexpr std::uint64_t kHiddenLineBool = Knob::HIDDEN | kLineBool;
// For hidden knobs that carry a passing event or position rather than a setting. DO_NOT_WRITE
// keeps them out of saved scripts; previous_filter takes this set with that one bit removed.
constexpr std::uint64_t kEventKnob =
    Knob::NO_CURVE_EDITOR | Knob::NO_UNDO | Knob::HIDDEN | Knob::NO_RERENDER | Knob::DO_NOT_WRITE | Knob::NO_ANIMATION;
constexpr std::uint64_t kTableButton = Knob::NO_RERENDER | Knob::NO_ANIMATION | Knob::HOST_BIT_0;

// Like the other menu lists here, this one ends with nullptr, which marks the end because no count
// is passed to Enumeration_knob.
const char* const kPretrackFilters[] = {"none", "adjust contrast", "median", nullptr};
// Each entry is a short key, a tab and then the label shown to the user, so
// "srt\tTranslate/Rotate/Scale" has the key srt.
const char* const kWarpTypes[] = {
    "t\tTranslate", "rt\tTranslate/Rotate", "st\tTranslate/Scale", "srt\tTranslate/Rotate/Scale", "a\tAffine", nullptr};
const char* const kGrabBehaviours[] = {"on first frame", "every frame", "every n frames", "if error above",
                                       "if error below", "custom",      nullptr};
// Position is value: none is 0, stabilize 1 and match-move 2. The jitter_range script in knobs()
// sets transform to 2 by number, so reordering this list would change what old scripts load as.
const char* const kTransforms[] = {"none", "stabilize", "match-move", nullptr};
const char* const kFilters[] = {"Bilinear", "Cubic", "Lanczos", nullptr};
// The keys repeat the positions, 0 to 3. An entry inserted in the middle needs the later keys
// renumbered to keep the two in step.
const char* const kKeyframeDisplays[] = {"0\tall", "1\tnearest, single line only", "2\tscroll, single line only",
                                         "3\tnone", nullptr};
const char* const kKeyframeSizes[] = {"0\t50px", "1\t100px", "2\t200px", "3\tx1", "4\tx2", "5\tx4", nullptr};
// Holds just the terminator, so a menu can be created with no entries.
const char* const kNoItems[] = {nullptr};

const char* const kRotationTooltip = "Set the pan, tilt, and roll angle, the units are in degrees.";

// The range panels: helper holds from, to, step and whether the panel was
// accepted (a cancelled panel leaves element 3 at 0).
const char* const kBackwardRangeScript =
    "knob helper.3 0; ask_values \"Enter backward tracking range\" helper {from: [frame]} {to: [first_frame]} "
    "{step: -1}";
// With the current frame at 40 and a last frame of 100, the panel offers from 40, to 100, step 1.
// Clearing helper.3 before the panel opens keeps a 1 left by an earlier accepted panel from being
// read as a new acceptance.
const char* const kForwardRangeScript =
    "knob helper.3 0; ask_values \"Enter forward tracking range\" helper {from: [frame]} {to: [last_frame]} "
    "{step: 1}";

// One row of kColumns. A row's place there is its column index, which tracksTable compares with
// the kCol constants, so rows and constants must move together. If there are fewer rows than
// kTrackColumnCount, the rest are zero-filled and reach the table with a null name; one row too
// many does not compile.
struct ColumnSpec {
    const char* name;
    const char* title;
    // Uses the codes listed above kColumns. tracksTable hands it to addColumn, but does not read
    // it for the two offset columns.
    int kind;
    int width;
};

// Kinds: 1 number, 2 animated number, 3 text, 4 check box, 5 animated check
// box, 6 animated read-only number.
const ColumnSpec kColumns[kTrackColumnCount] = {
    {"enable", "e", 5, 20},
    {"name", "name", 3, 75},
    {"track_x", "track_x", 2, 58},
    {"track_y", "track_y", 2, 58},
    {"offset_x", "offset_x", 2, 63},
    {"offset_y", "offset_y", 2, 63},
    {"longitude", "long", 2, 58},
    {"latitude", "lat", 2, 58},
    {"fov", "fov", 1, 58},
    {"pan", "P", 4, 28},
    {"tilt", "T", 4, 28},
    {"roll", "R", 4, 28},
    {"error", "error", 6, 45},
    {"error_min", "error_min", 1, 0},
    {"error_max", "error_max", 1, 0},
    {"pattern_x", "pattern_x", 1, 0},
    {"pattern_y", "pattern_y", 1, 0},
    {"pattern_r", "pattern_r", 1, 0},
    {"pattern_t", "pattern_t", 1, 0},
    {"search_x", "search_x", 1, 0},
    {"search_y", "search_y", 1, 0},
    {"search_r", "search_r", 1, 0},
    {"search_t", "search_t", 1, 0},
    {"key_track", "key_track", 2, 0},
    {"key_search_x", "key_search_x", 2, 0},
    {"key_search_y", "key_search_y", 2, 0},
    {"key_search_r", "key_search_r", 2, 0},
    {"key_search_t", "key_search_t", 2, 0},
    {"key_track_x", "key_track_x", 2, 0},
    {"key_track_y", "key_track_y", 2, 0},
    {"key_track_r", "key_track_r", 2, 0},
    {"key_track_t", "key_track_t", 2, 0},
    {"key_centre_offset_x", "key_centre_offset_x", 2, 0},
    {"key_centre_offset_y", "key_centre_offset_y", 2, 0},
};

void spacer(NI::Knob_Callback f, int width) { NI::Spacer(f, width); }

// Makes a button, then applies its flags and tooltip. SetFlags and Tooltip name no knob: they act
// on the one made last through f, so no other knob may be created between these calls. The
// returned pointer lets the caller fill a knobHandles slot; callers with no slot drop it.
Knob* button(NI::Knob_Callback f, const char* name, const char* label, std::uint64_t flags,
             const char* tooltip = nullptr, const char* script = nullptr)
{
    Knob* k = NI::Button(f, name, label, script);
    NI::SetFlags(f, flags);
    // Several buttons, such as grab_pattern and clear_all, pass no tooltip, so the call is skipped
    // for them.
    if (tooltip)
        NI::Tooltip(f, tooltip);
    return k;
}

} // namespace

// Declares the toolbar, the tracks table and its buttons, then the Settings and Transform tabs,
// with the base class's knobs inside the last. Each SetFlags, ClearFlags, SetRange or Tooltip
// belongs to the knob just before it, so a new knob must go after the whole run of modifiers,
// never inside it. The method serves both the pass that makes knobs and the one that stores
// values, as the two branches of tracksTable show.
void Tracker4Iop::knobs(NI::Knob_Callback f)
{
    // Short name for the member array that keeps pointers to selected knobs. Each slot has its own
    // constant, so knobs can be moved in the panel without disturbing the slots.
    Knob** h = knobHandles;

    // Opens the toolbar. The unnamed TOOLBAR_KNOB call with extra -1 further down closes it, and
    // the knobs between the two belong to it, so the pair must stay balanced.
    f(NI::TOOLBAR_KNOB, NI::NO_STORE, nullptr, "track_controls", "Tracker Controls", NI::knobExtra(16));
    NI::SetFlags(f, Knob::NO_UNDO | Knob::FORCE_RANGE | Knob::SLIDER);
    spacer(f, 6);
    // The label holds two icon names separated by a semicolon, the off state first and the on
    // state second.
    h[kAddTracks] = NI::Bool_knob(f, &add_tracks, "add_tracks", "@Tracker/AddTrackOff;@Tracker/AddTrackOn;");
    NI::SetFlags(f, Knob::NO_UNDO | kLineBool);
    NI::Tooltip(f, "When enabled, allows you to quickly lay down tracks. Holding down the Command/Ctrl+Alt keys will "
                   "also turn this on.");
    NI::Obsolete_knob(f, "selected_tracker", nullptr);
    spacer(f, 6);
    // A link to grab_behaviour, with no member of its own. The interval and the two error limits
    // that follow store into separate grablink_ members, so sharing a purpose with the Settings
    // knobs does not by itself make their values equal.
    h[kGrablinkGrabBehaviour] = NI::Link_knob(f, "grab_behaviour", "grablink_grab_behaviour", "");
    NI::SetFlags(f, kLinkTwin);
    h[kGrablinkGrabInterval] = NI::Int_knob(f, &grablink_grab_interval, "grablink_grab_interval", "");
    // The same range as grab_interval on the Settings tab. The error twins likewise share 0 to 1
    // with their counterparts, so change both sides together.
    NI::SetRange(f, 0, 10);
    NI::SetFlags(f, kLinkTwin);
    // Leaves just the number field in the toolbar. The Settings counterpart asks for SLIDER
    // instead.
    NI::ClearFlags(f, Knob::SLIDER);
    h[kGrablinkErrorAbove] = NI::Double_knob(f, &grablink_error_above, "grablink_error_above", "");
    NI::SetRange(f, 0, 1);
    NI::SetFlags(f, kLinkTwin);
    NI::ClearFlags(f, Knob::SLIDER);
    h[kGrablinkErrorBelow] = NI::Double_knob(f, &grablink_error_below, "grablink_error_below", "");
    NI::SetRange(f, 0, 1);
    NI::SetFlags(f, kLinkTwin);
    NI::ClearFlags(f, Knob::SLIDER);
    h[kGrabPattern] = button(f, "grab_pattern", "@Tracker/GrabPattern", kToolbarButton);
    spacer(f, 6);
    // The script writes to the helper knob, which is declared further down. That order works
    // because the text runs when the button is pressed, not when it is declared.
    h[kTrackBkwdRange] = button(f, "track_bkwd_range", "@Tracker/TrackRangeBackward", kToolbarButton,
                                "Track a range of frames using the frame range dialog.", kBackwardRangeScript);
    h[kTrackToStart] =
        button(f, "track_to_start", "@Tracker/TrackToStart", kToolbarButton, "Track to the first frame.\nHot key: Z");
    h[kTrackPrev] =
        button(f, "track_prev", "@Tracker/TrackPrevFrame", kToolbarButton, "Track the previous frame.\nHot key: X");
    // Made through f directly because button() creates a different knob type. Its flags and
    // tooltip therefore have to be set by hand.
    h[kTrackStop] = f(NI::STOP_BUTTON_KNOB, NI::NO_STORE, nullptr, "track_stop", "@Tracker/TrackStop", nullptr);
    NI::SetFlags(f, kToolbarButton);
    NI::Tooltip(f, "Stop tracking.\nHot key: Esc");
    h[kTrackNext] =
        button(f, "track_next", "@Tracker/TrackNextFrame", kToolbarButton, "Track the next frame.\nHot key: C");
    h[kTrackToEnd] =
        button(f, "track_to_end", "@Tracker/TrackToEnd", kToolbarButton, "Track to the last frame.\nHot key: V");
    h[kTrackFwdRange] = button(f, "track_fwd_range", "@Tracker/TrackRangeForward", kToolbarButton,
                               "Track a range of frames using the frame range dialog.", kForwardRangeScript);
    spacer(f, 6);
    h[kKeyTrackAll] = button(f, "key_track_all", "@Tracker/KeyTrackAll", kHiddenButton,
                             "Starts keyframe based tracking for all selected trackers, across all keyframes.\nHot "
                             "key: Shift+V");
    h[kKeyTrackCurrent] = button(f, "key_track_current", "@Tracker/KeyTrackCurrent", kHiddenButton,
                                 "Starts keyframe based tracking for all selected trackers, over only the keyframes "
                                 "related to the current frame.\nHot key: Shift+C");
    // This and the next two check boxes are toolbar copies of the hidden ones near the end of the
    // Settings tab. Each has its own _link member.
    h[kRetrackOnMoveLink] = NI::Bool_knob(f, &retrack_on_move_link, "retrack_on_move_link", "@Tracker/RetrackOnMove");
    NI::SetFlags(f, kHiddenLineBool);
    h[kCreateKeyOnMoveLink] =
        NI::Bool_knob(f, &create_key_on_move_link, "create_key_on_move_link", "@Tracker/AddKeyOnMove");
    NI::SetFlags(f, Knob::NO_UNDO | kHiddenLineBool);
    h[kAutotracksDeleteKeyframesLink] = NI::Bool_knob(
        f, &autotracks_delete_keyframes_link, "autotracks_delete_keyframes_link", "@Tracker/OnlineDeletesKeyFrames");
    NI::SetFlags(f, Knob::NO_UNDO | kHiddenLineBool);
    h[kSetKeyFrame] = button(f, "set_key_frame", "@KeyPlus", kHiddenButton | Knob::SLIDER);
    h[kDeleteKeyFrame] = button(f, "delete_key_frame", "@KeyMinus", kHiddenButton | Knob::SLIDER);
    NI::Bool_knob(f, &show_error_on_track, "show_error_on_track", "@Tracker/ShowErrorOn");
    NI::SetFlags(f, kHiddenButton);
    NI::Bool_knob(f, &center_viewer, "center_viewer", "@Tracker/CenterViewer");
    NI::SetFlags(f, kHiddenButton);
    NI::Bool_knob(f, &update_viewer, "update_viewer", "@Tracker/UpdateViewer");
    NI::SetFlags(f, kHiddenButton);
    NI::Bool_knob(f, &clear_actions_remove_keyframes, "clear_actions_remove_keyframes",
                  "@Tracker/ClearActionsRemoveKeyframes");
    NI::SetFlags(f, kHiddenButton);
    h[kClearAll] = button(f, "clear_all", "@Tracker/ClearAll", kToolbarButton);
    h[kClearBkwd] = button(f, "clear_bkwd", "@Tracker/ClearBkwd", kToolbarButton);
    h[kClearFwd] = button(f, "clear_fwd", "@Tracker/ClearFwd", kToolbarButton);
    spacer(f, 6);
    h[kClearOffset] = button(f, "clear_offset", "@Tracker/ClearOffset", kToolbarButton);
    h[kTrackReset] = button(f, "track_reset", "@Tracker/ResetTracker", kToolbarButton);
    spacer(f, 0);
    // Closes the toolbar opened at the top, so the tracks table lands below it.
    f(NI::TOOLBAR_KNOB, NI::NO_STORE, nullptr, "", nullptr, NI::knobExtra(-1));

    tracksTable(f);

    button(f, "add_track", "add track", kTableButton, "Add a new track.");
    button(f, "del_tracks", "delete tracks", kTableButton, "Remove all currently selected tracks.");
    button(f, "select_all", "select all", kTableButton, "Select all tracks.");
    button(f, "average_tracks", "average tracks", kTableButton,
           "Create a new track, which is the average of all currently selected tracks.");
    NI::Text_knob(f, "<b>Export</b>");
    // No member receives the choice, since the store pointer is null; the export button asks the
    // knob itself. DO_NOT_WRITE keeps the selection out of the saved script.
    NI::Enumeration_knob(f, nullptr, kNoItems, "exportMenu", "");
    NI::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::NO_UNDO | Knob::DO_NOT_WRITE);
    NI::ClearFlags(f, Knob::STARTLINE);
    // The menu's value is itself Python source: the button reads it as text and evaluates it.
    // Items put into exportMenu must therefore carry a valid expression as their value, not just a
    // label.
    NI::PyScript_knob(f, "script = ambrel.thisNode()['exportMenu'].value() \neval(script)", "exportButton", "Create");
    NI::SetFlags(f, Knob::DO_NOT_SAVE_TO_NODE_PRESET);
    NI::Tooltip(f, "Bake out new nodes for the calculated camera and scene.");
    // Needs all four elements, because the range scripts write element 3, counting from 0, as the
    // accepted mark. It is scratch space for the panels, hence neither shown nor written.
    NI::Array_knob(f, 4, "helper", nullptr);
    NI::SetFlags(f, Knob::NO_RERENDER | Knob::INVISIBLE_FLAG | Knob::DO_NOT_WRITE | Knob::NO_ANIMATION);
    viewerMouseKnob(f);

    NI::Tab_knob(f, "Settings");
    NI::Text_knob(f, "<b>General</b>");
    NI::ChannelMask_knob(f, &channels, "channels", "track channels");
    NI::SetFlags(f, kToolbarButton);
    NI::Tooltip(f, "Image channels to track");
    NI::Enumeration_knob(f, &pretrack_filter, kPretrackFilters, "pretrack_filter", "pre-track filter");
    NI::SetFlags(f, kToolbarButton);
    NI::Bool_knob(f, &adjust_for_luminance_changes, "adjust_for_luminance_changes", "adjust for luminance changes");
    NI::SetFlags(f, kLineBool);
    NI::Int_knob(f, &max_iter, "max_iter", "max iterations");
    NI::SetRange(f, 1, 100);
    NI::SetFlags(f, kToolbarButton | Knob::SLIDER);
    NI::Double_knob(f, &epsilon, "epsilon", "epsilon / resolution");
    NI::SetRange(f, 0.001, 1);
    NI::SetFlags(f, kToolbarButton);
    NI::Double_knob(f, &max_error, "max_error", "max_error");
    NI::SetRange(f, 0.01, 1);
    NI::SetFlags(f, kToolbarButton);
    NI::Tooltip(f, "Tracker will stop if error climbs above this value.");
    NI::Bool_knob(f, &clamp_footage, "clamp_footage", "clamp super-white, sub-zero footage");
    NI::SetFlags(f, kLineBool);
    // Here the pairing runs the other way round: the Settings tab holds the _link member, while
    // the toolbar holds show_error_on_track.
    NI::Bool_knob(f, &show_error_on_track_link, "show_error_on_track_link", "show error on track paths");
    NI::SetFlags(f, Knob::NO_UNDO | kLineBool);
    NI::Bool_knob(f, &hide_progress_bar, "hide_progress_bar", "hide progress bar");
    NI::SetFlags(f, kLineBool);
    zoomWindowKnob(f);

    NI::BeginClosedGroup(f, "auto_tracking", "Auto-Tracking");
    NI::Bool_knob(f, &predict_track, "predict_track", "predict track");
    NI::SetFlags(f, kToolbarButton);
    NI::Enumeration_knob(f, &warp, kWarpTypes, "warp", "warp type");
    NI::SetFlags(f, kToolbarButton);
    // The next three knobs supply the numbers for entries 2, 3 and 4 of kGrabBehaviours: the
    // interval for "every n frames", then the limits for "if error above" and "if error below".
    h[kGrabBehaviour] =
        NI::Enumeration_knob(f, &grab_behaviour, kGrabBehaviours, "grab_behaviour", "pattern grab behaviour");
    NI::SetFlags(f, kToolbarButton);
    h[kGrabInterval] = NI::Int_knob(f, &grab_interval, "grab_interval", "every n frames");
    NI::SetRange(f, 0, 10);
    NI::SetFlags(f, kToolbarButton | Knob::SLIDER);
    h[kGrabErrorAbove] = NI::Double_knob(f, &grab_error_above, "grab_error_above", "when error > ");
    NI::SetRange(f, 0, 1);
    NI::SetFlags(f, kToolbarButton | Knob::LOG_SLIDER);
    h[kGrabErrorBelow] = NI::Double_knob(f, &grab_error_below, "grab_error_below", "when error < ");
    NI::SetRange(f, 0, 1);
    NI::SetFlags(f, kToolbarButton | Knob::LOG_SLIDER);
    NI::Bool_knob(f, &auto_regrab_pattern, "auto_regrab_pattern", "when tracking is stopped");
    NI::SetFlags(f, kLineBool);
    NI::Bool_knob(f, &regrab_when_offset, "regrab_when_offset", "when tracker is moved");
    NI::SetFlags(f, kLineBool);
    NI::EndGroup(f);
    NI::Bool_knob(f, &retrack_on_move, "retrack_on_move", "re-track when keyframe is moved / created");
    NI::SetFlags(f, kHiddenLineBool);
    NI::Bool_knob(f, &create_key_on_move, "create_key_on_move", "create new key when track is moved");
    NI::SetFlags(f, kHiddenLineBool);
    NI::Bool_knob(f, &autotracks_delete_keyframes, "autotracks_delete_keyframes", "auto-tracks delete keyframes");
    NI::SetFlags(f, kHiddenLineBool);
    NI::Enumeration_knob(f, &keyframe_display, kKeyframeDisplays, "keyframe_display", "keyframe display");
    NI::SetFlags(f, kHiddenButton);
    NI::Tooltip(f, "How and where the keyframe thumbnails will be displayed in the Viewer.");
    NI::Enumeration_knob(f, &keyframe_size, kKeyframeSizes, "keyframe_size", "keyframe size");
    NI::SetFlags(f, kHiddenButton);
    NI::Tooltip(f, "Specify the size of keyframes to be displayed in the Viewer.");
    NI::Int_knob(f, &max_number_of_keyframe_tracks_to_display, "max_number_of_keyframe_tracks_to_display",
                 "on-screen key-track limit");
    NI::SetRange(f, 0, 10);
    NI::SetFlags(f, kHiddenButton);

    NI::Tab_knob(f, "Transform");
    {
        AmbrelPlugins::GPUKnobOptions options;
        options.trailingText = true;
        // The returned wrapper is not needed. Naming it keeps it alive until the closing brace,
        // and the braces make sure it is gone before the transform menu is declared.
        AmbrelPlugins::KnobFlagWrapper gpu = addGPUKnobs(f, options);
        (void)gpu;
    }
    NI::Enumeration_knob(f, &transform, kTransforms, "transform", nullptr);
    NI::Int_knob(f, &reference_frame, "reference_frame", "reference frame");
    NI::SetFlags(f, kToolbarButton);
    // Copies the current frame into reference_frame once per press. The value does not follow the
    // playhead afterwards.
    NI::PyScript_knob(f, "ambrel.thisNode().knob('reference_frame').setValue(ambrel.frame())", "",
                      "set to current frame");
    NI::Int_knob(f, &jitter_period, "jitter_period", "jitter period");
    NI::SetRange(f, 1, 100);
    NI::SetFlags(f, kHiddenButton | Knob::SLIDER);
    // Old scripts add 2 to transform; "match-move" (2) is the only value
    // that leaves the menu, so the sum is clamped to it.
    NI::Obsolete_knob(f, "jitter_range", "knob jitter_period $value; knob transform 2");
    NI::Int_knob(f, &smoothT, "smoothT", "smooth t");
    NI::SetFlags(f, kHiddenButton);
    NI::Int_knob(f, &smoothR, "smoothR", "r");
    NI::SetFlags(f, kHiddenButton);
    // Puts r on the same line as smooth t; the s field below does the same.
    NI::ClearFlags(f, Knob::STARTLINE);
    NI::Int_knob(f, &smoothS, "smoothS", "s");
    NI::SetFlags(f, kHiddenButton);
    NI::ClearFlags(f, Knob::STARTLINE);
    // The base class adds its knobs at this point, in the middle of the Transform tab. Moving the
    // call changes both the panel layout and the order in which scripts are written.
    ResearchQirPlanarIop::knobs(f);
    NI::XYZ_knob(f, rotate_angle_input, "rotate_angle_input", "Rotate Angle (input)");
    NI::SetRange(f, -180, 180);
    NI::SetFlags(f, Knob::HIDDEN | Knob::NO_HANDLES);
    NI::Tooltip(f, kRotationTooltip);
    NI::XYZ_knob(f, rotate_angle_output, "rotate_angle_output", "Rotate Angle (output)");
    NI::SetRange(f, -180, 180);
    NI::SetFlags(f, Knob::HIDDEN | Knob::NO_HANDLES);
    NI::Tooltip(f, kRotationTooltip);
    NI::XYZ_knob(f, pan_tilt_roll, "pan_tilt_roll", "pan tilt roll");
    NI::SetRange(f, -180, 180);
    // Unlike the two hidden rotation knobs above, this one is visible and has FORCE_RANGE, which
    // holds each angle to -180 to 180 instead of just scaling the control.
    NI::SetFlags(f, Knob::NO_HANDLES | Knob::FORCE_RANGE);
    NI::Tooltip(f, kRotationTooltip);
    NI::XY_knob(f, transform_pan_tilt, "transform_pan_tilt", "pan-tilt position");
    NI::SetFlags(f, Knob::NO_HANDLES | Knob::FORCE_RANGE);
    NI::Tooltip(f, "The latlong position of the pan-tilt transform.");
    NI::XY_knob(f, transform_roll, "transform_roll", "roll position");
    NI::SetFlags(f, Knob::NO_HANDLES | Knob::FORCE_RANGE);
    NI::Tooltip(f, "The latlong position of the roll transform.");
    // Old scripts used the _pos names. The second argument names the knob that now takes the
    // value, so these two lines must stay for such scripts to load their positions.
    NI::Obsolete_knob(f, "transform_pan_tilt_pos", "transform_pan_tilt");
    NI::Obsolete_knob(f, "transform_roll_pos", "transform_roll");
    NI::Enumeration_knob(f, &filter, kFilters, "filter", "Filter");
    NI::Tooltip(f, "Set the image resample filter type.");
    // Hidden but without DO_NOT_WRITE, so the selection is saved with the script, while NO_UNDO
    // keeps selection changes out of the undo history.
    NI::String_knob(f, &selected_tracks, "selected_tracks", "selected_tracks");
    NI::SetFlags(f, Knob::NO_UNDO | Knob::HIDDEN | Knob::NO_ANIMATION);
    NI::XY_knob(f, top_left_draw_position, "top_left_draw_position", "top left draw position");
    NI::SetFlags(f, kEventKnob);
    NI::Int_knob(f, &mouseReleaseCallBack, "mouseReleaseCallBack", "mouseReleaseCallBack");
    NI::SetFlags(f, kEventKnob);
    NI::Int_knob(f, &userClickedKeyFrame, "userClickedKeyFrame", "userClickedKeyFrame");
    NI::SetFlags(f, kEventKnob);
    NI::Int_knob(f, &previous_filter, "previous_filter", "previous_filter");
    // Masks out one bit of kEventKnob, so this value is written to the script while the three
    // knobs above are not.
    NI::SetFlags(f, kEventKnob & ~Knob::DO_NOT_WRITE);
}

// Creates the tracks table when knobs are being made, or readies the existing one when values are
// being stored. In both cases it then sizes the value stores to the row count and binds columns to
// them. Table_knob is called exactly once on either path, which keeps the table in the same place
// in the knob order.
void Tracker4Iop::tracksTable(NI::Knob_Callback f)
{
    Knob* k = nullptr;
    if (f.makeKnobs()) {
        k = NI::Table_knob(f, "tracks", "");
        if (k && k->table())
            for (int c = 0; c < kTrackColumnCount; ++c) {
                // Each column but error gets true for addColumn's fourth argument; error is the
                // read-only kind 6.
                const ColumnSpec& s = kColumns[c];
                // The offset columns take just their name and title from kColumns. Kind and width
                // are given as literals, so editing those two fields in the offset rows has no
                // effect.
                if (c == kColOffsetX || c == kColOffsetY)
                    k->table()->addVisibleColumn(s.name, s.title, 1, 63, 2, true);
                else
                    k->table()->addColumn(s.name, s.title, s.kind, c != kColError, s.width, true);
            }
    } else {
        // The existing table is prepared before Table_knob runs for the store. getTracksTable may
        // return null, in which case this step is skipped.
        if (NI::KnobTable* existing = getTracksTable(this)) {
            existing->beginStore();
            existing->storeQuery();
        }
        k = NI::Table_knob(f, "tracks", "");
    }
    // Table_knob can come back null, so the knob most recently handled by f is used instead. No
    // other knob call may slip in between.
    if (!k)
        k = f.lastKnob();
    NI::KnobTable* table = k ? k->table() : nullptr;
    if (table) {
        // These are literal column indexes: counting from 0 in kColumns, 2 is track_x and 3 is
        // track_y. A column inserted before them means changing these numbers too.
        table->setColumnList({2, 3});
        // Sizing comes before binding, so the stores already have a place for each row when the
        // columns are attached to them.
        resizeTracks(table->rowCount());
        // Ties one table column to one component of a store. The store pointer refers to a member
        // of this object and owns nothing.
        struct Binding {
            int column;
            TrackValueStore* store;
            // Picks the part of a store that several columns share: track_x is component 0 of
            // positionStore and track_y is component 1.
            int component;
            int code;
        };
        // The box columns are reached by offset, so their x, y, r, t order in kColumns must stay
        // unbroken. There pattern_x is index 15, so adding 2 gives 17, pattern_r, which goes to
        // component 2 of patternBoxStore. The name, fov, pan, tilt, roll and key_ columns have no
        // binding in this list.
        const Binding bindings[] = {
            {kColEnable, &enableStore, 0, 0},           {kColTrackX, &positionStore, 0, 1},
            {kColTrackY, &positionStore, 1, 2},         {kColOffsetX, &offsetStore, 0, 1},
            {kColOffsetY, &offsetStore, 1, 2},          {kColLongitude, &latLongStore, 0, 1},
            {kColLatitude, &latLongStore, 1, 1},        {kColError, &errorStore, 0, 0},
            {kColErrorMin, &errorRangeStore, 0, 0},     {kColErrorMax, &errorRangeStore, 1, 0},
            {kColPatternX, &patternBoxStore, 0, 1},     {kColPatternX + 1, &patternBoxStore, 1, 2},
            {kColPatternX + 2, &patternBoxStore, 2, 1}, {kColPatternX + 3, &patternBoxStore, 3, 2},
            {kColSearchX, &searchBoxStore, 0, 1},       {kColSearchX + 1, &searchBoxStore, 1, 2},
            {kColSearchX + 2, &searchBoxStore, 2, 1},   {kColSearchX + 3, &searchBoxStore, 3, 2},
        };
        for (const Binding& b : bindings)
            table->bindColumn(b.column, &(*b.store)[b.component], b.code);
        // Comes after the loop, once each column in the list has been bound.
        table->bindingDone();
    }
    // Applies to the table knob, since no other knob has been made after it. It runs even when no
    // table was found, because it depends on f and not on k.
    NI::SetFlags(f, Knob::ENDLINE);
}

} // namespace Research
} // namespace Quennel
