#pragma once
// Operators. The host builds one Op per node and output context through the
// node's Description builder (see Node.h), runs knobs() (making pass once per
// node, store passes per object), and then:
//   validate(true)  -> _validate when the op's hash or inputs changed
//   requests        -> Iop::request / PlanarIop::planInputRequests
//   pixels          -> Iop::engine rows or PlanarIop::renderPlane planes,
//                      possibly on several render threads at once.
// knobs, knob_changed, updateUI, handles and _validate run on the UI thread.
//
// Inputs: node input n has split_input(n) copies; the flat input list is the
// concatenation of those copies, input(i) indexes it, input(n, k) is copy k
// of node input n and inputNumber(n, k) its flat index. Unconnected inputs
// give null.
//
// Messages: error() is printf-style; pass user text as error("%s", text).
// Every error, message and progress report is also kept in the op's log().
#include <Norv/Image/Hash.h>
#include <Norv/Image/MetaData.h>
#include <Norv/Image/OutputContext.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Node;
class Knob;
class Knob_Closure;
using Knob_Callback = Knob_Closure&;
class Iop;
class Executable;
class ViewerContext;
class PreValidateContext;
class Description;

// What an operator reported, for tests and for the host's terminal.
struct OpLog {
    struct Entry {
        char type;
        std::string text;
    }; // type '!', 'i', '?' (message_f)
    std::vector<std::string> errors;
    std::vector<Entry> messages;
    std::vector<std::string> progressMessages;
    std::vector<double> progressFractions;
    int progressDismissed = 0;
};

class Op {
public:
    using Description = Norv::Image::Description;

    explicit Op(Node* node);
    virtual ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    // Host allocator: builders use new, the host deletes.
    static void* operator new(std::size_t bytes);
    static void operator delete(void* p) noexcept;
    // Operators with over-aligned members (vector types) get aligned blocks.
    static void* operator new(std::size_t bytes, std::align_val_t align);
    static void operator delete(void* p, std::align_val_t align) noexcept;

    // Identity.
    virtual const char* Class() const = 0;
    const char* className() const { return Class(); }
    virtual const char* displayName() const { return Class(); }
    virtual const char* node_help() const { return ""; }
    const char* helpText() const { return node_help(); }
    Node* node() const { return node_; }
    std::string node_name() const; // the class name for a node-less op
    virtual Op* unwrap() { return this; }
    // Builds an operator of a registered class without a user node.
    static Op* create(const char* className);

    // Knobs.
    virtual void knobs(Knob_Callback f);
    // Non-zero when handled. Receives Knob::showPanel / Knob::inputChange too.
    virtual int knob_changed(Knob* k);
    Knob* knob(const char* name) const;
    // Plain values into the numeric knob name, component by component: no
    // undo, no knob_changed; the next store pass puts them into the fields.
    // False when there is no such knob or a value does not fit.
    bool set_field(const char* name, std::initializer_list<float> values);
    template <class... F> bool set_field(const char* name, F... values)
    {
        return set_field(name, {static_cast<float>(values)...});
    }
    Knob* knob(int index) const;
    int numKnobs() const;

    // Inputs.
    virtual int minimum_inputs() const { return 1; }
    virtual int maximum_inputs() const { return 1; }
    virtual const char* input_label(int input, char* buffer) const;
    virtual int split_input(int /*input*/) const { return 1; }
    virtual const OutputContext& inputContext(int input, int split, OutputContext& out) const;
    virtual const OutputContext& inputUIContext(int input, OutputContext& out) const;
    int inputs() const;      // flat count
    int node_inputs() const; // node inputs, connected or not
    Op* input(int i) const;
    Op* input(int nodeInput, int split) const;
    Op* input0() const { return input(0); }
    Op* input1() const { return input(1); }
    int inputNumber(int nodeInput, int split) const;
    // The op on node input n regardless of splits (generateType 0; 6 asks for
    // the one at the UI context). Null when unconnected.
    Op* node_input(int n, int generateType = 0) const;
    // Node-less ops (and tests) connect inputs directly; null disconnects.
    void set_input(int i, Op* op);
    bool isDefaultInput(int n) const { return node_input(n) == nullptr; }

    // Contexts.
    const OutputContext& outputContext() const { return context_; }
    virtual void setOutputContext(const OutputContext& ctx);
    OutputContext uiContext() const;
    // Moves the host's UI frame and view to ctx and this object there (its
    // setOutputContext runs and its knobs are stored at ctx, so bound table
    // arrays and node_input(n, 6) follow); updateViewer asks for a redraw.
    void gotoContext(const OutputContext& ctx, bool updateViewer);

