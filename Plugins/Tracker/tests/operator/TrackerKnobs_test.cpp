// The tracker node's names, knobs and tracks table as the host sees them.
#include "TrackerGraph.h"

#include <Norv/Image/Description.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace TrackerGraph;
using NI::Knob;

// Looks up both class names among the registered descriptions, then builds a node through the main
// one and reads its texts from the operator.
TEST(TrackerKnobs, NamesHelpAndOneBuilderForBothClasses)
{
    registerTracker();
    const NI::Description* main = NI::Description::find("S_Tracker1_0");
    const NI::Description* alias = NI::Description::find("VR_LatLongTracker1_0");
    // Fatal, since the lines below dereference both pointers.
    ASSERT_TRUE(main && alias);
    EXPECT_EQ(main->builder(), alias->builder());
    // Has to match the stamp that registerTracker passes for the alias; changing it in one place
    // alone makes this fail.
    EXPECT_STREQ(alias->buildStamp(), "Sep  7 2016 for 9.0v6");
    auto graph = makeGraph("64 32 1", {});
    Tracker4Iop* t = uiTracker(*graph);
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->Class(), "S_Tracker1_0");
    EXPECT_STREQ(t->displayName(), "S_Tracker");
    const std::string help = t->node_help();
    // With a start position of 0, rfind can match only at the very beginning, so a result of 0
    // means the help opens with this text. The two checks after it search anywhere in the help.
    // All three compare letter for letter, so a reworded help text needs a change here too.
    EXPECT_EQ(help.rfind("<h3>S_Tracker 1.0v2</h3>Pattern tracking in lat-long space<p>+ Activate ", 0), 0u);
    EXPECT_NE(help.find("slightly larger then the pattern"), std::string::npos);
    EXPECT_NE(help.find("changing the type from \"none\" in the Transform tab.</p>"), std::string::npos);
}

TEST(TrackerKnobs, DefaultsRangesAndFlags)
{
    // T gets no knobs from this script, so the values read below are the node's own defaults.
    auto graph = makeGraph("64 32 1", {});
    NI::Node* n = graph->find("T");
    struct Case {
        const char* name;
        std::string text;
    };
    // Defaults are compared as text, so a number has to print exactly as written here, and a menu
    // is named by its label and not by its index.
    for (const Case& c : {Case{"warp", "Translate/Rotate"}, Case{"grab_behaviour", "every frame"},
                          Case{"max_iter", "100"}, Case{"epsilon", "0.01"}, Case{"max_error", "0.2"},
                          Case{"filter", "Cubic"}, Case{"keyframe_display", "none"}, Case{"transform", "none"}}) {
        Knob* k = n->knob(c.name);
        ASSERT_TRUE(k) << c.name;
        std::string shown = k->get_text();
        const std::vector<std::string> items = k->menu();
        // The item list is empty for a knob that is not a menu, and its own text is compared. For
        // a menu the value is an index, and an item may carry text before a tab: with one
        // character in front, find gives 1 and substr(2) leaves the label. Without a tab, find
        // gives npos, npos + 1 wraps to 0 and the whole item is kept.
        if (!items.empty()) // a menu shows the label of its item
            shown = items.at(static_cast<size_t>(k->get_value())).substr(items[k->get_value()].find('\t') + 1);
        EXPECT_EQ(shown, c.text) << c.name;
    }
    Knob* maxIter = n->knob("max_iter");
    EXPECT_EQ(maxIter->min(), 1);
    // The default of 100 checked above therefore sits at the top of the range.
    EXPECT_EQ(maxIter->max(), 100);
    EXPECT_TRUE(maxIter->flag(Knob::NO_RERENDER | Knob::NO_ANIMATION | Knob::SLIDER));
    EXPECT_TRUE(n->knob("epsilon")->flag(Knob::LOG_SLIDER));
    EXPECT_TRUE(n->knob("pan_tilt_roll")->flag(Knob::NO_HANDLES | Knob::FORCE_RANGE));
    EXPECT_TRUE(n->knob("mouseReleaseCallBack")
                    ->flag(Knob::NO_CURVE_EDITOR | Knob::NO_UNDO | Knob::HIDDEN | Knob::NO_RERENDER |
                           Knob::DO_NOT_WRITE | Knob::NO_ANIMATION));
    // The opposite of mouseReleaseCallBack just above: this knob must not carry the flag. The
    // negative checks catch a flag given to a whole group of knobs by mistake.
    EXPECT_FALSE(n->knob("previous_filter")->flag(Knob::DO_NOT_WRITE));
    EXPECT_TRUE(n->knob("add_track")->flag(Knob::NO_RERENDER | Knob::NO_ANIMATION | Knob::HOST_BIT_0));
    EXPECT_TRUE(n->knob("create_key_on_move_link")->flag(Knob::NO_UNDO | Knob::HIDDEN | Knob::STARTLINE));
    EXPECT_FALSE(n->knob("grablink_grab_interval")->flag(Knob::SLIDER));
    EXPECT_FALSE(n->knob("exportMenu")->flag(Knob::STARTLINE));
    // ScriptsNeverHoldExportMenuOrHelper checks the effect of this flag on what the node saves,
    // for this knob and for helper.
    EXPECT_TRUE(n->knob("exportMenu")->flag(Knob::DO_NOT_SAVE_TO_NODE_PRESET | Knob::DO_NOT_WRITE));
    EXPECT_TRUE(n->knob("exportButton")->flag(Knob::DO_NOT_SAVE_TO_NODE_PRESET));
    EXPECT_TRUE(n->knob("helper")->flag(Knob::DO_NOT_WRITE | Knob::INVISIBLE_FLAG));
    EXPECT_EQ(n->knob("helper")->num_components(), 4);
}

