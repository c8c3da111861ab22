/*
 * Turns one set of knobs into a rotation quaternion, in one of four modes, and can write the
 * outcome back into those knobs. knobs() has to run first, because it builds the suffixed names by
 * which later lookups find a knob. rotation() branches on the mode, works out the turn the knobs
 * describe and joins it with a base rotation through combineWithBase(). With store set, that base
 * ends up folded into the knob values. knobChanged() and updateForProjection() use the same mode
 * lookup to keep visibility and enabling in step.
 */
#include <SphericalTransform/RotationManager.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knob.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Op.h>

#include <algorithm>
#include <cmath>
#include "Base/qnAngles.h"

namespace Quennel {
namespace Research {

using Norv::Image::Knob;
using Norv::Image::Matrix4;
using Norv::Image::Quaternion;
using Norv::Image::Vector3;

namespace {

using Quennel::Base::kDegToRadF;
using Quennel::Base::kRadToDegF;

// A position in this table is also the position in names_, and the loops in stemIndex() and
// knobs() repeat the length 12, so a new stem means changing them together.
const char* const kStems[12] = {"mode", "warning", "from", "to",          "angle",         "rotationAngles",
                                "rx",   "ry",      "rz",   "panTiltRoll", "rotationOrder", "direction"};

const char* const kModes[] = {"Look", "From-To", "Pan-Tilt-Roll", "Rotation Angles", nullptr};
// The index is passed on unchanged as the order argument of the Euler functions, so these entries
// follow their numbering; the literal 4 used for pan, tilt and roll is ZXY here.
const char* const kOrders[] = {"XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX", nullptr};

int stemIndex(const char* stem)
{
    for (int i = 0; i < 12; ++i)
        if (std::string(kStems[i]) == stem)
            return i;
    return -1;
}

Quaternion normalised(Quaternion q)
{
    q.normalize();
    return q;
}

Vector3 turn(const Quaternion& q, const Vector3& v) { return q.matrix().vtransform(v); }

} // namespace

RotationManager::RotationManager(Norv::Image::Op* op) : op_(op) {}

RotationManager::~RotationManager() = default;

const std::string& RotationManager::knobName(const char* stem) const
{
    static const std::string none;
    const int i = stemIndex(stem);
    return i < 0 ? none : names_[i];
}

void RotationManager::knobs(Norv::Image::Knob_Callback f, const char* suffix)
{
    using namespace Norv::Image;
    for (int i = 0; i < 12; ++i)
        names_[i] = std::string(kStems[i]) + suffix;
    const std::string& angles = knobName("rotationAngles");
    // Each script forwards a value set on rx, ry or rz to one component of the rotation angles.
    // The text sits in members, so it outlives this call.
    obsoleteScripts_[0] = "knob " + angles + ".x $value";
    obsoleteScripts_[1] = "knob " + angles + ".y $value";
    obsoleteScripts_[2] = "knob " + angles + ".z $value";

    Enumeration_knob(f, &mode_, kModes, knobName("mode").c_str(), "Rotation");
    Tooltip(f, "Select the operation mode.");
    Text_knob(f, " ", "");
    Named_Text_knob(f, knobName("warning").c_str(), "", "This mode is only available when working in latlong space.");
    XY_knob(f, from_, knobName("from").c_str(), "From");
    Tooltip(f, "Set the from point.");
    XY_knob(f, to_, knobName("to").c_str(), "To");
    Tooltip(f, "Set the to point.");
    XYZ_knob(f, panTiltRoll_, knobName("panTiltRoll").c_str(), "Pan Tilt Roll");
    SetRange(f, -180, 180);
    SetFlags(f, Knob::NO_HANDLES);
    Tooltip(f, "Set the pan, tilt, and roll angle.");
    Enumeration_knob(f, &rotationOrder_, kOrders, knobName("rotationOrder").c_str(), "Rotation Order");
    Tooltip(f, "Set the order to apply Euler rotation angles.");
    XYZ_knob(f, rotationAngles_, angles.c_str(), "Rotation Angles");
    SetRange(f, -180, 180);
    SetFlags(f, Knob::NO_HANDLES);
    Tooltip(f, "Set the Euler rotation angles, which will be applied in the order specified.");
    Obsolete_knob(f, knobName("rx").c_str(), obsoleteScripts_[0].c_str());
    Obsolete_knob(f, knobName("ry").c_str(), obsoleteScripts_[1].c_str());
    Obsolete_knob(f, knobName("rz").c_str(), obsoleteScripts_[2].c_str());
    XY_knob(f, direction_, knobName("direction").c_str(), "Direction");
    SetFlags(f, Knob::DISABLED | Knob::HIDDEN);
    Tooltip(f, "Set the forward facing axis direction in latlong space.");
    Float_knob(f, &angle_, knobName("angle").c_str(), "Angle");
    SetRange(f, -180, 180);
    Tooltip(f, "Set the rotation around the to point.");
}

Knob* RotationManager::knobByName(const std::string& name) const
{
    // An empty or unknown name yields the knob called dummy if the op has one, so a non-null
    // result need not be the knob asked for. writeValues() and warningShown() compare names for
    // that reason.
    Knob* k = name.empty() || !op_ ? nullptr : op_->knob(name.c_str());
    return k ? k : (op_ ? op_->knob("dummy") : nullptr);
}

int RotationManager::mode() const
{
    Knob* k = knobOf("mode");
    return k ? static_cast<int>(k->get_value()) : mode_;
}

bool RotationManager::knobChanged(Knob* k)
{
    if (k != Knob::showPanel && (k == nullptr || k->name().empty() || k->name() != knobName("mode")))
        return false;
    const int m = mode();
    auto show = [this](const char* stem, bool on) {
        if (Knob* knob = knobOf(stem))
            knob->visible(on);
    };
    show("from", m == eFromTo);
    show("to", m == eFromTo);
    show("panTiltRoll", m == ePanTiltRoll);
    show("rotationOrder", m == eRotationAngles);
    show("rotationAngles", m == eRotationAngles);
    show("direction", m == eLook);
    show("angle", m == eLook || m == eFromTo);
    return true;
}

void RotationManager::updateForProjection(int type)
{
    const bool latLong = type == 2;
    for (const char* stem : {"from", "to", "angle", "direction"})
        if (Knob* k = knobOf(stem))
            k->enable(latLong);
    const int m = mode();
    // The warning is more than display: while it is visible, rotation() returns early in the two
    // modes that need lat-long.
    if (Knob* w = knobOf("warning"))
        w->visible(!latLong && (m == eLook || m == eFromTo));
}

bool RotationManager::warningShown() const
{
    Knob* w = knobByName(knobName("warning"));
    return w && w->name() == knobName("warning") && w->isVisible();
}

void RotationManager::sideSize(float& w, float& h) const
{
    w = h = 0.f;
    auto* self = dynamic_cast<Norv::Image::Iop*>(op_);
    const Norv::Image::Iop* side = nullptr;
    if (isOutput_)
        side = self;
    else if (op_)
        side = dynamic_cast<Norv::Image::Iop*>(op_->input(0));
    if (!side)
        return;
    w = static_cast<float>(side->full_size_format().width());
    h = static_cast<float>(side->full_size_format().height());
}

Quaternion RotationManager::combineWithBase(const Quaternion& q, const Quaternion& b) const
{
    // The output side takes the base off with its inverse on the right, the other side puts it on
    // at the left. Quaternion products do not commute, so the operand order matters.
    return isOutput_ ? q * b.inverse() : b * q;
}

void RotationManager::readPair(const char* stem, PixelPosition& p) const
{
    if (Knob* k = knobOf(stem)) {
        p.x = static_cast<float>(k->get_value(0));
        p.y = static_cast<float>(k->get_value(1));
    }
}

void RotationManager::writeValues(const char* stem, const float* values, int count) const
{
    Knob* k = knobOf(stem);
    if (!k || k->name() != knobName(stem))
        return;
    for (int c = 0; c < count; ++c)
        k->set_value(values[c], count == 1 ? -1 : c);
}

Quaternion RotationManager::fromToRotation(PixelPosition& from, PixelPosition& to, float& theta, const Quaternion& b,
                                           WriteBack writeBack) const
{
    float w, h;
    sideSize(w, h);
    if (w < 1.f || h < 1.f)
        return combineWithBase(Quaternion(), b);
    const Quaternion qd = latLongDragRotation(from, to, w, h);
    const Vector3 t = latLongPixelToDirection(to, w, h);
    const Quaternion qr = axisRotation(theta, t.x, t.y, t.z);
    // The product applies the drag first and then the roll about the to point, so the roll leaves
    // the dragged point where it is.
    const Quaternion r = combineWithBase(qr * qd, b);
    if (writeBack == eNone)
        return r;

    Vector3 u;
    // One end of the drag stays put and the other moves, so that the combined r carries from onto
    // to: eWriteTo turns from by r, eWriteFrom takes to back through the inverse. Either way u is
    // the direction where from lands.
    if (writeBack == eWriteTo) {
        u = turn(r, latLongPixelToDirection(from, w, h));
        to = directionToLatLongPixel(u, w, h);
    } else {
        u = t;
        from = directionToLatLongPixel(turn(r.inverse(), t), w, h);
    }
    // What is left of r after the new drag is a roll about u.
    Quaternion e = latLongDragRotation(from, to, w, h) * r.inverse();
    e.normalize();
    // With w = -0.5 the angle below would come out as 2 * acos(-0.5) = 240 degrees; negated, it is
    // 120 about the opposite axis.
    if (e.w < 0) // the same turn, the short way round
        e = Quaternion(-e.w, -e.x, -e.y, -e.z);
    // Rounding can leave |w| a hair above 1; acos is undefined there.
    const double cw = std::clamp(e.w, -1.0, 1.0);
    float angle = static_cast<float>(2.0 * std::acos(cw)) * kRadToDegF;
    const float s = static_cast<float>(std::sqrt(std::max(0.0, 1.0 - cw * cw)));
    // e undoes the roll, so an axis along u means the roll runs the other way and the sign flips.
    // For a roll of 30 degrees, e turns 30 about -u and the angle stays 30. At s = 0 there is no
    // axis to divide out.
    if (s > 0.f) {
        const Vector3 axis(static_cast<float>(e.x) / s, static_cast<float>(e.y) / s, static_cast<float>(e.z) / s);
        if (axis.dot(u) > 0.01f)
            angle = -angle;
    }
    // theta came in as radians and leaves in degrees, the unit of the angle knob.
    theta = angle;
    return r;
}

Quaternion RotationManager::storedFromTo(PixelPosition& from, PixelPosition& to, float& theta, const Quaternion& b,
                                         WriteBack writeBack) const
{
    const Quaternion r = fromToRotation(from, to, theta, b, writeBack);
    if (writeBack != eNone) {
        const PixelPosition& moved = writeBack == eWriteFrom ? from : to;
        const float pos[2] = {moved.x, moved.y};
        // In look mode the from point lives in the direction knob, so eWriteFrom goes there and
        // not to the from knob.
        writeValues(writeBack == eWriteFrom ? "direction" : "to", pos, 2);
        writeValues("angle", &theta, 1);
    }
    return r;
}

Quaternion RotationManager::eulerRotation(const Quaternion& b, bool store)
{
    int order = rotationOrder_;
    float a[3] = {rotationAngles_[0], rotationAngles_[1], rotationAngles_[2]};
    if (store) {
        if (Knob* k = knobOf("rotationOrder"))
            order = static_cast<int>(k->get_value());
        if (Knob* k = knobOf("rotationAngles"))
            for (int c = 0; c < 3; ++c)
                a[c] = static_cast<float>(k->get_value(c));
    }
    const Quaternion q =
        quaternionFromEulerAngles(order, a[0] * kDegToRadF, a[1] * kDegToRadF, a[2] * kDegToRadF).inverse();
    const Quaternion r = combineWithBase(q, b);
    if (store) {
        // q is the inverse of the Euler rotation, so the matrix is transposed, which inverts a
        // rotation, before the angles are read out in the same order. Without this the stored
        // angles would describe the opposite turn.
        Matrix4 m = normalised(r).matrix();
        m.transpose();
        float rx, ry, rz;
        m.getRotations(order, rx, ry, rz);
        const float out[3] = {rx * kRadToDegF, ry * kRadToDegF, rz * kRadToDegF};
        writeValues("rotationAngles", out, 3);
    }
    return r;
}

Quaternion RotationManager::rotation(const Quaternion& b, bool store)
{
    const int m = mode();
    switch (m) {
    case eLook: {
        // While the warning shows, nothing is stored and the base is left out of the result.
        if (warningShown())
            return Quaternion();
        PixelPosition from{direction_[0], direction_[1]};
        if (store)
            readPair("direction", from);
        float w, h;
        sideSize(w, h);
        // Look mode is a drag whose target is the image centre, so the direction point ends up in
        // the middle.
        PixelPosition to{0.5f * w, 0.5f * h};
        float theta = angle_ * kDegToRadF;
        return storedFromTo(from, to, theta, b, store ? eWriteFrom : eNone);
    }
    case eFromTo: {
        if (warningShown())
            return Quaternion();
        PixelPosition from{from_[0], from_[1]}, to{to_[0], to_[1]};
        float angle = angle_;
        if (store) {
            readPair("from", from);
            readPair("to", to);
            if (Knob* k = knobOf("angle"))
                angle = static_cast<float>(k->get_value());
        }
        float theta = angle * kDegToRadF;
        return storedFromTo(from, to, theta, b, store ? eWriteTo : eNone);
    }
    case ePanTiltRoll: {
        float ptr[3] = {panTiltRoll_[0], panTiltRoll_[1], panTiltRoll_[2]};
        if (store)
            if (Knob* k = knobOf("panTiltRoll"))
                for (int c = 0; c < 3; ++c)
                    ptr[c] = static_cast<float>(k->get_value(c));
        // Tilt goes in as the X angle, pan as Y and roll as Z, the last two negated: pan 30, tilt
        // 10, roll 5 become 10, -30, -5.
        const Quaternion q =
            quaternionFromEulerAngles(4, ptr[1] * kDegToRadF, -ptr[0] * kDegToRadF, -ptr[2] * kDegToRadF);
        const Quaternion r = combineWithBase(q, b);
        if (store) {
            float ax, ay, az;
            normalised(r).matrix().getRotations(4, ax, ay, az);
            // This reverses the swap and signs above, so 10, -30, -5 is stored as pan 30, tilt 10,
            // roll 5.
            const float out[3] = {-ay * kRadToDegF, ax * kRadToDegF, -az * kRadToDegF};
            writeValues("panTiltRoll", out, 3);
        }
        return r;
    }
    case eRotationAngles:
        return eulerRotation(b, store);
    default:
        return Quaternion();
    }
}

} // namespace Research
} // namespace Quennel
