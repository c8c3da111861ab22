#pragma once
// The knob closure and the knob-declaring helpers.
//
// An operator's knobs(Knob_Callback f) declares every knob with one closure
// call each: f(kind, storage, data, name, label, extra). The host runs it in
// two passes with the same code:
//  - the making pass (makeKnobs() true, first operator object of a node):
//    creates the knobs with the fields' current values as defaults;
//  - store passes (one per operator object and output context, again after
//    every change): write each knob's value at that context into the field.
// Hashing and saving read the knob objects directly (Knob::append,
// Knob::to_script), so operators need not branch on those.
//
// The closure is an interface so that project code can wrap it (add flags
// to every knob declared through the wrapper, for instance): derive from
// Knob_ClosureWrapper and override operator().
//
// Integer extras (tab 0 / closed group 2 / end group -1, spacer width,
// toolbar) travel in the pointer: knobExtra(n) and knobExtraInt(p).
#include <Norv/Image/Knob.h>

#include <cstdint>
#include <set>
#include <string>

namespace Norv {
namespace Image {

class ChannelSet;
class Matrix4;
class Filter;
struct FormatPair;

class Knob_Closure {
public:
    enum Pass { MAKE_KNOBS, STORE_VALUES, HASH_VALUES, SAVE_VALUES, TABLE_QUERY };