// The toolbar is the stretch of the knob list between track_controls and the next knob of the
// toolbar kind. The test cuts that stretch out and compares it as a whole, so a missing, extra or
// moved entry fails.
TEST(TrackerKnobs, ToolbarHoldsThirtySixEntriesInOrder)
{
    auto graph = makeGraph("64 32 1", {});
    const std::vector<Knob*> all = graph->find("T")->knobs();
    const auto open = std::find_if(all.begin(), all.end(), [](Knob* k) { return k->name() == "track_controls"; });
    // Fatal, because the code below dereferences open and steps past it, which is not allowed for
    // end().
    ASSERT_NE(open, all.end());
    EXPECT_TRUE((*open)->flag(Knob::NO_UNDO | Knob::FORCE_RANGE | Knob::SLIDER));
    // The search starts one past the opening knob, so that knob cannot be found as its own end.
    const auto close = std::find_if(open + 1, all.end(), [](Knob* k) { return k->kind() == NI::TOOLBAR_KNOB; });
    ASSERT_NE(close, all.end());
    std::vector<std::string> names;
    // Spacers are entered as a bar whatever they are called, so the places of the separators are
    // checked but not their names.
    for (auto it = open + 1; it != close; ++it)
        names.push_back((*it)->kind() == NI::SPACER_KNOB ? "|" : (*it)->name());
    // Six separators and thirty named entries; the toolbar both begins and ends with a separator.
    const std::vector<std::string> expected = {"|",
                                               "add_tracks",
                                               "selected_tracker",
                                               "|",
                                               "grablink_grab_behaviour",
                                               "grablink_grab_interval",
                                               "grablink_error_above",
                                               "grablink_error_below",
                                               "grab_pattern",
                                               "|",
                                               "track_bkwd_range",
                                               "track_to_start",
                                               "track_prev",
                                               "track_stop",
                                               "track_next",
                                               "track_to_end",
                                               "track_fwd_range",
                                               "|",
                                               "key_track_all",
                                               "key_track_current",
                                               "retrack_on_move_link",
                                               "create_key_on_move_link",
                                               "autotracks_delete_keyframes_link",
                                               "set_key_frame",
                                               "delete_key_frame",
                                               "show_error_on_track",
                                               "center_viewer",
                                               "update_viewer",
                                               "clear_actions_remove_keyframes",
                                               "clear_all",
                                               "clear_bkwd",
                                               "clear_fwd",
                                               "|",
                                               "clear_offset",
                                               "track_reset",
                                               "|"};
    EXPECT_EQ(names, expected);
    // Equal lists already have equal lengths, so this guards the list above: an entry added to
    // both the toolbar and the list still fails until the number is changed as well.
    EXPECT_EQ(names.size(), 36u);
}

