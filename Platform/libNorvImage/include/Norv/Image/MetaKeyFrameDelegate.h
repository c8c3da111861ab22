#pragma once
// Key-frame lists and 3-D transforms: the interfaces of the key-frame list
// knob (kind 70, knob->keyFrames()) and of the axis knob (kind 29,
// knob->axis()).
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/OutputContext.h>
#include <Norv/Image/Vector3.h>

#include <set>

namespace Norv {
namespace Image {

class Knob;

// Another object that owns the keys a key-frame list knob shows.
class MetaKeyFrameDelegate {
public:
    enum Action { ADD_KEY = 0, DELETE_KEY = 1 };
    virtual ~MetaKeyFrameDelegate() = default;
    // The first argument is the host's: the list's operator (the node's
    // first), which delegates may ignore.
    virtual void getKeyFrames(void* ignored, std::set<float>& frames) = 0;
    // 0: add a key at the UI frame; 1: delete the key there; others nothing.
    virtual void keyFrameAction(void* ignored, int action) = 0;
};

class KnobKeyFrames {
public:
    virtual ~KnobKeyFrames() = default;
    // Not owned; null removes it (the list then has no keys).
    virtual void setDelegate(MetaKeyFrameDelegate* delegate) = 0;
    virtual MetaKeyFrameDelegate* delegate() const = 0;
    // The delegate's action at the current UI frame; false without one.
    virtual bool keyFrameAction(int action) = 0;
};

// An axis knob: translate, rotate (degrees), scaling, skew and pivot, each a
// three-component sub-knob of the node found by that name. Its matrix is
// T(translate + pivot) * Ry * Rx * Rz * K(skew) * S(scaling) * T(-pivot),
// the rotation order that Matrix4::rotationsZXY decomposes; K shears x by
// y (skew x), y by z (skew y) and x by z (skew z).
class KnobAxis {
public:
    virtual ~KnobAxis() = default;
    virtual Vector3 translate(const OutputContext& ctx) const = 0;
    virtual Vector3 rotate(const OutputContext& ctx) const = 0;
    virtual Vector3 scaling(const OutputContext& ctx) const = 0;
    virtual Vector3 skew(const OutputContext& ctx) const = 0;
    virtual Vector3 pivot(const OutputContext& ctx) const = 0;
    // Sets the rotate values (degrees) at the UI context, as a user would.
    virtual bool setRotate(double rx, double ry, double rz) = 0;
    virtual Matrix4 matrix(const OutputContext& ctx) const = 0;
    virtual Knob* subKnob(const char* name) const = 0; // null when not one
};

// The extra argument of a toolbox knob (kind 62, int storage): items
// "N\ticon\tlabel" (null-terminated) and the two options.
struct ToolboxDefinition {
    const char* const* items = nullptr;
    bool options[2] = {false, false};
};

} // namespace Image
} // namespace Norv