    virtual ~Knob_Closure() = default;
    // Returns the knob made (making pass) or bound (store pass), else null.
    virtual Knob* operator()(int kind, int storage, void* data, const char* name, const char* label,
                             const void* extra) = 0;
    virtual bool makeKnobs() const = 0;
    virtual Pass pass() const = 0;
    // Whether a knob of that name is to be made now (custom knobs ask first).
    virtual bool acceptKnob(const char* name) const = 0;
    // The knob of the last call; custom-knob makers clear it when they make none.
    virtual Knob* lastKnob() const = 0;
    virtual void clearLastKnob() = 0;
    // The context values are stored at (null in the making pass).
    virtual const OutputContext* storeContext() const = 0;
    virtual Op* op() const = 0;
};

// Forwards everything to another closure.
class Knob_ClosureWrapper : public Knob_Closure {
public:
    explicit Knob_ClosureWrapper(Knob_Closure& inner) : inner_(inner) {}
    Knob* operator()(int kind, int storage, void* data, const char* name, const char* label, const void* extra) override
    {
        return inner_(kind, storage, data, name, label, extra);
    }
    bool makeKnobs() const override { return inner_.makeKnobs(); }
    Pass pass() const override { return inner_.pass(); }
    bool acceptKnob(const char* name) const override { return inner_.acceptKnob(name); }
    Knob* lastKnob() const override { return inner_.lastKnob(); }
    void clearLastKnob() override { inner_.clearLastKnob(); }
    const OutputContext* storeContext() const override { return inner_.storeContext(); }
    Op* op() const override { return inner_.op(); }
    Knob_Closure& inner() const { return inner_; }

private:
    Knob_Closure& inner_;
};

inline const void* knobExtra(std::intptr_t n) { return reinterpret_cast<const void*>(n); }
inline std::intptr_t knobExtraInt(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

// Whether a kind may use a storage code (a mismatching call makes no knob).
bool knobStorageAllowed(int kind, int storage);

// Apply to the knob just declared (no effect when there is none).
void Tooltip(Knob_Callback f, const char* text);
void SetFlags(Knob_Callback f, std::uint64_t flags);
void ClearFlags(Knob_Callback f, std::uint64_t flags);
// Also sets LOG_SLIDER on ranged double-storage knobs when lo > 0, or when lo is 0
// and the square root of hi is whole.
void SetRange(Knob_Callback f, double lo, double hi);

// Items: a null-terminated list of "name" or "name\tLabel" texts.
Knob* Obsolete_knob(Knob_Callback f, const char* name, const char* redirectOrScript);
Knob* String_knob(Knob_Callback f, std::string* p, const char* name, const char* label = nullptr);
Knob* String_knob(Knob_Callback f, const char** p, const char* name, const char* label = nullptr);
Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* items, const char* name,
                       const char* label = nullptr);
Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label = nullptr);
Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Float_knob(Knob_Callback f, double* p, const char* name, const char* label = nullptr);
Knob* Double_knob(Knob_Callback f, double* p, const char* name, const char* label = nullptr);
Knob* XY_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* XY_knob(Knob_Callback f, double* p, const char* name, const char* label = nullptr);
Knob* WH_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* XYZ_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* XYZ_knob(Knob_Callback f, double* p, const char* name, const char* label = nullptr);
// Box (kind 14): x, y, r, t.
Knob* BBox_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
// Array (kind 9): count numbers in one row, kept in the knob (no storage).
Knob* Array_knob(Knob_Callback f, int count, const char* name, const char* label = nullptr);
Knob* Color_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
// Four components: red, green, blue, alpha.
Knob* AColor_knob(Knob_Callback f, float* p, const char* name, const char* label = nullptr);
Knob* Format_knob(Knob_Callback f, FormatPair* p, const char* name, const char* label = nullptr);
Knob* ChannelMask_knob(Knob_Callback f, ChannelSet* p, const char* name, const char* label = nullptr);
Knob* OneView_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
Knob* ViewSet_knob(Knob_Callback f, std::set<int>* p, const char* name, const char* label = nullptr);
Knob* Preset_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
Knob* Tab_knob(Knob_Callback f, const char* label);
Knob* BeginClosedGroup(Knob_Callback f, const char* name, const char* label);
Knob* EndGroup(Knob_Callback f);
Knob* Text_knob(Knob_Callback f, const char* label, const char* text = "");
Knob* Named_Text_knob(Knob_Callback f, const char* name, const char* label, const char* text = "");
Knob* Spacer(Knob_Callback f, int width);
Knob* Button(Knob_Callback f, const char* name, const char* label = nullptr, const char* script = nullptr);
Knob* PyScript_knob(Knob_Callback f, const char* script, const char* name, const char* label = nullptr);
// Table (kind 63): columns are added through knob->table() while making.
Knob* Table_knob(Knob_Callback f, const char* name, const char* label = nullptr);
// Key-frame list (kind 70): keys come from the delegate set through
// knob->keyFrames().
Knob* MetaKeyFrame_knob(Knob_Callback f, const char* name, const char* label = nullptr);
// Link (kind 41) to the knob named target on the same node.
Knob* Link_knob(Knob_Callback f, const char* target, const char* name, const char* label = nullptr);
// Axis (kind 29): the matrix; sub-knobs translate, rotate, scaling, skew,
// pivot, file_menu and snap_menu join the node (see MetaKeyFrameDelegate.h).
Knob* Axis_knob(Knob_Callback f, Matrix4* p, const char* name, const char* label = nullptr);
// View pair (kind 50): two view indices.
Knob* ViewPair_knob(Knob_Callback f, int* p, const char* name, const char* label = nullptr);
// Toolbox (kind 62): items "N\ticon\tlabel", the chosen item's index.
Knob* Toolbox_knob(Knob_Callback f, int* p, bool option0, bool option1, const char* const* items, const char* name,
                   const char* label = nullptr);
// Array (kind 9): width x height floats. With `values` the knob shows those
// (outside storage, never written); without, the knob stores into `store`.
struct ArrayKnobData {
    int width = 1;
    int height = 1;
    const float* values = nullptr;
    float* store = nullptr;
};
Knob* Array_knob(Knob_Callback f, ArrayKnobData* p, const char* name, const char* label = nullptr);
// Channel selector (kind 11): `count` channel numbers (0 none). Script text
// is "none" or the channel names, "{rgba.red rgba.green rgba.blue}";
// get_value(i) is channel i's number.
Knob* Channel_knob(Knob_Callback f, int* p, int count, const char* name, const char* label = nullptr);
// Filter menu (kind 15) over Filter::names(); the store pass sets the filter's type.
Knob* Filter_knob(Knob_Callback f, Filter* p, const char* name, const char* label = nullptr);
// Hands an already made custom knob (or null) to the closure.
Knob* CustomKnob(Knob_Callback f, Knob* knob, void* data, const char* name, const char* label = nullptr);

// The custom-knob protocol: make a K(&f, name, label, args...) only while the
// closure makes knobs and accepts the name, then declare it.
template <class K, class... Args>
Knob* MakeCustomKnob(Knob_Callback f, void* data, const char* name, const char* label, Args&&... args)
{
    Knob* k = nullptr;
    if (f.makeKnobs() && f.acceptKnob(name))
        k = new K(&f, name, label, static_cast<Args&&>(args)...); // adopted by the closure
    else
        f.clearLastKnob();
    return CustomKnob(f, k, data, name, label);
}

} // namespace Image
} // namespace Norv