TEST(TrackerKnobs, PanelOrderBelowTheToolbar)
{
    // The order here is the order in which the node declares its knobs, so moving a declaration
    // means moving the name in this list.
    const std::vector<std::string> expected = {"tracks",
                                               "add_track",
                                               "del_tracks",
                                               "select_all",
                                               "average_tracks",
                                               "exportMenu",
                                               "exportButton",
                                               "helper",
                                               "channels",
                                               "pretrack_filter",
                                               "adjust_for_luminance_changes",
                                               "max_iter",
                                               "epsilon",
                                               "max_error",
                                               "clamp_footage",
                                               "show_error_on_track_link",
                                               "hide_progress_bar",
                                               "predict_track",
                                               "warp",
                                               "grab_behaviour",
                                               "grab_interval",
                                               "grab_error_above",
                                               "grab_error_below",
                                               "auto_regrab_pattern",
                                               "regrab_when_offset",
                                               "retrack_on_move",
                                               "create_key_on_move",
                                               "autotracks_delete_keyframes",
                                               "keyframe_display",
                                               "keyframe_size",
                                               "max_number_of_keyframe_tracks_to_display",
                                               "useGPUIfAvailable",
                                               "transform",
                                               "reference_frame",
                                               "jitter_period",
                                               "jitter_range",
                                               "smoothT",
                                               "smoothR",
                                               "smoothS",
                                               "rotate_angle_input",
                                               "rotate_angle_output",
                                               "pan_tilt_roll",
                                               "transform_pan_tilt",
                                               "transform_roll",
                                               "transform_pan_tilt_pos",
                                               "transform_roll_pos",
                                               "filter",
                                               "selected_tracks",
                                               "top_left_draw_position",
                                               "mouseReleaseCallBack",
                                               "userClickedKeyFrame",
                                               "previous_filter"};
    auto graph = makeGraph("64 32 1", {});
    std::vector<std::string> names;
    // Knobs that are not listed are skipped, so a new knob does not break this test, while a
    // listed one that is missing, moved or present twice does. Whole names are compared, so the
    // toolbar's grablink_grab_interval is not taken for grab_interval.
    for (Knob* k : graph->find("T")->knobs())
        if (std::find(expected.begin(), expected.end(), k->name()) != expected.end())
            names.push_back(k->name());
    EXPECT_EQ(names, expected);
}

// The column numbers are the positions that rowText writes to, so a column inserted or moved in
// the table has to be followed there as well as here.
TEST(TrackerKnobs, TracksTableColumnsAndBindings)
{
    auto graph = makeGraph("64 32 1", namedRows(1));
    NI::KnobTable* t = tracksOf(*graph);
    ASSERT_TRUE(t);
    // Fatal, because the checks below ask for columns up to 33.
    ASSERT_EQ(t->columnCount(), 34);
    struct Col {
        int column;
        const char* name;
        const char* title;
        int kind, width;
    };
    // A sample of the columns, each with its name, title, kind code and width. The title may be
    // shorter than the name, as longitude is titled "long". The sampled columns from 13 on have
    // width 0.
    for (const Col& c :
         {Col{0, "enable", "e", 5, 20}, Col{1, "name", "name", 3, 75}, Col{2, "track_x", "track_x", 2, 58},
          Col{4, "offset_x", "offset_x", 2, 63}, Col{6, "longitude", "long", 2, 58}, Col{7, "latitude", "lat", 2, 58},
          Col{8, "fov", "fov", 1, 58}, Col{9, "pan", "P", 4, 28}, Col{11, "roll", "R", 4, 28},
          Col{12, "error", "error", 6, 45}, Col{13, "error_min", "error_min", 1, 0},
          Col{18, "pattern_t", "pattern_t", 1, 0}, Col{22, "search_t", "search_t", 1, 0},
          Col{23, "key_track", "key_track", 2, 0}, Col{33, "key_centre_offset_y", "key_centre_offset_y", 2, 0}}) {
        EXPECT_EQ(t->columnName(c.column), c.name);
        EXPECT_EQ(t->columnTitle(c.column), c.title) << c.name;
        EXPECT_EQ(t->columnKind(c.column), c.kind) << c.name;
        EXPECT_EQ(t->columnWidth(c.column), c.width) << c.name;
    }
    // Column 12, the error, is the one column that cannot be edited.
    for (int c = 0; c < 34; ++c)
        EXPECT_EQ(t->columnEditable(c), c != 12) << c;
    // Columns 4 and 5, the pair that starts with offset_x, are the only ones expected to come from
    // the second call.
    for (int c = 0; c < 34; ++c)
        EXPECT_EQ(t->addedBySecondCall(c), c == 4 || c == 5) << c;
    // The two arrays run in parallel: at i = 2, column 3 must have code 2. Codes alternate 1 and 2
    // through the position, the offset and the two boxes, but longitude and latitude, columns 6
    // and 7, both have 1.
    const int bound[] = {0, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};
    const int codes[] = {0, 1, 2, 1, 2, 1, 1, 0, 0, 0, 1, 2, 1, 2, 1, 2, 1, 2};
    // The bound is the length of both arrays; a pair appended to them is not checked until it
    // grows too.
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(t->bindingCode(bound[i]), codes[i]) << bound[i];
    // Columns left out of the list above answer -1. From 23 on this is a sample, not the full
    // range.
    for (int c : {1, 8, 9, 10, 11, 23, 24, 33})
        EXPECT_EQ(t->bindingCode(c), -1) << c;
    EXPECT_EQ(t->columnList(), (std::vector<int>{2, 3}));
    EXPECT_GT(t->storeQueryCount(), 0); // the store passes ask before declaring
}

