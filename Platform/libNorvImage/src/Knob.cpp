/*
 * Gives knobs their shared behaviour: default answers for values, keys, views and scripts, which
 * concrete knobs override, and the path a change takes to the operator. A change tells the node
 * first and is then reported to the first operator's knob_changed(), or queued while a
 * KnobChangeGroup is open. The queue and the nesting depth are process-wide behind a recursive
 * mutex, and the end of the outermost group sends the queue out with the lock released.
 */
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Undo.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobInternal.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <sstream>

namespace Norv {
namespace Image {

namespace {

// Stands for an event rather than a value: its address, published as Knob::showPanel or
// Knob::inputChange, tells a handler what happened.
class SentinelKnob : public Knob {
public:
    explicit SentinelKnob(const char* name) : Knob(static_cast<Knob_Closure*>(nullptr), name) {}
    const char* Class() const override { return "Sentinel"; }
};

SentinelKnob showPanelKnob("__showPanel");
SentinelKnob inputChangeKnob("__inputChange");

struct ChangeGroups {
    std::recursive_mutex mutex;
    int depth = 0;
    // Holds raw pointers, so a node or knob with a queued change must stay alive until the group
    // ends.
    std::vector<std::pair<Node*, Knob*>> pending; // sentinels have no node of their own
};

ChangeGroups& groups()
{
    static ChangeGroups g;
    return g;
}

const char invisibleLabel[] = "INVISIBLE";

} // namespace

const char* const INVISIBLE = invisibleLabel;
Knob* const Knob::showPanel = &showPanelKnob;
Knob* const Knob::inputChange = &inputChangeKnob;

void KnobAccess::attach(Knob& k, Node* node, int index, int kind, int storage, const void* extra, const char* name,
                        const char* label)
{
    k.node_ = node;
    k.index_ = index;
    k.kind_ = kind;
    k.storage_ = storage;
    if (kind != CUSTOM_KNOB) {
        k.extra_ = extra;
        // For these kinds the extra argument is a C string. Other kinds pass an item list or a
        // small number in it, which must not be read as text.
        static const int textExtras[] = {OBSOLETE_KNOB, PYSCRIPT_KNOB, BUTTON_KNOB, TEXT_KNOB, LINK_KNOB};
        if (extra && std::find(std::begin(textExtras), std::end(textExtras), kind) != std::end(textExtras))
            k.extraText_ = static_cast<const char*>(extra);
    }
    // A name or label the knob got from its constructor wins over the one in the call, which
    // matters for custom knobs.
    if (name && k.name_.empty())
        k.name_ = name;
    // By address: a label that merely reads "INVISIBLE" is an ordinary label.
    if (label == INVISIBLE) {
        k.label_.clear();
        k.set_flag(Knob::INVISIBLE_FLAG);
    } else if (label && k.label_.empty()) {
        k.label_ = label;
    }
    static const int sliders[] = {INT_KNOB, FLOAT_KNOB, XY_KNOB, XYZ_KNOB, COLOR_KNOB};
    if (std::find(std::begin(sliders), std::end(sliders), kind) != std::end(sliders))
        k.set_flag(Knob::SLIDER);
}

Knob::Knob(Knob_Closure*, const char* name, const char* label)
    : name_(name ? name : ""), label_(label && label != INVISIBLE ? label : "")
{
    if (label == INVISIBLE)
        set_flag(INVISIBLE_FLAG);
}

Knob::~Knob() = default;

Op* Knob::op() const { return node_ ? node_->firstOp() : nullptr; }

OutputContext Knob::uiContext() const { return hostServices().uiContext(); }

void Knob::setRange(double lo, double hi)
{
    min_ = lo;
    max_ = hi;
    hasRange_ = true;
    // Float-storage knobs keep a linear slider: the host's rule names doubles only.
    bool doubles = storage_ == DOUBLE_STORE &&
                   (kind_ == FLOAT_KNOB || kind_ == XY_KNOB || kind_ == XYZ_KNOB || kind_ == COLOR_KNOB);
    if (doubles && hi > lo) {
        double root = std::sqrt(hi);
        // A positive range gets a log slider. One starting at 0 gets it only if the root of its
        // top is whole: 0 to 100 does, with root 10, but 0 to 10 stays linear, as does -1 to 1.
        if (lo > 0 || (lo == 0 && hi > 0 && root == std::floor(root)))
            set_flag(LOG_SLIDER);
    }
}

double Knob::get_value(int comp) const
{
    // Frame and view come from one copy of the context, so a UI change in between cannot mix them.
    OutputContext ui = uiContext();
    return get_value_at(ui.frame(), ui.view(), comp);
}
double Knob::get_value_at(double frame, int comp) const { return get_value_at(frame, uiContext().view(), comp); }
double Knob::get_value_at(double, int, int) const { return 0; }
bool Knob::set_value(double v, int comp) { return set_value(v, comp, uiContext().view()); }
bool Knob::set_value(double, int, int) { return false; }
bool Knob::set_value_at(double v, double frame, int comp) { return set_value_at(v, frame, comp, uiContext().view()); }
bool Knob::set_value_at(double, double, int, int) { return false; }
std::string Knob::get_text() const { return toScript(false); }
bool Knob::set_text(const char* text)
{
    // Rejected text returns before changed(), so the operator is not told of a change that did not
    // happen.
    if (!from_script(text ? text : ""))
        return false;
    changed();
    return true;
}
bool Knob::copyValues(const Knob& from)
{
    if (from.kind_ != kind_)
        return false;
    // Values travel as script text, which a knob of another kind might read differently, hence the
    // kind test. Unlike set_text(), this does not call changed(); the caller has to.
    return from_script(from.toScript(false).c_str());
}

bool Knob::is_animated(int, int) const { return false; }
bool Knob::isAnimated() const { return false; }
void Knob::set_animated(int, int) {}
void Knob::clear_animated(int, int) {}
int Knob::getKeyCount(int, int) const { return 0; }
double Knob::getKeyTime(int, int, int) const { return 0; }
double Knob::getKeyValue(int, int, int) const { return 0; }
bool Knob::isKeyAt(double, int, int) const { return false; }
bool Knob::deleteKeyAt(double, int, int) { return false; }
bool Knob::deleteKey(int, int, int) { return false; }
int Knob::getKeyIndex(double, int, int) const { return -1; }
void Knob::deleteKeysBefore(double, int, int) {}
void Knob::deleteKeysAfter(double, int, int) {}
bool Knob::splitView(int) { return false; }
bool Knob::unsplitView(int) { return false; }
bool Knob::isSplit(int) const { return false; }
std::vector<int> Knob::splitViews() const { return {}; }

bool Knob::to_script(std::ostream&, const OutputContext*, bool) const { return false; }

bool Knob::from_script(const char* text)
{
    // Empty text is accepted because a knob without a script form also writes empty text, so
    // copying such a knob succeeds.
    if (!text || !*text)
        return true;
    lastError_ = "knob " + name_ + " takes no script text";
    return false;
}

std::string Knob::toScript(bool quote, const OutputContext* ctx) const
{
    std::ostringstream os;
    to_script(os, ctx, quote);
    return os.str();
}

void Knob::append(Hash&, const OutputContext*) {}
void Knob::store(void*, const OutputContext&) {}
void Knob::get_key_list(std::set<int>& keys) const { get_key_list(keys, 0); }
void Knob::get_key_list(std::set<int>&, int) const {}
bool Knob::execute() { return false; }

void Knob::add_to_undo() { Undo::begin(label_.empty() ? name_ : label_); }
void Knob::stop_add_to_undo() { Undo::end(); }
void Knob::new_undo(const char* name) { Undo::newStep(name ? name : ""); }

void Knob::changed()
{
    if (!node_)
        return;
    // The node hears of the change at once even inside a group; only the report to the operator
    // waits. A knob not attached to a node reports nothing.
    node_->valueChanged();
    node_->knobChanged(this);
}

void Knob::valueChanged()
{
    // Tells the node without calling the operator's knob_changed(), unlike changed().
    if (node_)
        node_->valueChanged();
}

void Node::knobChanged(Knob* k)
{
    ChangeGroups& g = groups();
    {
        std::lock_guard<std::recursive_mutex> lock(g.mutex);
        if (g.depth > 0) {
            auto entry = std::make_pair(this, k);
            // A pair is queued once, so three changes of one knob in a group give one report. The
            // node is part of the pair because the sentinels are shared between nodes.
            if (std::find(g.pending.begin(), g.pending.end(), entry) == g.pending.end())
                g.pending.push_back(entry);
            return;
        }
    }
    // The lock is released by now, so a handler may run long or open a group without blocking
    // other threads.
    if (Op* op = firstOp())
        reportKnobChange(op, k);
}

void Node::reportKnobChange(Op* op, Knob* k)
{
    op->ensureStored();
    op->knob_changed(k);
}

KnobChangeGroup::KnobChangeGroup()
{
    std::lock_guard<std::recursive_mutex> lock(groups().mutex);
    ++groups().depth;
}

KnobChangeGroup::~KnobChangeGroup()
{
    bool last;
    {
        std::lock_guard<std::recursive_mutex> lock(groups().mutex);
        // Nested groups just count down: going from 2 to 1 leaves the queue alone, and going from
        // 1 to 0 flushes it.
        last = --groups().depth == 0;
    }
    if (last)
        flush();
}

bool KnobChangeGroup::active()
{
    std::lock_guard<std::recursive_mutex> lock(groups().mutex);
    return groups().depth > 0;
}

void KnobChangeGroup::flush()
{
    std::vector<std::pair<Node*, Knob*>> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(groups().mutex);
        // Swapping takes the queue away whole, so changes queued while the handlers run go into a
        // fresh list and do not disturb the loop below.
        pending.swap(groups().pending);
    }
    // Reported outside any group so that handlers see their own changes at once.
    int saved;
    {
        std::lock_guard<std::recursive_mutex> lock(groups().mutex);
        saved = groups().depth;
        groups().depth = 0;
    }
    // The operator is looked up at report time, and a node without one is skipped.
    for (auto& p : pending)
        if (Op* op = p.first->firstOp())
            Node::reportKnobChange(op, p.second);
    std::lock_guard<std::recursive_mutex> lock(groups().mutex);
    // Added rather than assigned, so a group another thread opened meanwhile still counts: a saved
    // 2 and a new 1 make 3.
    groups().depth += saved;
}

} // namespace Image
} // namespace Norv
