// The knob closures of the making and store passes, and the helpers that
// declare knobs through any closure.
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobInternal.h"

#include <cstdio>

namespace Norv {
namespace Image {

// Tells whether a knob kind can keep its value in a given storage. MakeClosure asks before it
// builds a knob, because the data pointer is untyped and a wrong pairing would write the wrong
// type into an operator's field. A kind not listed accepts only NO_STORE, so a new kind that fills
// a field needs its own case.
bool knobStorageAllowed(int kind, int storage)
{
    switch (kind) {
    case STRING_KNOB:
        return storage == STDSTRING_STORE || storage == STRING_STORE;
    case INT_KNOB:
    case ONEVIEW_KNOB:
        return storage == INT_STORE;
    case ENUMERATION_KNOB:
    case PRESETS_KNOB:
        // NO_STORE is allowed too because Enumeration_knob() and Preset_knob() use it when called
        // with a null pointer.
        return storage == INT_STORE || storage == NO_STORE;
    case BOOL_KNOB:
        return storage == BOOL_STORE;
    case FLOAT_KNOB:
    case XY_KNOB:
    case XYZ_KNOB:
    case BOX_KNOB:
    case COLOR_KNOB:
        return storage == FLOAT_STORE || storage == DOUBLE_STORE;
    case CHANNEL_MASK_KNOB:
        return storage == CHANNELSET_STORE;
    case FORMAT_KNOB:
        return storage == FORMATPAIR_STORE;
    case VIEWSET_KNOB:
        return storage == VIEWSET_STORE;
    case AXIS_KNOB:
        return storage == MATRIX_STORE;
    case VIEWPAIR_KNOB:
    case TOOLBOX_KNOB:
        return storage == INT_STORE;
    case ARRAY_KNOB:
        // ARRAY_STORE: numbers in the operator's fields; NO_STORE: kept in the knob.
        return storage == ARRAY_STORE || storage == NO_STORE;
    case FILTER_KNOB:
        return storage == FILTER_STORE;
    case CHANNEL_SELECTOR_KNOB:
        return storage == CHANNEL_ARRAY_STORE;
    default:
        return storage == NO_STORE;
    }
}

namespace {

// Builds the knobs while op.knobs() runs: a call makes one knob, attaches it to the node and hands
// it to the node's list, which owns it from then on. A refused knob gives a warning and a null
// return, and the operator's next call goes on as usual.
class MakeClosure : public Knob_Closure {
public:
    MakeClosure(Node& node, Op& op) : node_(node), op_(op) {}

    Knob* operator()(int kind, int storage, void* data, const char* name, const char* label, const void* extra) override
    {
        // Cleared first, so that after a refused knob a following Tooltip() or SetRange() does not
        // change the knob before it.
        last_ = nullptr;
        std::unique_ptr<Knob> knob;
        std::string error;
        if (kind == CUSTOM_KNOB) {
            // Ownership passes with the call: if the storage is refused below, the knob is deleted
            // on return, so the caller must not go on using its pointer.
            knob.reset(const_cast<Knob*>(static_cast<const Knob*>(extra))); // adopted
            if (!knob)
                return nullptr;
            if (storage != NO_STORE)
                error = "custom knobs take storage 18";
        } else if (!knobStorageAllowed(kind, storage)) {
            error = "storage " + std::to_string(storage) + " does not fit knob kind " + std::to_string(kind);
        } else {
            knob = makeBuiltinKnob(kind, storage, data, extra, &error);
        }
        if (!error.empty() || !knob) {
            std::fprintf(stderr, "Warning: %s: knob %s not made: %s\n", op_.Class(), name ? name : "", error.c_str());
            return nullptr;
        }
        // The index is the list's size before the knob is added, so the fourth knob gets 3.
        // StoreClosure counts on this index to find the position after a knob.
        auto& list = KnobAccess::knobs(node_);
        // A toolbox's definition lives only for the call: its items are copied.
        KnobAccess::attach(*knob, &node_, static_cast<int>(list.size()), kind, storage,
                           kind == CUSTOM_KNOB || kind == TOOLBOX_KNOB ? nullptr : extra, name, label);
        list.push_back(std::move(knob));
        // Read back from the list because the local pointer is empty after the move.
        last_ = list.back().get();
        // last_ stays on the axis itself, so a Tooltip() or SetFlags() that follows applies to it
        // and not to a sub-knob.
        if (kind == AXIS_KNOB)
            addAxisSubKnobs(node_, *last_);
        return last_;
    }
    bool makeKnobs() const override { return true; }
    Pass pass() const override { return MAKE_KNOBS; }
    // Says no to a name the node already has. A null name passes, as nameless knobs cannot clash.
    bool acceptKnob(const char* name) const override { return !name || !node_.knob(name); }
    Knob* lastKnob() const override { return last_; }
    void clearLastKnob() override { last_ = nullptr; }
    const OutputContext* storeContext() const override { return nullptr; }
    Op* op() const override { return &op_; }

private:
    Node& node_;
    Op& op_;
    Knob* last_ = nullptr;
};

// Binds calls to the node's knobs by position (falling back to the name)
// and stores their values. With `early`, only EARLY_STORE knobs store.
class StoreClosure : public Knob_Closure {
public:
    StoreClosure(Node& node, Op& op, const OutputContext& ctx, int phase)
        : node_(node), op_(op), ctx_(ctx), phase_(phase)
    {}