TEST(TrackerKnobs, ScriptsNeverHoldExportMenuOrHelper)
{
    // Two rows and a transform other than the default give the node something to save.
    auto graph = makeGraph("64 32 1", namedRows(2), {{"transform", "stabilize"}});
    bool tracks = false;
    for (const NI::Node::KnobText& kt : graph->find("T")->saveKnobs()) {
        EXPECT_NE(kt.name, "exportMenu");
        EXPECT_NE(kt.name, "helper");
        tracks = tracks || kt.name == "tracks";
    }
    // The two checks in the loop would also pass on an empty list, so finding the table shows that
    // knobs were really returned.
    EXPECT_TRUE(tracks);
}

// Some knobs in a script set other knobs on load. When jitter_range is given, its value lands in
// jitter_period and transform becomes 2, whatever transform the script asked for.
TEST(TrackerKnobs, OldScriptKnobs)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> knobs;
        int jitterPeriod, transform;
    };
    // The first case has no jitter_range, so jitter_period stays at 10 and transform at 0, its
    // default "none". In the last case "stabilize" is given first, yet jitter_range 7 must lead to
    // period 7 and transform 2.
    for (const Case& c : {Case{{{"selected_tracker", "3"}}, 10, 0}, Case{{{"jitter_range", "5"}}, 5, 2},
                          Case{{{"transform", "match-move"}, {"jitter_range", "5"}}, 5, 2},
                          Case{{{"transform", "stabilize"}, {"jitter_range", "7"}}, 7, 2}}) {
        // With no rows there is no tracks entry, so T gets exactly the knobs of the case, in the
        // order given.
        auto graph = makeGraph("64 32 1", {}, c.knobs);
        NI::Node* n = graph->find("T");
        EXPECT_EQ(n->knob("jitter_period")->get_value(), c.jitterPeriod);
        EXPECT_EQ(n->knob("transform")->get_value(), c.transform);
    }
    // Each _pos knob passes its values to the knob of the same name without the suffix. The four
    // numbers differ and the checks read different components, so a mix-up shows: component 1 of
    // {3 4} is 4 and component 0 of {5 6} is 5.
    auto graph = makeGraph("64 32 1", {}, {{"transform_pan_tilt_pos", "{3 4}"}, {"transform_roll_pos", "{5 6}"}});
    EXPECT_EQ(graph->find("T")->knob("transform_pan_tilt")->get_value(1), 4);
    EXPECT_EQ(graph->find("T")->knob("transform_roll")->get_value(0), 5);
}

} // namespace