    // Validation and hash.
    void validate(bool for_real = true);
    virtual void _validate(bool for_real);
    virtual void _open() {}
    virtual void _close() {}
    void open();
    void close();
    void invalidate();
    void invalidate(const Hash& newHash);
    void invalidateSameHash() { invalidate(); }
    // Asks for close() once the current render ends (delay in seconds; this
    // headless host has no idle time to wait for, so any delay closes at the
    // end of the render). Without it a render base stays open until its next
    // render after a change, or its destruction.
    void callCloseAfter(double delay);
    bool closeRequested() const { return closeAfter_ >= 0; }
    bool isOpen() const { return opened_; }
    bool valid() const { return valid_; }
    // Host hash: knob values at the output context (but for knobs flagged
    // Knob::NO_RERENDER), inputs' hashes, context; then append() may add to or
    // replace it.
    const Hash& hash() const { return hash_; }
    virtual void append(Hash& h);
    Hash computeHash();

    // Metadata (default: input 0's bundle, empty without input).
    const MetaData::Bundle& fetchMetaData(const char* key = nullptr);
    virtual const MetaData::Bundle& _fetchMetaData(const char* key);

    // UI hooks.
    virtual bool updateUI(const OutputContext& ctx);
    virtual int doPreValidate(ViewerContext* ctx = nullptr, PreValidateContext* pre = nullptr);
    // The host's own pre-validation, which an override of doPreValidate runs
    // first (non-zero: not ready).
    int preValidate(ViewerContext* ctx = nullptr, PreValidateContext* pre = nullptr)
    {
        return Op::doPreValidate(ctx, pre);
    }
    // Viewer handles. The default build_handles builds the inputs' handles
    // (inputs whose panel is open) and those of knobs whose build_handle
    // agrees; add_draw_handle asks for this op's draw_handle in the pass.
    virtual void build_handles(ViewerContext* ctx);
    virtual void draw_handle(ViewerContext*) {}
    void build_input_handles(ViewerContext* ctx);
    void build_knob_handles(ViewerContext* ctx);
    void add_draw_handle(ViewerContext* ctx);
    bool panel_visible() const; // the node's panel is open
    bool node_selected() const; // the node is selected in the graph
    bool node_disabled() const; // the node's disable switch is on
    // Whether the host is busy (rendering or running a script); false
    // headless unless set.
    static bool ambrelBusy();
    static void setAmbrelBusy(bool busy);
    virtual Executable* executable() { return nullptr; }
    void asapUpdate();
    int treeVersion() const;

    // Messages and progress.
    void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void warning(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // '!' alert, 'i' information, '?' question: non-zero for yes.
    int message_f(char type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Fails the button press that knob_changed is handling: the press
    // (Knob::execute) returns false with the reason as the knob's lastError().
    // Outside a press it does nothing.
    void failButtonPress(const std::string& reason);
    void progressMessage(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void progressFraction(double fraction, int flags = 0);
    void progressDismiss();
    bool hasError() const;
    std::string errorMessage() const; // the error until the next validation
    OpLog log() const;
    void clearLog();

    // Interruption: an abort stops renders (the host gave up on them); a
    // cancel is the user's request. Both stay set until clearInterrupts().
    bool aborted() const;
    bool cancelled() const;
    void abort();
    void cancel();
    // aborted() answers true from its n-th call on (n = 1: at once).
    void abortAfter(int polls);
    void clearInterrupts();
    // Process-wide abort, seen by every op (the host's render cancel).
    static void abortAll(bool on);

protected:
    // For Iop: drops cached pixels when the hash changes.
    virtual void hashChanged() {}

private:
    friend class Node;
    friend struct OpAccess;
    void addToLog(char type, const std::string& text);
    void ensureStored();
    Hash refreshHash(); // recomputes; a change invalidates

    Node* node_ = nullptr;
    std::unique_ptr<Node> ownNode_; // knobs of a node-less op
    OutputContext context_;
    Hash hash_;
    std::uint64_t hashPass_ = 0; // the validation pass that computed hash_
    std::atomic<bool> valid_{false};
    std::recursive_mutex validateMutex_;
    bool opened_ = false;
    double closeAfter_ = -1.0;
    int storedVersion_ = -1;
    std::vector<Op*> setInputs_;
    mutable std::mutex logMutex_;
    OpLog log_;
    std::string error_;
    bool inError_ = false; // also for an empty error text
    std::atomic<bool> aborted_{false}, cancelled_{false};
    mutable std::atomic<int> abortCountdown_{0};
    std::atomic<int> uses_{0}; // leases and running work; Node::op moves only idle objects
};

} // namespace Image
} // namespace Norv
