#pragma once
// Pass-through operator that turns the rig described in the metadata stream:
// the rig rotation under "vr/rig/rotation" is turned by the rotation that
// carries the input rotation knob onto the output rotation knob. Pixels,
// format, channels and every other key are the input's.
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Norv/Image/MetaData.h>
#include <Norv/Image/NoIop.h>

#include <vnl/vnl_double_3.h>

#include <mutex>
#include <string>

namespace Quennel {
namespace Research {

class MetaDataTransformIop : public Norv::Image::NoIop {
public:
    explicit MetaDataTransformIop(Norv::Image::Node* node);
    ~MetaDataTransformIop() override;

    // "S_MetaDataTransform1_0", "S_MetaDataTransform", "S_MetaDataTransform 1.0v2".
    static const std::string& registeredClassName();
    static const std::string& registeredDisplayName();
    static const std::string& versionLabel();

    const Norv::Image::MetaData::Bundle& _fetchMetaData(const char* key) override;
    void knobs(Norv::Image::Knob_Callback f) override;
    const char* node_help() const override;
    const char* Class() const override;
    const char* displayName() const override;

private:
    float inputRotation_[3];
    float outputRotation_[3];
    Norv::Image::MetaData::Bundle inputBundle_;
    MetaDataHandler handler_;
    // Fetches may come from several threads; callers keep the returned
    // reference, so the bundle handed out is only replaced when it changed.
    std::mutex fetchMutex_;
    Norv::Image::MetaData::Bundle outputBundle_;
};

// The rig rotation (degrees, Euler ZXY: R = Ry Rx Rz) after the turn
// R_out * R_in^-1, where the knob rotations (degrees) are R = Rz Ry Rx.
// Single precision on the way, as the knobs and the host matrices are.
vnl_double_3 turnedRigRotation(const float inputRotation[3], const float outputRotation[3],
                               const vnl_double_3& rigRotation);

// The host's builder: allocates with the host's operator allocator.
Norv::Image::Op* buildMetaDataTransformIop(Norv::Image::Node* node);

} // namespace Research
} // namespace Quennel
