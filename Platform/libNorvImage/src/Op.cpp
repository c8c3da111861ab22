/*
 * Runs the life of an operator object: storing knob values into it, finding its inputs, hashing,
 * validating, opening and closing, and reporting to the host. Most queries first call
 * ensureStored(), which copies knob values in when the node's knob version has moved on.
 * validate() then refreshes a hash built from knobs, inputs and context, and calls _validate()
 * only if the op is not valid under that hash. Setters such as set_input() and setOutputContext()
 * clear valid_ and hashPass_ to force this work again. validateMutex_ guards storing and
 * validating, while logMutex_ guards messages and the error state.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Memory.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "KnobInternal.h"
#include "OpUse.h"
#include "ValueKnob.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace Norv {
namespace Image {

namespace {
std::atomic<bool> globalAbort{false};

// One outermost validate or hash refresh on a thread is one pass: inside it
// every op's hash is computed once, so a long graph costs time in
// proportion to its length instead of its square.
std::atomic<std::uint64_t> lastPass{0};
// The id is drawn when depth leaves 0 and is shared by nested passes. If validate() opens pass 7,
// the refreshHash() calls below it on that thread also see 7, and an op already stamped 7 returns
// its stored hash. Ids start at 1, so a hashPass_ of 0 matches no pass.
struct PassState {
    int depth = 0;
    std::uint64_t id = 0;
};
thread_local PassState passState;
class HashPass {
public:
    HashPass()
    {
        if (passState.depth++ == 0)
            passState.id = ++lastPass;
    }
    ~HashPass() { --passState.depth; }
    HashPass(const HashPass&) = delete;
    HashPass& operator=(const HashPass&) = delete;
    std::uint64_t id() const { return passState.id; }
};
} // namespace

// Formats twice, first to measure and then to write. The first call uses up its va_list, hence the
// copy. For "%d" with 42, n is 2, the buffer gets 3 bytes for the terminator and is then cut back
// to 2. A format error gives an empty string, as does a null format.
std::string vformat(const char* fmt, va_list ap)
{
    if (!fmt)
        return std::string();
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
    return out;
}

// A macro because va_start must appear in the variadic function itself. text is declared outside
// the do block so that the caller can use it afterwards.
#define NORV_FORMAT(text, fmt)                                                                                         \
    std::string text;                                                                                                  \
    do {                                                                                                               \
        va_list ap_;                                                                                                   \
        va_start(ap_, fmt);                                                                                            \
        text = vformat(fmt, ap_);                                                                                      \
        va_end(ap_);                                                                                                   \
    } while (0)

Op::Op(Node* node) : node_(node)
{
    OutputContext ctx = hostServices().uiContext();
    ctx.setView(1);
    context_ = ctx;
}

Op::~Op() = default;

// malloc(0) may return null, which would look like a failure, so at least 1 byte is requested.
// Memory from either form of new must be released with free, as both deletes do.
void* Op::operator new(std::size_t bytes)
{
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void Op::operator delete(void* p) noexcept { std::free(p); }

void* Op::operator new(std::size_t bytes, std::align_val_t align)
{
    // posix_memalign rejects alignments below the size of a pointer, so with 8-byte pointers a
    // request for 4 is raised to 8.
    std::size_t a = static_cast<std::size_t>(align);
    if (a < sizeof(void*))
        a = sizeof(void*);
    void* p = nullptr;
    if (posix_memalign(&p, a, bytes ? bytes : 1) != 0)
        throw std::bad_alloc();
    return p;
}

void Op::operator delete(void* p, std::align_val_t) noexcept { std::free(p); }

std::string Op::node_name() const
{
    if (node_)
        return node_->name();
    // A node-less op goes by its class name.
    const std::string own = ownNode_ ? ownNode_->name() : std::string();
    return own.empty() ? std::string(Class()) : own;
}

Op* Op::create(const char* className)
{
    const Description* d = Description::find(className);
    return d ? d->build(nullptr) : nullptr;
}

void Op::knobs(Knob_Callback) {}
int Op::knob_changed(Knob*) { return 0; }

// Brings the op's fields up to date with its knobs. An op without a node gets one of its own on
// first use, so the knob look-ups have somewhere to search.
void Op::ensureStored()
{
    std::lock_guard<std::recursive_mutex> g(validateMutex_);
    Node* n = node_ ? node_ : ownNode_.get();
    if (!n) {
        ownNode_ = Node::adopt(this, Class());
        n = ownNode_.get();
    }
    if (storedVersion_ == n->knobVersion())
        return;
    // Recorded before the store pass, so a knob() call made during the pass finds the version
    // current and returns instead of starting another pass. The mutex is recursive for such
    // re-entry.
    storedVersion_ = n->knobVersion();
    runStorePass(*n, *this, context_);
}

Knob* Op::knob(const char* name) const
{
    const_cast<Op*>(this)->ensureStored();
    Node* n = node_ ? node_ : ownNode_.get();
    return n ? n->knob(name) : nullptr;
}

bool Op::set_field(const char* name, std::initializer_list<float> values)
{
    // Found without storing every knob's value first: the set changes the
    // knob's version, so the next use stores them all once anyway.
    Node* n = node_ ? node_ : ownNode_.get();
    Knob* found = n ? n->knob(name) : nullptr;
    // The fallback to knob(name) matters for an op that has no node yet, because ensureStored()
    // then makes one. Fewer values than components are accepted: two values on a four-component
    // knob set components 0 and 1.
    auto* k = dynamic_cast<ValueKnob*>(found ? found : knob(name));
    if (!k || static_cast<int>(values.size()) > k->num_components())
        return false;
    int comp = 0;
    for (float v : values)
        if (!k->setFieldValue(comp++, v))
            return false;
    return true;
}

Knob* Op::knob(int index) const
{
    const_cast<Op*>(this)->ensureStored();
    Node* n = node_ ? node_ : ownNode_.get();
    return n ? n->knob(index) : nullptr;
}

int Op::numKnobs() const
{
    const_cast<Op*>(this)->ensureStored();
    Node* n = node_ ? node_ : ownNode_.get();
    return n ? n->numKnobs() : 0;
}

// Inputs

const char* Op::input_label(int, char*) const { return nullptr; }

const OutputContext& Op::inputContext(int, int, OutputContext& out) const
{
    out = context_;
    return out;
}

const OutputContext& Op::inputUIContext(int, OutputContext& out) const
{
    out = uiContext();
    return out;
}

int Op::node_inputs() const
{
    if (node_)
        return node_->inputCount();
    return static_cast<int>(setInputs_.size());
}

// Counts flat inputs: each node input takes as many slots as its split count, but at least one.
// Split counts of 2, 0 and 3 give 2 + 1 + 3 = 6. Inputs placed by set_input() beyond that raise
// the total.
int Op::inputs() const
{
    if (!node_)
        return static_cast<int>(setInputs_.size());
    int total = 0;
    for (int n = 0, count = node_inputs(); n < count; ++n)
        total += std::max(split_input(n), 1);
    return std::max(total, static_cast<int>(setInputs_.size()));
}

// Turns a node input and split into a flat index. With split counts 2, 0 and 3, input 2 split 1 is
// 2 + 1 + 1 = 4. Without a node there are no splits, and split is ignored.
int Op::inputNumber(int nodeInput, int split) const
{
    if (!node_)
        return nodeInput;
    int flat = 0;
    for (int n = 0; n < nodeInput; ++n)
        flat += std::max(split_input(n), 1);
    return flat + split;
}

Op* Op::input(int nodeInput, int split) const
{
    if (nodeInput < 0 || split < 0)
        return nullptr;
    if (!node_)
        return split == 0 ? input(nodeInput) : nullptr;
    if (split >= std::max(split_input(nodeInput), 1))
        return nullptr;
    int flat = inputNumber(nodeInput, split);
    // An op given through set_input() takes the place of the node's connection for this slot. A
    // null entry counts as not set, so the node's input is used.
    if (flat < static_cast<int>(setInputs_.size()) && setInputs_[flat])
        return setInputs_[flat];
    Node* in = node_->input(nodeInput);
    if (!in)
        return nullptr;
    OutputContext ctx;
    return in->op(inputContext(nodeInput, split, ctx));
}

Op* Op::input(int i) const
{
    if (i < 0)
        return nullptr;
    if (i < static_cast<int>(setInputs_.size()) && setInputs_[i])
        return setInputs_[i];
    if (!node_)
        return nullptr;
    // The reverse of inputNumber(): with split counts 2, 0 and 3, index 4 drops to 2, then to 1,
    // which is below 3, so it is input 2 split 1.
    for (int n = 0, count = node_inputs(); n < count; ++n) {
        int s = std::max(split_input(n), 1);
        if (i < s)
            return input(n, i);
        i -= s;
    }
    return nullptr;
}

// With a node, this goes straight to the node's connection: ops given through set_input() are not
// consulted, and neither is inputContext().
Op* Op::node_input(int n, int generateType) const
{
    if (!node_)
        return n >= 0 && n < static_cast<int>(setInputs_.size()) ? setInputs_[n] : nullptr;
    Node* in = node_->input(n);
    if (!in)
        return nullptr;
    if (generateType == 6) {
        OutputContext ctx;
        return in->op(inputUIContext(n, ctx));
    }
    return in->op(context_);
}

void Op::set_input(int i, Op* op)
{
    if (i < 0)
        return;
    if (static_cast<int>(setInputs_.size()) <= i)
        setInputs_.resize(i + 1, nullptr);
    setInputs_[i] = op;
    valid_ = false;
    // Clearing the stamp makes refreshHash() compute again even inside the pass that last stamped
    // this op.
    hashPass_ = 0;
    HostServices::bumpTreeVersion();
}

// Contexts

void Op::setOutputContext(const OutputContext& ctx)
{
    if (ctx == context_)
        return;
    context_ = ctx;
    // Knob values are stored for one context, so a new context needs a new store pass even though
    // the knob version is unchanged.
    storedVersion_ = -1;
    valid_ = false;
    hashPass_ = 0;
}

OutputContext Op::uiContext() const { return hostServices().uiContext(); }

void Op::gotoContext(const OutputContext& ctx, bool updateViewer)
{
    OutputContext ui = hostServices().uiContext();
    // The host's UI context takes over just the frame and view, while the op itself moves to the
    // whole of ctx. Values are stored before the update is requested, so the host meets the op
    // already at its new context.
    ui.setFrame(ctx.frame());
    ui.setView(ctx.view());
    HostServices::setUIContext(ui);
    setOutputContext(ctx);
    ensureStored();
    if (updateViewer)
        asapUpdate();
}

// Validation

Hash Op::computeHash()
{
    ensureStored();
    Hash h;
    h.append(Class());
    if (Node* n = node_ ? node_ : ownNode_.get())
        for (Knob* k : n->knobs())
            if (!k->flag(Knob::NO_RERENDER))
                k->append(h, &context_); // does not change the image
    for (int i = 0, count = inputs(); i < count; ++i) {
        Op* in = input(i);
        // An unconnected input still adds a default Hash, so that slot keeps its place in the
        // sequence.
        h.append(in ? in->refreshHash() : Hash());
    }
    context_.append(h);
    append(h);
    return h;
}

void Op::append(Hash&) {}

// Recomputes at most once per pass unless the stamp is cleared. hashChanged() is called only when
// the value differs, after hash_ and valid_ are updated.
Hash Op::refreshHash()
{
    HashPass pass;
    std::lock_guard<std::recursive_mutex> g(validateMutex_);
    if (hashPass_ == pass.id())
        return hash_;
    Hash h = computeHash();
    hashPass_ = pass.id();
    if (h != hash_) {
        hash_ = h;
        valid_ = false;
        hashChanged();
    }
    return h;
}

// The pass starts first so that the hash refresh and the work in _validate() share one id. The use
// is taken before the lock, and it also keeps inputs fetched through Node::op at their contexts
// until this thread's outermost use ends.
void Op::validate(bool for_real)
{
    HashPass pass;
    OpUse use(this);
    std::lock_guard<std::recursive_mutex> lock(validateMutex_);
    refreshHash();
    if (valid_)
        return;
    {
        // Only the current error state is reset. Entries in log_ stay until clearLog().
        std::lock_guard<std::mutex> g(logMutex_);
        error_.clear();
        inError_ = false;
    }
    // Exceptions become error messages on the op. Their text is passed through "%s" so that a
    // percent sign in it is not read as a format.
    try {
        _validate(for_real);
    } catch (const std::bad_alloc&) {
        error("out of memory: %s", Memory::outOfMemoryText().c_str());
    } catch (const std::exception& e) {
        error("%s", e.what()); // an operator's failure must not take the host down
    } catch (...) {
        error("%s", "Unexpected exception while validating");
    }
    // Set after a failure as well, so a broken op is not validated on each request; it keeps its
    // error until its hash changes or it is invalidated.
    valid_ = true;
}

void Op::_validate(bool) {}

void Op::invalidate()
{
    valid_ = false;
    hashPass_ = 0;
}

// Takes the given hash at once but clears the stamp, so the next refreshHash() still computes one
// and compares it with this value.
void Op::invalidate(const Hash& newHash)
{
    valid_ = false;
    hashPass_ = 0;
    if (newHash != hash_) {
        hash_ = newHash;
        hashChanged();
    }
}

void Op::open()
{
    if (opened_)
        return;
    // The flag is set after _open() returns, so if that throws the op counts as closed and a later
    // open() tries again.
    _open();
    opened_ = true;
}

// Negative delays become 0, because close() uses -1 to mean that no delay is requested.
void Op::callCloseAfter(double delay) { closeAfter_ = delay < 0 ? 0 : delay; }

void Op::close()
{
    if (!opened_)
        return;
    _close();
    opened_ = false;
    closeAfter_ = -1.0; // a request is for one render
}

// Metadata

const MetaData::Bundle& Op::fetchMetaData(const char* key)
{
    if (!valid_)
        validate(false);
    return _fetchMetaData(key);
}

const MetaData::Bundle& Op::_fetchMetaData(const char* key)
{
    // The default hands the request to input 0. Going through fetchMetaData() validates that op
    // first, and so on up the chain until an override answers or no input is left.
    Op* in = input(0);
    return in ? in->fetchMetaData(key) : MetaData::emptyBundle();
}

bool Op::updateUI(const OutputContext&) { return false; }
int Op::doPreValidate(ViewerContext*, PreValidateContext*) { return 0; }
void Op::asapUpdate() { hostServices().asapUpdate(*this); }
int Op::treeVersion() const { return HostServices::treeVersion(); }

// Messages

void Op::addToLog(char type, const std::string& text)
{
    std::lock_guard<std::mutex> g(logMutex_);
    if (type == 'e') {
        error_ = text;
        inError_ = true;
        log_.errors.push_back(text);
    } else {
        log_.messages.push_back({type, text});
    }
}

namespace {
thread_local ButtonPress* currentPress = nullptr;
}

// Presses on a thread form a stack linked through outer_. They must end in reverse order on the
// thread that began them, and a failure goes to the innermost one.
ButtonPress::ButtonPress() : outer_(currentPress) { currentPress = this; }
ButtonPress::~ButtonPress() { currentPress = outer_; }
ButtonPress* ButtonPress::current() { return currentPress; }
void ButtonPress::fail(const std::string& reason)
{
    // The first reason stands; it is what went wrong first.
    if (!failed_)
        reason_ = reason.empty() ? std::string("the operator refused the press") : reason;
    failed_ = true;
}

void Op::failButtonPress(const std::string& reason)
{
    if (ButtonPress* press = ButtonPress::current())
        press->fail(reason);
}

void Op::error(const char* fmt, ...)
{
    NORV_FORMAT(text, fmt);
    addToLog('e', text);
    hostServices().error(*this, text);
}

void Op::warning(const char* fmt, ...)
{
    NORV_FORMAT(text, fmt);
    addToLog('w', text);
    hostServices().message(*this, 'w', text);
}

int Op::message_f(char type, const char* fmt, ...)
{
    NORV_FORMAT(text, fmt);
    addToLog(type, text);
    return hostServices().message(*this, type, text);
}

void Op::progressMessage(const char* fmt, ...)
{
    NORV_FORMAT(text, fmt);
    {
        std::lock_guard<std::mutex> g(logMutex_);
        log_.progressMessages.push_back(text);
    }
    // Called after the block above has released logMutex_. That mutex is not recursive, so a host
    // that reads log() from this call would deadlock if it were still held.
    hostServices().progressMessage(*this, text);
}

void Op::progressFraction(double fraction, int flags)
{
    {
        std::lock_guard<std::mutex> g(logMutex_);
        log_.progressFractions.push_back(fraction);
    }
    hostServices().progressFraction(*this, fraction, flags);
}

void Op::progressDismiss()
{
    {
        std::lock_guard<std::mutex> g(logMutex_);
        ++log_.progressDismissed;
    }
    hostServices().progressDismiss(*this);
}

bool Op::hasError() const
{
    std::lock_guard<std::mutex> g(logMutex_);
    return inError_;
}

std::string Op::errorMessage() const
{
    std::lock_guard<std::mutex> g(logMutex_);
    return error_;
}

OpLog Op::log() const
{
    std::lock_guard<std::mutex> g(logMutex_);
    return log_;
}

void Op::clearLog()
{
    std::lock_guard<std::mutex> g(logMutex_);
    log_ = OpLog();
}

// Interruption

bool Op::aborted() const
{
    if (globalAbort.load() || aborted_.load())
        return true;
    int n = abortCountdown_.load();
    while (n > 0) {
        if (abortCountdown_.compare_exchange_weak(n, n - 1)) {
            if (n == 1) {
                const_cast<std::atomic<bool>&>(aborted_) = true;
                return true;
            }
            return false;
        }
    }
    return false;
}

bool Op::cancelled() const { return cancelled_.load(); }
void Op::abort() { aborted_ = true; }
void Op::cancel() { cancelled_ = true; }
void Op::abortAfter(int polls)
{
    // A count of 0 means no countdown, so 0 or less is raised to 1 and the next poll aborts.
    if (polls <= 0)
        polls = 1;
    abortCountdown_ = polls;
}
// Resets this op alone; an abort set by abortAll() stays until abortAll(false).
void Op::clearInterrupts()
{
    aborted_ = false;
    cancelled_ = false;
    abortCountdown_ = 0;
}
void Op::abortAll(bool on) { globalAbort = on; }

} // namespace Image
} // namespace Norv