    Knob* operator()(int kind, int storage, void* data, const char* name, const char*, const void*) override
    {
        // The operator's knobs() usually makes the same calls in the same order as in the make
        // pass, so the next position mostly fits without a search by name.
        Knob* k = node_.knob(next_);
        // A call without a name matches only a knob without a name, so a skipped call does not
        // bind a neighbour by accident.
        bool sameName = k && (name ? k->name() == name : k->name().empty());
        if (!k || k->kind() != kind || !sameName) {
            // The fallback serves passes where calls were added, dropped or moved. A nameless call
            // cannot be looked up and binds nothing. The kind must agree here too, since store()
            // writes through an untyped pointer.
            k = name && *name ? node_.knob(name) : nullptr;
            if (k && k->kind() != kind)
                k = nullptr;
        }
        // Goes on behind the knob that was found and jumps over its sub-knobs, which have no call
        // of their own: an axis at index 4 with 3 sub-knobs moves next_ to 8. If nothing was found
        // next_ stays, so one unknown call does not shift the ones after it.
        if (k)
            next_ = k->index() + 1 + subKnobCount(*k);
        last_ = k;
        // A table notes the pass's context for the bindings that follow, in
        // every phase: operators bind their arrays on each pass.
        if (k && kind == TABLE_KNOB) {
            k->store(data, ctx_);
            return k;
        }
        // A value is stored only into a real field with the same storage the knob was made with.
        // Custom knobs are the exception to the NO_STORE test, because CustomKnob() passes that
        // storage along with a data pointer.
        if (k && data && (storage != NO_STORE || kind == CUSTOM_KNOB) && storage == k->storage()) {
            bool early = k->flag(Knob::EARLY_STORE);
            // In phase 0 the early knobs pass this test and in phase 1 the others, so the two runs
            // together store a knob once. Phase 2 takes both sorts in one run.
            if (phase_ == 2 || (phase_ == 0) == early)
                k->store(data, ctx_);
        }
        return k;
    }
    bool makeKnobs() const override { return false; }
    Pass pass() const override { return STORE_VALUES; }
    bool acceptKnob(const char*) const override { return false; }
    Knob* lastKnob() const override { return last_; }
    void clearLastKnob() override { last_ = nullptr; }
    const OutputContext* storeContext() const override { return &ctx_; }
    Op* op() const override { return &op_; }

private:
    Node& node_;
    Op& op_;
    OutputContext ctx_;
    int phase_; // 0 early knobs, 1 the others, 2 all
    int next_ = 0;
    Knob* last_ = nullptr;
};

// False in a store pass and after a refused knob. The helpers below therefore set tooltips, flags
// and ranges once, when the knob is made, and flags changed later are not reset by each store.
bool making(Knob_Callback f) { return f.makeKnobs() && f.lastKnob(); }

} // namespace

void runMakePass(Node& node, Op& op)
{
    MakeClosure f(node, op);
    op.knobs(f);
    // Comes after op.knobs() so that a link may name a knob declared later than itself.
    warnMissingLinkTargets(node, op);
}

void runStorePass(Node& node, Op& op, const OutputContext& ctx)
{
    bool anyEarly = false;
    for (Knob* k : node.knobs())
        anyEarly = anyEarly || k->flag(Knob::EARLY_STORE);
    // Without early knobs one run stores everything, which spares the operator a second call of
    // knobs().
    if (!anyEarly) {
        StoreClosure f(node, op, ctx, 2);
        op.knobs(f);
        return;
    }
    // The early knobs have filled their fields when the first run ends, so in the second run
    // knobs() can use those values to decide what else to declare. An operator's knobs() must
    // therefore cope with being called twice for one store.
    StoreClosure early(node, op, ctx, 0);
    op.knobs(early);
    StoreClosure rest(node, op, ctx, 1);
    op.knobs(rest);
}

void Tooltip(Knob_Callback f, const char* text)
{
    // Acts on the knob made last, so the call has to follow that knob's own declaration directly.
    // The same holds for the flag and range helpers.
    if (making(f))
        f.lastKnob()->tooltip(text);
}
void SetFlags(Knob_Callback f, std::uint64_t flags)
{
    if (making(f))
        f.lastKnob()->set_flag(flags);
}
void ClearFlags(Knob_Callback f, std::uint64_t flags)
{
    if (making(f))
        f.lastKnob()->clear_flag(flags);
}
void SetRange(Knob_Callback f, double lo, double hi)
{
    if (making(f))
        f.lastKnob()->setRange(lo, hi);
}

Knob* Obsolete_knob(Knob_Callback f, const char* name, const char* redirectOrScript)
{
    // The redirect or script travels as the extra argument, which KnobAccess::attach() also keeps
    // as the knob's text.
    return f(OBSOLETE_KNOB, NO_STORE, nullptr, name, nullptr, redirectOrScript);
}
Knob* String_knob(Knob_Callback f, std::string* p, const char* name, const char* label)
{
    return f(STRING_KNOB, STDSTRING_STORE, p, name, label, nullptr);
}
Knob* String_knob(Knob_Callback f, const char** p, const char* name, const char* label)
{
    return f(STRING_KNOB, STRING_STORE, p, name, label, nullptr);
}
Knob* Int_knob(Knob_Callback f, int* p, const char* name, const char* label)
{
    return f(INT_KNOB, INT_STORE, p, name, label, nullptr);
}
Knob* Enumeration_knob(Knob_Callback f, int* p, const char* const* items, const char* name, const char* label)
{
    // With a null pointer there is no field to fill, so the choice stays in the knob and the store
    // pass skips it.
    return f(ENUMERATION_KNOB, p ? INT_STORE : NO_STORE, p, name, label, items);
}
Knob* Bool_knob(Knob_Callback f, bool* p, const char* name, const char* label)
{
    return f(BOOL_KNOB, BOOL_STORE, p, name, label, nullptr);
}
Knob* Float_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return f(FLOAT_KNOB, FLOAT_STORE, p, name, label, nullptr);
}
Knob* Float_knob(Knob_Callback f, double* p, const char* name, const char* label)
{
    return f(FLOAT_KNOB, DOUBLE_STORE, p, name, label, nullptr);
}
Knob* Double_knob(Knob_Callback f, double* p, const char* name, const char* label)
{
    // There is no separate kind for doubles: this gives a FLOAT_KNOB with DOUBLE_STORE, the
    // pairing for which setRange() may choose a log slider.
    return Float_knob(f, p, name, label);
}
Knob* XY_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return f(XY_KNOB, FLOAT_STORE, p, name, label, nullptr);
}
Knob* XY_knob(Knob_Callback f, double* p, const char* name, const char* label)
{
    return f(XY_KNOB, DOUBLE_STORE, p, name, label, nullptr);
}
// Shares the kind of XY_knob(), so the two differ by name and label alone.
Knob* WH_knob(Knob_Callback f, float* p, const char* name, const char* label) { return XY_knob(f, p, name, label); }
Knob* XYZ_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return f(XYZ_KNOB, FLOAT_STORE, p, name, label, nullptr);
}
Knob* XYZ_knob(Knob_Callback f, double* p, const char* name, const char* label)
{
    return f(XYZ_KNOB, DOUBLE_STORE, p, name, label, nullptr);
}
Knob* BBox_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return f(BOX_KNOB, FLOAT_STORE, p, name, label, nullptr);
}
Knob* Array_knob(Knob_Callback f, int count, const char* name, const char* label)
{
    // The count travels in the extra pointer. With NO_STORE and no data pointer, the store pass
    // binds this knob but writes nothing to the operator.
    return f(ARRAY_KNOB, NO_STORE, nullptr, name, label, knobExtra(count));
}
Knob* Color_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    return f(COLOR_KNOB, FLOAT_STORE, p, name, label, nullptr);
}
Knob* Format_knob(Knob_Callback f, FormatPair* p, const char* name, const char* label)
{
    return f(FORMAT_KNOB, FORMATPAIR_STORE, p, name, label, nullptr);
}
Knob* AColor_knob(Knob_Callback f, float* p, const char* name, const char* label)
{
    // Same kind and storage as Color_knob(); the 4 in the extra argument is what tells them apart.
    return f(COLOR_KNOB, FLOAT_STORE, p, name, label, knobExtra(4));
}
Knob* ChannelMask_knob(Knob_Callback f, ChannelSet* p, const char* name, const char* label)
{
    return f(CHANNEL_MASK_KNOB, CHANNELSET_STORE, p, name, label, nullptr);
}
Knob* OneView_knob(Knob_Callback f, int* p, const char* name, const char* label)
{
    return f(ONEVIEW_KNOB, INT_STORE, p, name, label, nullptr);
}
Knob* ViewSet_knob(Knob_Callback f, std::set<int>* p, const char* name, const char* label)
{
    return f(VIEWSET_KNOB, VIEWSET_STORE, p, name, label, nullptr);
}
Knob* Preset_knob(Knob_Callback f, int* p, const char* name, const char* label)
{
    return f(PRESETS_KNOB, p ? INT_STORE : NO_STORE, p, name, label, nullptr);
}
Knob* Tab_knob(Knob_Callback f, const char* label)
{
    // Tabs, closed groups and group ends share TAB_KNOB and are told apart by the extra number: 0,
    // 2 and -1.
    return f(TAB_KNOB, NO_STORE, nullptr, nullptr, label, knobExtra(0));
}
Knob* BeginClosedGroup(Knob_Callback f, const char* name, const char* label)
{
    return f(TAB_KNOB, NO_STORE, nullptr, name, label, knobExtra(2));
}
Knob* EndGroup(Knob_Callback f) { return f(TAB_KNOB, NO_STORE, nullptr, nullptr, nullptr, knobExtra(-1)); }
Knob* Text_knob(Knob_Callback f, const char* label, const char* text)
{
    // Has no name, so the store pass can bind it by position only; Named_Text_knob() can also be
    // found by name.
    return f(TEXT_KNOB, NO_STORE, nullptr, nullptr, label, text);
}
Knob* Named_Text_knob(Knob_Callback f, const char* name, const char* label, const char* text)
{
    return f(TEXT_KNOB, NO_STORE, nullptr, name, label, text);
}
Knob* Spacer(Knob_Callback f, int width)
{
    return f(SPACER_KNOB, NO_STORE, nullptr, nullptr, nullptr, knobExtra(width));
}
Knob* Button(Knob_Callback f, const char* name, const char* label, const char* script)
{
    return f(BUTTON_KNOB, NO_STORE, nullptr, name, label, script);
}
Knob* PyScript_knob(Knob_Callback f, const char* script, const char* name, const char* label)
{
    return f(PYSCRIPT_KNOB, NO_STORE, nullptr, name, label, script);
}
Knob* Table_knob(Knob_Callback f, const char* name, const char* label)
{
    // The data pointer is a placeholder: tables keep their cells themselves.
    return f(TABLE_KNOB, NO_STORE, const_cast<void*>(knobExtra(1)), name, label, knobExtra(1));
}
Knob* MetaKeyFrame_knob(Knob_Callback f, const char* name, const char* label)
{
    // Static because attach() keeps this address in the knob after the call returns.
    static const int zero = 0;
    return f(KEYFRAME_LIST_KNOB, NO_STORE, nullptr, name, label, &zero);
}
Knob* Link_knob(Knob_Callback f, const char* target, const char* name, const char* label)
{
    return f(LINK_KNOB, NO_STORE, nullptr, name, label, target);
}
Knob* Axis_knob(Knob_Callback f, Matrix4* p, const char* name, const char* label)
{
    return f(AXIS_KNOB, MATRIX_STORE, p, name, label, nullptr);
}
Knob* ViewPair_knob(Knob_Callback f, int* p, const char* name, const char* label)
{
    return f(VIEWPAIR_KNOB, INT_STORE, p, name, label, nullptr);
}
Knob* Toolbox_knob(Knob_Callback f, int* p, bool option0, bool option1, const char* const* items, const char* name,
                   const char* label)
{
    // A local is enough, since MakeClosure gives attach() null in its place and StoreClosure
    // ignores the extra argument.
    ToolboxDefinition d;
    d.items = items;
    d.options[0] = option0;
    d.options[1] = option1;
    return f(TOOLBOX_KNOB, INT_STORE, p, name, label, &d);
}
Knob* CustomKnob(Knob_Callback f, Knob* knob, void* data, const char* name, const char* label)
{
    // Create the knob only when makeKnobs() is true: MakeClosure adopts the pointer, while
    // StoreClosure ignores it and would leave a new knob without an owner.
    return f(CUSTOM_KNOB, NO_STORE, data, name, label, knob);
}

} // namespace Image
} // namespace Norv
