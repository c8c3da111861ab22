#pragma once
// Knobs: the parameters of a node. A node owns its knobs; every operator
// object of the node has its fields filled from them by store passes (see
// Knobs.h). The host reads and writes them through this interface: values as
// doubles (per view, optionally animated with keys), script text
// (to_script/from_script), flags, and change notification.
//
// Custom knobs derive from Knob and override what they need; everything not
// overridden means "no widget, no script text, no value".
//
// Script text of the built-in value knobs (from_script accepts the same):
//   number            %.17g, e.g. "0.5"
//   several comps     "{1 2 3}"
//   animated comp     "{curve 1 10 5 20}" (frame value pairs)
//   split views       "{default <v> left <v> right <v>}" (<v> as above)
//   booleans          "true" / "false" (also 0/1 on input)
//   menus             the item's name, in braces when it has blanks
//                     ("{To Scale}"); read back by name or label, whole text,
//                     braced or quoted; an index number is accepted too
//   texts             verbatim; quoted form "\"...\"" with \" and \\ escaped
// Between keys the value is interpolated linearly; before the first and after
// the last key it holds that key's value.
//
// Script text of the other built-in knobs:
//   table             one list per row, one item per cell in column order:
//                     check boxes true/false, texts quoted, numbers %.17g,
//                     keyed cells in the curve form, e.g.
//                     "{{true \"cam 1\" 1 {curve 1 10 9 20}} {false \"\" 0 0.1}}";
//                     "{}" is no rows. Columns belong to the operator.
//   axis              the sub-knobs that differ from their defaults, by name:
//                     "{translate {1 2 3} rotate {0 90 0}}" (each value as
//                     a value knob writes it, curves included)
//   view pair         two view names, "left right"
//   toolbox           the chosen item's label, e.g. "Cameras"
//   links, key-frame  nothing: their state lives in another knob or object
//   lists
#include <Norv/Image/Hash.h>
#include <Norv/Image/OutputContext.h>

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Norv {
namespace Image {

class Knob_Closure;
using Knob_Callback = Knob_Closure&;
class Op;
class Node;
class ViewerContext;
class KnobTable;
class KnobKeyFrames;
class KnobAxis;
struct KnobAccess;

// Knob kinds (the first argument of a knob closure call).
enum KnobKind : int {
    OBSOLETE_KNOB = 0,
    STRING_KNOB = 1,
    INT_KNOB = 3,
    ENUMERATION_KNOB = 4,
    BOOL_KNOB = 6,
    FLOAT_KNOB = 8,
    ARRAY_KNOB = 9,
    CHANNEL_MASK_KNOB = 10,
    CHANNEL_SELECTOR_KNOB = 11,
    XY_KNOB = 12,
    XYZ_KNOB = 13,
    BOX_KNOB = 14,
    FILTER_KNOB = 15,
    FORMAT_KNOB = 17,
    COLOR_KNOB = 18,
    SHUTTER_KNOB = 19,
    TAB_KNOB = 20,
    CUSTOM_KNOB = 21,
    PYSCRIPT_KNOB = 22,
    SPACER_KNOB = 25,
    TEXT_KNOB = 26,
    AXIS_KNOB = 29,
    BUTTON_KNOB = 32,
    LINK_KNOB = 41,
    ONEVIEW_KNOB = 44,
    VIEWSET_KNOB = 45,
    VIEWPAIR_KNOB = 50,
    TOOLBAR_KNOB = 56,
    TABGROUP_KNOB = 57,
    TOOLBOX_KNOB = 62,
    TABLE_KNOB = 63,
    PRESETS_KNOB = 68,
    KEYFRAME_LIST_KNOB = 70,
    STOP_BUTTON_KNOB = 77
};

// Storage codes (the second argument): what the data pointer points at.
enum KnobStorage : int {
    FLOAT_STORE = 1,          // float (n components: float[n])
    STDSTRING_STORE = 2,      // std::string
    INT_STORE = 3,            // int
    DOUBLE_STORE = 4,         // double (n components: double[n])
    BOOL_STORE = 5,           // bool
    FLOAT_ARRAY_STORE = 6,    // std::vector<float>
    INT_ARRAY_STORE = 7,      // std::vector<int>
    CHANNELSET_STORE = 8,     // ChannelSet
    FORMATPAIR_STORE = 9,     // FormatPair
    MATRIX_STORE = 10,        // Matrix4
    CHANNEL_ARRAY_STORE = 11, // Channel[n]
    VIEWSET_STORE = 12,       // std::set<int>
    ARRAY_STORE = 13,         // ArrayKnobData
    FILTER_STORE = 14,        // Filter
    STRING_STORE = 16,        // const char* (points into the knob)
    NO_STORE = 18
};

// Label that hides the knob (compared by address).
extern const char* const INVISIBLE;

class Knob {
public:
    // 64-bit flag bits.
    static constexpr std::uint64_t SLIDER = 0x2;
    static constexpr std::uint64_t LOG_SLIDER = 0x4;
    static constexpr std::uint64_t FORCE_RANGE = 0x10;
    static constexpr std::uint64_t NO_PROXYSCALE = 0x40;
    static constexpr std::uint64_t DISABLED = 0x80;
    static constexpr std::uint64_t NO_ANIMATION = 0x100;
    static constexpr std::uint64_t DO_NOT_WRITE = 0x200;
    static constexpr std::uint64_t INVISIBLE_FLAG = 0x400;
    static constexpr std::uint64_t STARTLINE = 0x1000;
    static constexpr std::uint64_t ENDLINE = 0x2000;
    static constexpr std::uint64_t NO_RERENDER = 0x4000;
    static constexpr std::uint64_t NO_HANDLES = 0x8000;
    static constexpr std::uint64_t KNOB_CHANGED_ALWAYS = 0x10000;
    static constexpr std::uint64_t HIDDEN = 0x40000;
    static constexpr std::uint64_t NO_UNDO = 0x80000;
    static constexpr std::uint64_t INDETERMINATE = 0x800000;
    static constexpr std::uint64_t READ_ONLY = 0x10000000;
    static constexpr std::uint64_t NO_CURVE_EDITOR = 0x20000000;
    static constexpr std::uint64_t EARLY_STORE = 0x80000000;
    static constexpr std::uint64_t NEVER_DRAW_HANDLES = 0x2000000000;
    static constexpr std::uint64_t DO_NOT_SAVE_TO_NODE_PRESET = 0x8000000000;
    // Bits the host stores and hands back but gives no behaviour of its own; operators
    // pass them because saved flag words carry them.
    static constexpr std::uint64_t HOST_BIT_0 = 0x1;
    static constexpr std::uint64_t HOST_BIT_22 = 0x400000;
    static constexpr std::uint64_t HOST_BIT_25 = 0x2000000;
    static constexpr std::uint64_t HOST_BIT_27 = 0x8000000;
    static constexpr std::uint64_t HOST_BIT_30 = 0x40000000;
    static constexpr std::uint64_t HOST_BIT_33 = 0x200000000;

    // Sentinels passed to Op::knob_changed (compared by identity).
    static Knob* const showPanel;   // the node's panel was opened
    static Knob* const inputChange; // the node's inputs changed

    // A custom knob is made during a knob-making pass and then handed to the
    // closure as the extra argument of a CUSTOM_KNOB call.
    Knob(Knob_Closure* cb, const char* name, const char* label = nullptr);
    Knob(Knob_Closure& cb, const char* name, const char* label = nullptr) : Knob(&cb, name, label) {}
    virtual ~Knob();
    Knob(const Knob&) = delete;
    Knob& operator=(const Knob&) = delete;

    virtual const char* Class() const { return "Knob"; }

    // Identity.
    const std::string& name() const { return name_; }
    const std::string& label() const { return label_; }
    void label(const char* l) { label_ = l ? l : ""; }
    void set_label(const char* l) { label(l); }
    int kind() const { return kind_; }
    int storage() const { return storage_; }
    int index() const { return index_; } // creation order within the node, -1 before
    Node* node() const { return node_; }
    Op* op() const;                  // the node's first operator
    OutputContext uiContext() const; // the host's current UI frame and view
    const void* extra() const { return extra_; }
    const std::string& extraText() const { return extraText_; } // when extra is text

    // State.
    std::uint64_t flags() const { return flags_; }
    bool flag(std::uint64_t f) const { return (flags_ & f) == f; }
    void set_flag(std::uint64_t f) { flags_ |= f; }
    void clear_flag(std::uint64_t f) { flags_ &= ~f; }
    // Virtual so that a link knob passes them to its target.
    virtual void enable(bool on = true) { on ? clear_flag(DISABLED) : set_flag(DISABLED); }
    void disable() { enable(false); }
    virtual bool isEnabled() const { return !flag(DISABLED); }
    // Showing also lifts HIDDEN: a knob declared hidden stays so until shown.
    virtual void visible(bool on) { on ? clear_flag(INVISIBLE_FLAG | HIDDEN) : set_flag(INVISIBLE_FLAG); }
    void hide() { visible(false); }
    void show() { visible(true); }
    virtual bool isVisible() const { return !flag(INVISIBLE_FLAG) && !flag(HIDDEN); }
    // Whether the owning node's panel is open.
    bool panel_visible() const;
    bool isHandleVisible() const { return !flag(NO_HANDLES) && !flag(NEVER_DRAW_HANDLES) && isVisible(); }
    const std::string& tooltip() const { return tooltip_; }
    void tooltip(const char* t) { tooltip_ = t ? t : ""; }
    void setRange(double lo, double hi);
    double min() const { return min_; }
    double max() const { return max_; }
    bool hasRange() const { return hasRange_; }
    void updateWidgets() {}

    // Values. Components count from 0; comp -1 means every component. Views
    // without split values share the default values (view 0).
    virtual int num_components() const { return 0; }
    virtual double get_value(int comp = 0) const;                  // at the UI context
    virtual double get_value_at(double frame, int comp = 0) const; // UI view
    virtual double get_value_at(double frame, int view, int comp) const;
    double get_value_at(const OutputContext& ctx, int comp = 0) const
    {
        return get_value_at(ctx.frame(), ctx.view(), comp);
    }
    // Animated components get a key at the UI frame; others change their value.
    virtual bool set_value(double v, int comp = -1);
    virtual bool set_value(double v, int comp, int view);
    // Sets a key at frame (the component becomes animated).
    virtual bool set_value_at(double v, double frame, int comp = -1);
    virtual bool set_value_at(double v, double frame, int comp, int view);
    // Text value: strings their text, menus the chosen item's label; others
    // their unquoted script text. set_text takes the same forms.
    virtual std::string get_text() const;
    virtual bool set_text(const char* text);
    // Menu items ("name" or "name\tLabel"); empty for other kinds.
    virtual std::vector<std::string> menu() const { return {}; }
    virtual void setMenu(const std::vector<std::string>&) {}
    // Copy every value, key and split view of another knob of the same kind.
    virtual bool copyValues(const Knob& from);

    // Interfaces of the knob kinds that have one; null for the others.
    virtual KnobTable* table() { return nullptr; }         // table knobs
    virtual KnobKeyFrames* keyFrames() { return nullptr; } // key-frame lists
    virtual KnobAxis* axis() { return nullptr; }           // axis knobs

    // Animation of one component of one view's values (view 0: the default).
    virtual bool is_animated(int comp = 0, int view = 0) const;
    virtual bool isAnimated() const; // any component, any view
    virtual void set_animated(int comp = 0, int view = 0);
    virtual void clear_animated(int comp = -1, int view = 0);
    virtual int getKeyCount(int comp = 0, int view = 0) const;
    virtual double getKeyTime(int key, int comp = 0, int view = 0) const;
    virtual double getKeyValue(int key, int comp = 0, int view = 0) const;
    virtual bool isKeyAt(double frame, int comp = 0, int view = 0) const;
    virtual bool deleteKeyAt(double frame, int comp = -1, int view = 0);
    virtual bool deleteKey(int key, int comp = 0, int view = 0);
    // Index of the last key at or before frame, -1 when none.
    virtual int getKeyIndex(double frame, int comp = 0, int view = 0) const;
    virtual void deleteKeysBefore(double frame, int comp = -1, int view = 0);
    virtual void deleteKeysAfter(double frame, int comp = -1, int view = 0);
    // Split views: a split view has values of its own.
    virtual bool splitView(int view);
    virtual bool unsplitView(int view);
    virtual bool isSplit(int view) const;
    virtual std::vector<int> splitViews() const;

    // Script text. to_script returns false when the knob writes nothing; with
    // a context, value knobs write their plain values at that context.
    virtual bool to_script(std::ostream& os, const OutputContext* ctx, bool quote) const;
    virtual bool from_script(const char* text);
    std::string toScript(bool quote = false, const OutputContext* ctx = nullptr) const;
    bool fromScript(const std::string& text) { return from_script(text.c_str()); }
    // The host saves a knob's text only while this holds.
    virtual bool not_default() const { return false; }
    virtual void reset() { from_script(""); }
    // Why the last from_script failed (built-in knobs).
    const std::string& lastError() const { return lastError_; }
    // True once a script gave the knob a value, also the default one (a
    // saved empty text is a value, an absent one is not).
    bool loadedFromScript() const { return loadedFromScript_; }

    // Hash of the value at ctx; null ctx: over every view and key.
    virtual void append(Hash& hash, const OutputContext* ctx);
    // Store pass: write the value at ctx into the operator's field.
    virtual void store(void* data, const OutputContext& ctx);

    // Key frames shown for this knob (whole frames).
    virtual void get_key_list(std::set<int>& keys) const;
    virtual void get_key_list(std::set<int>& keys, int view) const;
    virtual bool keyFrameDisplay() const { return false; }

    // Viewer handles. build_handle answers whether the knob draws in this
    // viewer; draw_handle then registers its handles with begin_handle /
    // end_handle (make_handle does both). Handle contexts and the callback
    // type are in ViewerContext.h.
    virtual bool build_handle(ViewerContext*) { return false; }
    virtual void draw_handle(ViewerContext*) {}
    void begin_handle(std::int64_t context, ViewerContext* ctx, bool (*cb)(ViewerContext*, Knob*, int), int index,
                      float x = 0, float y = 0, float z = 0, int cursor = 0);
    void end_handle(ViewerContext* ctx);
    void make_handle(std::int64_t context, ViewerContext* ctx, bool (*cb)(ViewerContext*, Knob*, int), int index,
                     float x = 0, float y = 0, float z = 0, int cursor = 0);
    // Asks the viewer to call this knob's draw_handle in the current pass.
    void add_draw_handle(ViewerContext* ctx);
    // Selected handles (context 1 points the viewer's marquee picked), by
    // callback and index.
    bool is_selected(ViewerContext* ctx, bool (*cb)(ViewerContext*, Knob*, int), int index) const;
    void get_selected_indices(bool (*cb)(ViewerContext*, Knob*, int), std::vector<int>& out) const;
    void clear_selected(ViewerContext* ctx);

    // Buttons: runs the script (PYSCRIPT_KNOB through the host) or reports the
    // press to knob_changed. False when the knob is no button or failed.
    virtual bool execute();

    // Undo (see Undo.h): add_to_undo opens a group named after the knob that
    // stop_add_to_undo closes, so the changes between are one step;
    // new_undo(name) starts a new step with that name.
    void add_to_undo();
    void stop_add_to_undo();
    void new_undo(const char* name);

    // Reports the change to the node: re-render, then knob_changed of the
    // node's first operator (deferred inside a KnobChangeGroup).
    void changed();

protected:
    // For derived knobs whose value changed by other means than set_*.
    void valueChanged();
    std::string lastError_;

private:
    friend struct KnobAccess;
    friend class ViewerHarness; // selects handles
    std::vector<std::pair<bool (*)(ViewerContext*, Knob*, int), int>> selectedHandles_;
    std::string name_, label_, tooltip_, extraText_;
    int kind_ = CUSTOM_KNOB, storage_ = NO_STORE, index_ = -1;
    const void* extra_ = nullptr;
    std::uint64_t flags_ = STARTLINE;
    double min_ = 0, max_ = 1;
    bool hasRange_ = false;
    bool loadedFromScript_ = false;
    Node* node_ = nullptr;
};

// Collects knob_changed reports while alive; the outermost group reports each
// changed knob once, in first-change order, when it ends or on flush().
class KnobChangeGroup {
public:
    KnobChangeGroup();
    ~KnobChangeGroup();
    KnobChangeGroup(const KnobChangeGroup&) = delete;
    KnobChangeGroup& operator=(const KnobChangeGroup&) = delete;
    static void flush();
    static bool active();
};

} // namespace Image
} // namespace Norv
