#pragma once
// A multi-camera rig: cameras, their crops and links, and the rig diameter.
// The operations keep the three vectors at one length, the camera count;
// cameras are counted from 0 here.
#include <libTessimVR/Rig/qnCameraDefinition.h>
#include <libTessimVR/Rig/qnCropDefinition.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <set>
#include <vector>

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT CameraRigDefinition {
public:
    using LinkSet = std::set<unsigned long>;

    CameraRigDefinition() = default;

    float getRigDiameter() const { return rigDiameter_; }
    void setRigDiameter(float d) { rigDiameter_ = d; }

    const std::vector<CameraDefinition>& getCameras() const { return cameras_; }
    const std::vector<CropDefinition>& getCrops() const { return crops_; }
    const std::vector<LinkSet>& getLinks() const { return links_; }
    // i must be below the camera count; it is not checked.
    const CameraDefinition& getCamera(unsigned long i) const { return cameras_[i]; }
    unsigned long getNumberCameras() const { return cameras_.size(); }

    // An index at or beyond the vector's length is ignored.
    void setCamera(unsigned long i, const CameraDefinition& camera);
    void setCrop(unsigned long i, const CropDefinition& crop);
    void setLinked(unsigned long i, const LinkSet& links);
    // Replace the whole vector only when the length matches; else no change.
    void setCameras(const std::vector<CameraDefinition>& cameras);
    void setCrops(const std::vector<CropDefinition>& crops);
    void setLinks(const std::vector<LinkSet>& links);

    // Truncates or extends cameras, crops and links with defaults.
    void setNumberCameras(unsigned long n);
    // camera1, camera2, ...
    void setAutomaticCameraNames();
    void setAllLinked();
    // Elliptical crops for fisheye and spherical lenses, rectangular for rectilinear.
    void setCropsFromLenses();
    void print() const;

private:
    std::vector<CameraDefinition> cameras_;
    std::vector<CropDefinition> crops_;
    std::vector<LinkSet> links_;
    float rigDiameter_ = 0.3f;
};

} // namespace Research
} // namespace Quennel
