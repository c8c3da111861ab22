#pragma once
// The parameter vector of the rig solve's least-squares stages: which camera properties are
// free (focal length, rotation, position, lens distortion, centre shift), shared or per
// camera, for which cameras; packing into a vector, unpacking a trial vector into working
// copies of the cameras, and writing the result back into a rig.
#include "libTessimVR/Rig/qnCameraRigDefinition.h"
#include "libTessimVR/Rig/qnTessimVRExport.h"

#include <vnl/vnl_double_3.h>
#include <vnl/vnl_matrix_fixed.h>
#include <vnl/vnl_vector.h>

#include <vector>

namespace Quennel {
namespace Research {

// Axis-angle maps of every rig stage. The log has the half-turn branch, so a camera yawed
// by 180 degrees keeps its rotation through a pack and unpack.
QN_TESSIMVR_EXPORT vnl_double_3 rotationLog(const vnl_matrix_fixed<double, 3, 3>& R);
QN_TESSIMVR_EXPORT vnl_matrix_fixed<double, 3, 3> rotationExp(const vnl_double_3& r);

class QN_TESSIMVR_EXPORT CameraRigParameterizer {
public:
    CameraRigParameterizer();
    ~CameraRigParameterizer();

    void setOptimizeFocalLength(bool on) { focalFree_ = on; }
    void setOptimizeRotation(bool on) { rotationFree_ = on; }
    void setOptimizePosition(bool on) { positionFree_ = on; }
    void setOptimizeLensDistortion(bool on) { lensFree_ = on; }
    void setOptimizeCentreShift(bool on) { centreShiftFree_ = on; }
    void setIndependentFocalLengths(bool on) { sharedFocal_ = !on; }
    void setIndependentLenses(bool on) { sharedLens_ = !on; }
    void setNumberDistortionCoefficients(unsigned n) { coefficients_ = n < 3 ? n : 3; }
    unsigned long getNumberDistortionCoefficients() const { return coefficients_; }

    void setRig(const CameraRigDefinition& rig, const std::vector<unsigned long>& cameras);
    void setRig(const CameraRigDefinition& rig);

    unsigned getNumberParameters() const;
    unsigned getNumberFocalLengthParameters() const;
    unsigned getNumberRotationParameters() const;
    unsigned getNumberPositionParameters() const;
    unsigned getNumberLensDistortionParameters() const;
    unsigned getNumberCentreShiftParameters() const;

    vnl_vector<double> getParameters();
    void setParameters(const vnl_vector<double>& x);
    void updateRig(CameraRigDefinition& rig, const vnl_vector<double>& x);

    std::vector<CameraDefinition>& getCameras() { return cameras_; }
    const std::vector<CameraDefinition>& getCameras() const { return cameras_; }
    CameraDefinition& getCamera(unsigned long i) { return cameras_[i]; }
    const std::vector<unsigned long>& getOptimizedCameras() const { return optimised_; }

    vnl_vector<double> getFocalLengthParameters() const;
    unsigned setFocalLengthParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getSharedFocalLengthParameters() const;
    unsigned setSharedFocalLengthParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getRotationParameters() const;
    unsigned setRotationParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getPositionParameters() const;
    unsigned setPositionParameters(const vnl_vector<double>& x, unsigned offset);
    // Records the base focal lengths and normalised coefficients that the unpacker needs.
    vnl_vector<double> getLensDistortionParameters();
    unsigned setLensDistortionParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getSharedLensDistortionParameters() const;
    unsigned setSharedLensDistortionParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getCentreShiftParameters() const;
    unsigned setCentreShiftParameters(const vnl_vector<double>& x, unsigned offset);
    vnl_vector<double> getSharedCentreShiftParameters() const;
    unsigned setSharedCentreShiftParameters(const vnl_vector<double>& x, unsigned offset);

private:
    bool centreShiftCounts() const { return lensFree_ && centreShiftFree_; }
    vnl_double_3 meanDistortion() const;

    bool focalFree_ = true;
    bool rotationFree_ = true;
    bool positionFree_ = false;
    bool lensFree_ = false;
    bool centreShiftFree_ = false;
    bool sharedFocal_ = true;
    bool sharedLens_ = true;
    unsigned long coefficients_ = 3;
    std::vector<unsigned long> optimised_;
    std::vector<CameraDefinition> cameras_;
    vnl_vector<double> baseFocalLengths_;
    vnl_vector<double> normalisedCoefficients_;
};

} // namespace Research
} // namespace Quennel
