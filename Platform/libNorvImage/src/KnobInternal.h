#pragma once
// Library-internal glue between nodes, operators and knobs.
#include <Norv/Image/Knob.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

namespace Norv {
namespace Image {

struct KnobAccess {
    static void attach(Knob& k, Node* node, int index, int kind, int storage, const void* extra, const char* name,
                       const char* label);
    static std::vector<std::unique_ptr<Knob>>& knobs(Node& n) { return n.knobs_; }
    static void markLoaded(Knob& k) { k.loadedFromScript_ = true; }
};

struct OpAccess {
    static void setContext(Op& op, const OutputContext& ctx)
    {
        op.context_ = ctx;
        op.storedVersion_ = -1;
    }
    static void markStored(Op& op, int version) { op.storedVersion_ = version; }
    static std::atomic<int>& uses(Op& op) { return op.uses_; }
};

// Making pass over op.knobs(): fills node's knob list.
void runMakePass(Node& node, Op& op);
// Store pass: writes every knob's value at ctx into op's fields.
void runStorePass(Node& node, Op& op, const OutputContext& ctx);

// A built-in knob for a closure call, or null with *error set.
std::unique_ptr<Knob> makeBuiltinKnob(int kind, int storage, void* data, const void* extra, std::string* error);

// The other built-in kinds (TableKnob.cpp, ExtraKnobs.cpp).
std::unique_ptr<Knob> makeTableKnob();
std::unique_ptr<Knob> makeKeyFrameListKnob();
std::unique_ptr<Knob> makeLinkKnob();
std::unique_ptr<Knob> makeAxisKnob();
std::unique_ptr<Knob> makeViewPairKnob(const int* initial);
// Arrays, channel selectors and filters (RenderKnobs.cpp).
std::unique_ptr<Knob> makeRenderKnob(int kind, void* data, const void* extra);
// An axis knob's sub-knobs join the node's list right after it.
void addAxisSubKnobs(Node& node, Knob& axis);
int subKnobCount(const Knob& k);
void warnMissingLinkTargets(Node& node, const Op& op);

// True while Node::loadKnob runs on this thread (loading is no user edit).
bool scriptLoading();

// The button press being handled on this thread, for Op::failButtonPress.
// Presses nest (a button script pressing another button): each has its own.
class ButtonPress {
public:
    ButtonPress();
    ~ButtonPress();
    ButtonPress(const ButtonPress&) = delete;
    ButtonPress& operator=(const ButtonPress&) = delete;
    bool failed() const { return failed_; }
    const std::string& reason() const { return reason_; }
    // The innermost press, null outside one.
    static ButtonPress* current();
    void fail(const std::string& reason);

private:
    ButtonPress* outer_;
    bool failed_ = false;
    std::string reason_;
};

// printf into a string.
std::string vformat(const char* fmt, va_list ap);

} // namespace Image
} // namespace Norv
