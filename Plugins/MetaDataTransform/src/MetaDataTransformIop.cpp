#include <MetaDataTransform/MetaDataTransformIop.h>

#include <Norv/Image/Knobs.h>
#include <Norv/Image/Matrix4.h>
#include <Norv/Image/Quaternion.h>

#include <cmath>
#include <cstdint>
#include <vector>
#include "Base/qnAngles.h"

namespace Quennel {
namespace Research {

namespace NI = Norv::Image;
namespace MD = Norv::Image::MetaData;

namespace {

// Single precision on purpose: these are the factors the angles have always
// gone through, and stored rigs read back to the same rounding.
using Quennel::Base::kDegToRadF;
using Quennel::Base::kRadToDegF;

constexpr std::uint64_t kRotationKnobFlags = NI::Knob::NO_HANDLES | NI::Knob::FORCE_RANGE;

struct OperatorNames {
    std::string className, displayName, versionLabel;
};

// Built on first use: the plug-in's registration reads them during static
// initialisation of another file.
const OperatorNames& operatorNames()
{
    static const OperatorNames names = [] {
        const std::string prefixed = std::string("S") + "_" + "MetaDataTransform";
        return OperatorNames{prefixed + "1" + "_" + "0", prefixed, prefixed + " " + "1" + "." + "0" + "v2"};
    }();
    return names;
}

// Knob angles turn a direction about X first: Rz * Ry * Rx.
NI::Matrix4 knobRotationMatrix(const float degrees[3])
{
    NI::Matrix4 m;
    m.rotateZ(degrees[2] * kDegToRadF);
    m.rotateY(degrees[1] * kDegToRadF);
    m.rotateX(degrees[0] * kDegToRadF);
    return m;
}

bool isRigKey(const std::string& key)
{
    return key.compare(0, MetaDataHandler::kVrPrefix.size(), MetaDataHandler::kVrPrefix) == 0;
}

// The handler only takes a new input bundle when a "vr/" value changed, so
// left alone the other keys would keep their first values (or never arrive,
// for an input without a rig). Downstream must see the current ones.
void takeNonRigKeys(MD::Bundle& out, const MD::Bundle& in)
{
    for (const std::string& key : out.keys())
        if (!isRigKey(key))
            out.erase(key);
    for (const auto& entry : in)
        if (!isRigKey(entry.first))
            out.setData(entry.first, entry.second);
}

void rotationKnob(NI::Knob_Callback f, float* values, const char* name, const char* label, const char* tooltip)
{
    NI::XYZ_knob(f, values, name, label);
    NI::SetRange(f, -180, 180);
    NI::SetFlags(f, kRotationKnobFlags);
    NI::Tooltip(f, tooltip);
}

} // namespace

vnl_double_3 turnedRigRotation(const float inputRotation[3], const float outputRotation[3],
                               const vnl_double_3& rigRotation)
{
    const NI::Quaternion qOut(knobRotationMatrix(outputRotation));
    const NI::Quaternion qIn(knobRotationMatrix(inputRotation));
    const NI::Quaternion delta = qOut * qIn.inverse();

    // The rig's angles are stored in the ZXY order: Ry * Rx * Rz.
    NI::Matrix4 rig;
    rig.rotateY(static_cast<float>(rigRotation[1]) * kDegToRadF);
    rig.rotateX(static_cast<float>(rigRotation[0]) * kDegToRadF);
    rig.rotateZ(static_cast<float>(rigRotation[2]) * kDegToRadF);

    const NI::Matrix4 turned = delta.matrix() * rig;
    float ax = 0, ay = 0, az = 0;
    turned.rotationsZXY(ax, ay, az);
    const float x = ax * kRadToDegF;
    const float y = ay * kRadToDegF;
    const float z = az * kRadToDegF;
    return vnl_double_3(x, y, z);
}

MetaDataTransformIop::MetaDataTransformIop(NI::Node* node)
    : NI::NoIop(node), inputRotation_{0, 0, 0}, outputRotation_{0, 0, 0}, handler_(this)
{}

MetaDataTransformIop::~MetaDataTransformIop() = default;

const std::string& MetaDataTransformIop::registeredClassName() { return operatorNames().className; }
const std::string& MetaDataTransformIop::registeredDisplayName() { return operatorNames().displayName; }
const std::string& MetaDataTransformIop::versionLabel() { return operatorNames().versionLabel; }

const char* MetaDataTransformIop::Class() const { return registeredClassName().c_str(); }
const char* MetaDataTransformIop::displayName() const { return registeredDisplayName().c_str(); }

const char* MetaDataTransformIop::node_help() const
{
    static const std::string text =
        "<h3>" + versionLabel() + "</h3>" +
        "<p>Apply a rotation to the camera positions and rotations in the metadata stream. Specify the input "
        "rotation for the transform to define how the inputs are projected and the output rotation that is then "
        "applied when generating the output.</p>";
    return text.c_str();
}

void MetaDataTransformIop::knobs(NI::Knob_Callback f)
{
    rotationKnob(f, inputRotation_, "rInput", "Input Rotation",
                 "Set the x, y and z angles for the input rotation, the units are in degrees.");
    rotationKnob(f, outputRotation_, "rOutput", "Output Rotation",
                 "Set the x, y and z angles for the output rotation, the units are in degrees.");
}

// Whatever key is asked for, the whole bundle is rebuilt from the input's:
// the turn is applied to the incoming rig rotation each time, never to the
// one written last, so it does not accumulate.
const MD::Bundle& MetaDataTransformIop::_fetchMetaData(const char* /*key*/)
{
    std::lock_guard<std::mutex> lock(fetchMutex_);
    inputBundle_ = NI::NoIop::_fetchMetaData(nullptr);
    handler_.updateMetaDataBundle(inputBundle_);
    // The handler reads a rotation of another length as missing and says
    // nothing, and takes any three doubles: such a rotation would go on as
    // a plain turn from zero, with nobody told.
    const std::string rotationKey =
        MetaDataHandler::kVrPrefix + MetaDataHandler::kRigPrefix + MetaDataHandler::kRotationPropertyTag;
    if (const MD::Property* p = inputBundle_.getData(rotationKey)) {
        bool finite = true;
        for (std::size_t i = 0; MD::isPropertyDouble(p) && i < MD::getPropertySize(p); ++i)
            finite = finite && std::isfinite(MD::getPropertyDouble(p, i));
        if (MD::getPropertySize(p) != 3 || !finite)
            error("Invalid metadata at key %s", rotationKey.c_str());
    }

    const vnl_double_3 turned = turnedRigRotation(inputRotation_, outputRotation_, handler_.getRigRotation());
    handler_.setRigRotation(turned[0], turned[1], turned[2]);

    MD::Bundle& result = handler_.getMetaDataBundle();
    takeNonRigKeys(result, inputBundle_);
    if (result != outputBundle_)
        outputBundle_ = result;
    return outputBundle_;
}

NI::Op* buildMetaDataTransformIop(NI::Node* node)
{
    // Op's class allocator; should the constructor throw, the same
    // allocator frees the memory before the exception goes on.
    return new MetaDataTransformIop(node);
}

} // namespace Research
} // namespace Quennel
