/*
 * A node holds the knobs and inputs of one operator class, plus op objects that serve different
 * output contexts. Construction builds the first op, makes the knobs from it and then lists the
 * node in a process-wide table by serial number. After that, op() and lease() find, build or move
 * an op for the requested context, while use counts keep busy ops where they are. A change to
 * knobs or inputs invalidates the node's ops and raises the tree version. A node made by adopt()
 * works on a borrowed op that it does not own.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobInternal.h"
#include "OpUse.h"

#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace Norv {
namespace Image {

void Node::OpDeleter::operator()(Op* op) const { delete op; }

namespace {
struct LiveNodes {
    std::mutex mutex;
    std::map<std::uint64_t, Node*> bySerial; // serials grow, so this is creation order
    std::uint64_t next = 0;
};
LiveNodes& liveNodeTable()
{
    static LiveNodes t;
    return t;
}
} // namespace

void Node::enlist()
{
    LiveNodes& t = liveNodeTable();
    std::lock_guard<std::mutex> g(t.mutex);
    // Pre-increment makes the first serial 1, which leaves 0 to mean "not listed" in delist().
    serial_ = ++t.next;
    t.bySerial[serial_] = this;
}

void Node::delist()
{
    if (!serial_)
        return;
    LiveNodes& t = liveNodeTable();
    std::lock_guard<std::mutex> g(t.mutex);
    t.bySerial.erase(serial_);
}

// Serials are not reused, so an old serial gives null even when a new node sits at the dead node's
// address.
Node* Node::live(std::uint64_t serial)
{
    LiveNodes& t = liveNodeTable();
    std::lock_guard<std::mutex> g(t.mutex);
    auto it = t.bySerial.find(serial);
    return it == t.bySerial.end() ? nullptr : it->second;
}

std::vector<Node*> Node::liveNodes()
{
    LiveNodes& t = liveNodeTable();
    std::lock_guard<std::mutex> g(t.mutex);
    std::vector<Node*> out;
    for (auto& e : t.bySerial)
        out.push_back(e.second);
    return out;
}

Node::Node(const char* className, const char* name) : className_(className ? className : ""), name_(name ? name : "")
{
    description_ = Description::find(className);
    if (!description_)
        throw std::runtime_error("Unknown class " + className_);
    Op* op = nullptr;
    try {
        op = description_->build(this);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot create " + className_ + ": " + e.what());
    } catch (...) {
        throw std::runtime_error("Cannot create " + className_);
    }
    if (!op)
        throw std::runtime_error("Cannot create " + className_);
    OutputContext ctx = hostServices().uiContext();
    ctx.setView(1);
    addOp(op, ctx);
    className_ = op->Class(); // an alias gives the class's own name
    makeKnobs(op);
    // Listed after the op and knobs are built: a constructor that throws runs no destructor, so an
    // earlier entry would stay behind with a dangling pointer.
    enlist();
    HostServices::bumpTreeVersion();
}

Node::~Node()
{
    // Leaves the table first, so live() cannot find a node whose ops and knobs are already being
    // torn down.
    delist();
    ops_.clear(); // knobs may point into ops' fields; drop the ops first
    lastUse_.clear();
    knobs_.clear();
}

// The op goes into borrowed_ and not into ops_, so the destructor does not delete it.
// Op::ensureStored() depends on this, because there the op owns the node that borrows it.
std::unique_ptr<Node> Node::adopt(Op* op, const char* className)
{
    std::unique_ptr<Node> n(new Node());
    n->className_ = className ? className : "";
    n->borrowed_ = op;
    n->makeKnobs(op);
    return n;
}

// Takes ownership of op. ops_ and lastUse_ are parallel and must grow together, since opLocked()
// reads both with one index.
Op* Node::addOp(Op* op, const OutputContext& ctx)
{
    OpAccess::setContext(*op, ctx);
    std::lock_guard<std::recursive_mutex> g(mutex_);
    ops_.emplace_back(op);
    lastUse_.push_back(++useClock_);
    return op;
}

// Runs once, on the node's first or borrowed op. Knobs belong to the node, so ops added later by
// createOp() share them.
void Node::makeKnobs(Op* first)
{
    runMakePass(*this, *first);
    OpAccess::markStored(*first, -1);
}

Op* Node::firstOp() const
{
    if (borrowed_)
        return borrowed_;
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return ops_.empty() ? nullptr : ops_.front().get();
}

// The caller must hold mutex_. An exact context match wins, then a new op while there is room
// under maxOps(), then the least recently used idle op is moved. Say maxOps() is 3 and the ops
// stand at frames 1, 5 and 9 with last uses 8, 4 and 7: a request for frame 12 moves the frame 5
// op. If that one is busy the frame 9 op moves, and if both are busy a fourth op is built beyond
// the limit.
Op* Node::opLocked(const OutputContext& ctx)
{
    for (size_t i = 0; i < ops_.size(); ++i)
        if (ops_[i]->outputContext() == ctx) {
            lastUse_[i] = ++useClock_;
            return ops_[i].get();
        }
    if (static_cast<int>(ops_.size()) < maxOps())
        return createOp(ctx);
    // Another thread may still render on a busy object: only idle ones move.
    size_t oldest = 0;
    // The search starts at 1 and uses 0 for "none found", so the first op, which firstOp()
    // returns, is not moved here.
    for (size_t i = 1; i < ops_.size(); ++i)
        if (OpAccess::uses(*ops_[i]) == 0 && (oldest == 0 || lastUse_[i] < lastUse_[oldest]))
            oldest = i;
    if (oldest == 0)
        return createOp(ctx);
    lastUse_[oldest] = ++useClock_;
    ops_[oldest]->setOutputContext(ctx);
    return ops_[oldest].get();
}

Op* Node::op(const OutputContext& ctx)
{
    if (borrowed_)
        return borrowed_;
    // The hold is taken under the same lock as the look-up; otherwise another thread could see a
    // use count of 0 in between and move the op. Outside an OpUse no hold is taken, and a later
    // request may move the op.
    std::lock_guard<std::recursive_mutex> g(mutex_);
    Op* found = opLocked(ctx);
    if (found)
        OpUse::holdForThisThread(*found);
    return found;
}

// Unlike op(), this counts a use even outside an OpUse, and for a borrowed op too. The count goes
// up under the lock for the same reason as in op().
Node::OpLease Node::lease(const OutputContext& ctx)
{
    Op* found = borrowed_;
    std::lock_guard<std::recursive_mutex> g(mutex_);
    if (!found)
        found = opLocked(ctx);
    if (found)
        ++OpAccess::uses(*found);
    return OpLease(found);
}

Node::OpLease& Node::OpLease::operator=(OpLease&& other) noexcept
{
    if (this != &other) {
        // The old lease takes over the current op and gives up its use when it goes out of scope,
        // after the new op is in place. The count moves with the pointer, so other must be left
        // null or its destructor would lower it a second time.
        OpLease old(op_);
        op_ = other.op_;
        other.op_ = nullptr;
    }
    return *this;
}

Node::OpLease::~OpLease()
{
    if (op_)
        --OpAccess::uses(*op_);
}

Op* Node::createOp(const OutputContext& ctx)
{
    if (borrowed_ || !description_)
        return borrowed_;
    Op* op = description_->build(this);
    if (!op)
        return nullptr;
    return addOp(op, ctx);
}

std::vector<Op*> Node::ops() const
{
    if (borrowed_)
        return {borrowed_};
    std::lock_guard<std::recursive_mutex> g(mutex_);
    std::vector<Op*> out;
    for (auto& op : ops_)
        out.push_back(op.get());
    return out;
}

bool Node::setInput(int n, Node* input)
{
    if (n < 0)
        return false;
    // Refuse cycles: this node must not be upstream of input.
    std::vector<const Node*> todo{input};
    // Walks upstream from input, depth first. Null entries are unconnected slots, and a null
    // input, which disconnects slot n, passes at once.
    while (!todo.empty()) {
        const Node* cur = todo.back();
        todo.pop_back();
        if (!cur)
            continue;
        if (cur == this)
            return false;
        for (Node* up : cur->inputs_)
            todo.push_back(up);
    }
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        if (static_cast<int>(inputs_.size()) <= n)
            inputs_.resize(n + 1, nullptr);
        inputs_[n] = input;
        // Trailing empty slots are dropped so that the size counts up to the last connected input:
        // clearing slot 2 of {A, null, B} leaves {A}.
        while (!inputs_.empty() && !inputs_.back())
            inputs_.pop_back();
    }
    // Only this node's ops are invalidated. Ops downstream notice later, because their hashes
    // include the hashes of their inputs.
    for (Op* op : ops())
        op->invalidate();
    HostServices::bumpTreeVersion();
    inputsChanged();
    return true;
}

Node* Node::input(int n) const
{
    std::lock_guard<std::recursive_mutex> g(mutex_);
    return n >= 0 && n < static_cast<int>(inputs_.size()) ? inputs_[n] : nullptr;
}

// The connected count is raised to the op's minimum, then capped at its maximum. With a minimum of
// 1 and a maximum of 3, 0 connected gives 1 and 5 connected gives 3.
int Node::inputCount() const
{
    Op* first = firstOp();
    int connected;
    {
        std::lock_guard<std::recursive_mutex> g(mutex_);
        connected = static_cast<int>(inputs_.size());
    }
    if (!first)
        return connected;
    int count = std::max(first->minimum_inputs(), connected);
    return std::max(0, std::min(count, first->maximum_inputs()));
}

int Node::numKnobs() const { return static_cast<int>(knobs_.size()); }

Knob* Node::knob(int index) const { return index >= 0 && index < numKnobs() ? knobs_[index].get() : nullptr; }

// The first knob with the name wins. A knob with an empty name can be reached by index only.
Knob* Node::knob(const char* name) const
{
    if (!name || !*name)
        return nullptr;
    for (auto& k : knobs_)
        if (k->name() == name)
            return k.get();
    return nullptr;
}

std::vector<Knob*> Node::knobs() const
{
    std::vector<Knob*> out;
    for (auto& k : knobs_)
        out.push_back(k.get());
    return out;
}

std::vector<Node::KnobText> Node::saveKnobs() const
{
    std::vector<KnobText> out;
    for (auto& k : knobs_) {
        if (k->name().empty() || k->flag(Knob::DO_NOT_WRITE))
            continue;
        // Custom knobs are left out while at their default; other kinds are written even then.
        if (k->kind() == CUSTOM_KNOB && !k->not_default())
            continue;
        std::ostringstream os;
        if (!k->to_script(os, nullptr, false))
            continue;
        out.push_back({k->name(), os.str()});
    }
    return out;
}

namespace {
// A depth rather than a flag, so a load nested in another does not end the outer one's loading
// state. It is per thread, so scriptLoading() ignores loads on other threads.
thread_local int loadingDepth = 0;
} // namespace

bool scriptLoading() { return loadingDepth > 0; }

bool Node::loadKnob(const char* name, const char* text, std::string* error)
{
    // The destructor lowers the depth on each return path, and also if from_script() throws.
    struct Loading {
        Loading() { ++loadingDepth; }
        ~Loading() { --loadingDepth; }
    } loading;
    Knob* k = knob(name);
    if (!k) {
        if (error)
            *error = std::string("No knob named ") + (name ? name : "");
        return false;
    }
    if (!k->from_script(text ? text : "")) {
        if (error) {
            *error = "Bad value for knob " + k->name();
            if (!k->lastError().empty())
                *error += ": " + k->lastError();
        }
        return false;
    }
    KnobAccess::markLoaded(*k);
    return true;
}

void Node::showPanel()
{
    panelVisible_ = true;
    knobChanged(Knob::showPanel);
}

void Node::hidePanel() { panelVisible_ = false; }

void Node::inputsChanged() { knobChanged(Knob::inputChange); }

// The new version no longer matches the storedVersion_ of the ops, so each one stores its knob
// values again in Op::ensureStored() when next used.
void Node::valueChanged()
{
    ++knobVersion_;
    for (Op* op : ops())
        op->invalidate();
    HostServices::bumpTreeVersion();
}

} // namespace Image
} // namespace Norv
