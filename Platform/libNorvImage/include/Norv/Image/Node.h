#pragma once
// A node of the host's graph: class, name, inputs, and the knobs shared by
// every operator object of the node. The host application builds a Node per
// graph node; the node builds operator objects through the class's
// Description: firstOp() at the default context (its knobs() making pass
// creates the knobs), then op(ctx) for other contexts (store passes only).
//
// Saving: saveKnobs() lists (name, to_script text) for every knob that has
// text and is not DO_NOT_WRITE (custom knobs only while not_default()).
// Loading: loadKnob(name, text) calls from_script; a name that only an
// obsolete knob carries runs that knob's redirect or script; an unknown name
// is a load warning (false, error text set), not a failure of the load.
#include <Norv/Image/OutputContext.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Op;
class Knob;
class Description;

class Node {
public:
    // Throws std::runtime_error "Unknown class <name>" when no description has
    // that name, "Cannot create <name>" (": <reason>" when the builder threw)
    // when its builder fails.
    Node(const char* className, const char* name);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& name() const { return name_; }
    void setName(const std::string& n) { name_ = n; }
    const std::string& Class() const { return className_; }

    Op* firstOp() const;
    // The op at ctx: an existing one with that output context, else a new one.
    // A node keeps about maxOps() objects: past that, the least recently
    // asked-for idle object other than the first is moved to ctx (so rendering
    // many frames does not pile up objects and their cached planes); when
    // every one is in use a new object is made. An object is in use while a
    // lease on it lives, while a validate, request or fetch runs on it, and,
    // when got from a thread that is inside one of those, until that ends.
    Op* op(const OutputContext& ctx);
    static constexpr int maxOps() { return 256; }

    // Holds an op in use (see op()); null when the node could not make one.
    class OpLease {
    public:
        OpLease() = default;
        OpLease(OpLease&& other) noexcept : op_(other.op_) { other.op_ = nullptr; }
        OpLease& operator=(OpLease&& other) noexcept;
        ~OpLease();
        Op* get() const { return op_; }
        Op* operator->() const { return op_; }
        explicit operator bool() const { return op_ != nullptr; }

    private:
        friend class Node;
        explicit OpLease(Op* op) : op_(op) {}
        Op* op_ = nullptr;
    };
    // op(ctx) held in use from the moment it is chosen: for hosts that render
    // from a thread that is not already inside a render.
    OpLease lease(const OutputContext& ctx);
    // Always a new op object at ctx.
    Op* createOp(const OutputContext& ctx);
    std::vector<Op*> ops() const;

    // Node inputs; null disconnects. Cycles are refused (false).
    bool setInput(int n, Node* input);
    Node* input(int n) const;
    // max(minimum_inputs, last connected + 1), at most maximum_inputs.
    int inputCount() const;

    // Knobs in creation order (unnamed ones included).
    int numKnobs() const;
    Knob* knob(int index) const;
    Knob* knob(const char* name) const;
    std::vector<Knob*> knobs() const;
    // Bumped by every value change; ops re-store when it moved.
    int knobVersion() const { return knobVersion_; }

    struct KnobText {
        std::string name, text;
    };
    std::vector<KnobText> saveKnobs() const;
    bool loadKnob(const char* name, const char* text, std::string* error = nullptr);

    // Host events reported to the first op's knob_changed.
    void showPanel(); // also marks the panel open
    void hidePanel();
    bool panelVisible() const { return panelVisible_; }
    // Selected in the node graph.
    void setSelected(bool on) { selected_ = on; }
    bool selected() const { return selected_; }
    // The node's disable switch: it passes its input through.
    void setDisabled(bool on) { disabled_ = on; }
    bool disabled() const { return disabled_; }
    void inputsChanged();
    // Set by the host while it loads a script into this node (knobs read,
    // inputs connected): an operator can tell the load's own connections
    // from a user's.
    void setLoading(bool on) { loading_ = on; }
    bool isLoading() const { return loading_; }
    // Reports through knob_changed unless a KnobChangeGroup defers it.
    void knobChanged(Knob* k);
    void valueChanged(); // a knob value changed: re-store and re-render

    // Every node alive in the process gets a serial number that is never
    // reused; live(serial) is null once that node is gone (script objects
    // holding a node check it before each use).
    std::uint64_t serial() const { return serial_; }
    static Node* live(std::uint64_t serial);
    static std::vector<Node*> liveNodes(); // in creation order

    // Node-less operators: wraps op, owned by the node.
    static std::unique_ptr<Node> adopt(Op* op, const char* className);

private:
    Node() = default;
    // knob_changed with the operator's fields holding the knobs' new values.
    static void reportKnobChange(Op* op, Knob* k);
    friend class KnobChangeGroup;
    friend struct KnobAccess;
    friend class Op;
    struct OpDeleter {
        void operator()(Op* op) const;
    };
    Op* addOp(Op* op, const OutputContext& ctx);
    Op* opLocked(const OutputContext& ctx); // mutex_ held
    void makeKnobs(Op* first);

    std::string className_, name_;
    const Description* description_ = nullptr;
    mutable std::recursive_mutex mutex_; // ops are made from render threads too
    std::vector<std::unique_ptr<Op, OpDeleter>> ops_;
    std::vector<unsigned long long> lastUse_; // per op, for reuse
    unsigned long long useClock_ = 0;
    Op* borrowed_ = nullptr; // adopt(): the op owns the node, not the reverse
    std::vector<Node*> inputs_;
    std::vector<std::unique_ptr<Knob>> knobs_;
    std::atomic<int> knobVersion_{0};
    std::uint64_t serial_ = 0;
    bool panelVisible_ = false;
    bool selected_ = false;
    bool disabled_ = false;
    bool loading_ = false;
    void enlist();
    void delist();
};

} // namespace Image
} // namespace Norv
