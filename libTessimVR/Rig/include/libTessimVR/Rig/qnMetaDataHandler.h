#pragma once
// The camera rig in the host's metadata stream, under keys beginning "vr/":
// "vr/rig/<tag>" for the rig and "vr/camera<index>/<tag>" for a camera.
// The index is used as given; the operators number cameras from 1, so rig
// camera i (from 0) lives under index i + 1.
//
// Reads never throw: a failed read gives the documented default and, when
// asked for, one "Missing metadata at key ..." or "Invalid metadata at key
// ..." error on the owning operator.
#include <libTessimVR/Rig/qnCameraDefinition.h>
#include <libTessimVR/Rig/qnRigEnums.h>
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <Norv/Image/MetaData.h>

#include <vnl/vnl_double_2.h>
#include <vnl/vnl_double_3.h>

#include <set>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT MetaDataHandler {
public:
    static const std::string kVrPrefix;
    static const std::string kRigPrefix;
    static const std::string kCameraTag;
    static const std::string kNumberCamerasPropertyTag;
    static const std::string kDiameterPropertyTag;
    static const std::string kPositionPropertyTag;
    static const std::string kRotationPropertyTag;
    static const std::string kNamePropertyTag;
    static const std::string kOutputViewPropertyTag;
    static const std::string kProjectionPropertyTag;
    static const std::string kFormatWidthPropertyTag;
    static const std::string kFormatHeightPropertyTag;
    static const std::string kFocalLengthPropertyTag;
    static const std::string kFieldOfViewPropertyTag;
    static const std::string kSensorSizePropertyTag;
    static const std::string kCentreShiftPropertyTag;
    static const std::string kDistortionPropertyTag;
    static const std::string kLinksPropertyTag;
    static const std::string kLinksPropertyDelimiter;

    using LinkSet = std::set<unsigned long>;

    // op receives the handler's error messages (none are shown when it is null).
    explicit MetaDataHandler(Norv::Image::Op* op);

    void setMetaDataBundle(const Norv::Image::MetaData::Bundle& bundle);
    Norv::Image::MetaData::Bundle& getMetaDataBundle();
    // Takes the incoming bundle when any "vr/" value differs; true then.
    bool updateMetaDataBundle(const Norv::Image::MetaData::Bundle& incoming);

    void setNumberCameras(unsigned long count);
    void setRigDiameter(double diameter);
    void setRigPosition(double x, double y, double z);
    void setRigRotation(double x, double y, double z);
    unsigned long getNumberCameras() const;
    // The most cameras a rig takes (the camera solver's inputs).
    static constexpr unsigned long kMostCameras = 1080;
    // Empty when the rig's camera count is absent or from 1 to kMostCameras; else
    // "Invalid metadata at key vr/rig/numberOfCameras". A larger count asks for
    // views and inputs by the billion, a smaller one for a black panorama.
    std::string numberCamerasProblem() const;
    double getRigDiameter() const;
    vnl_double_3 getRigPosition() const;
    // Degrees about X, Y and Z, rotation order ZXY.
    vnl_double_3 getRigRotation() const;

    void setName(const std::string& name, int index);
    void setOutputView(const OutputViewEnum& view, int index);
    void setProjection(const ProjectionTypeEnum& projection, int index);
    void setFormatWidth(int width, int index);
    void setFormatHeight(int height, int index);
    void setFocalLength(double focal, int index);
    void setFieldOfView(double fov, int index);
    void setSensorSize(const vnl_double_2& size, int index);
    void setCentreShift(const vnl_double_2& shift, int index);
    void setPosition(const vnl_double_3& position, int index);
    void setRotation(const vnl_double_3& rotation, int index);
    void setDistortion(const vnl_double_3& k, int index);
    // Written as the 1-based numbers joined by ",": {0, 1, 4} is "1,2,5".
    void setLinks(const LinkSet& links, int index);
    // Everything but the enabled and undistort flags, pixel aspect and links.
    void setCamera(const CameraDefinition& camera, int index);

    // `report` switches the "missing" error on; invalid values always report.
    OutputViewEnum getOutputView(int index, bool report) const;
    ProjectionTypeEnum getProjection(int index, bool report) const;
    int getFormatWidth(int index, bool report) const;
    int getFormatHeight(int index, bool report) const;
    double getFocalLength(int index, bool report) const;
    double getFieldOfView(int index, bool report) const;
    vnl_double_2 getSensorSize(int index, bool report) const;
    vnl_double_2 getCentreShift(int index, bool report) const;
    vnl_double_3 getPosition(int index, bool report) const;
    vnl_double_3 getRotation(int index, bool report) const;
    vnl_double_3 getDistortion(int index, bool report) const;
    std::string getName(int index) const;
    LinkSet getLinks(int index) const;
    CameraDefinition getCamera(int index) const;

    // Reads exactly `count` elements of type T (int or double; no conversion
    // between them). On failure `values` is left as it was.
    template <class T>
    bool getValueFromMetaData(const std::string& key, std::vector<T>& values, unsigned long count, bool reportMissing,
                              bool reportInvalid) const;

    void displayMissingError(const std::string& key) const;
    void displayInvalidError(const std::string& key) const;

private:
    static std::string rigKey(const std::string& tag);
    static std::string cameraKey(int index, const std::string& tag);
    template <class T> T readScalar(const std::string& key, T fallback, bool reportMissing) const;
    template <unsigned N>
    vnl_vector_fixed<double, N> readVector(const std::string& key, const vnl_vector_fixed<double, N>& fallback,
                                           bool reportMissing) const;

    Norv::Image::Op* op_;
    Norv::Image::MetaData::Bundle bundle_;
};

extern template QN_TESSIMVR_EXPORT bool
MetaDataHandler::getValueFromMetaData<int>(const std::string&, std::vector<int>&, unsigned long, bool, bool) const;
extern template QN_TESSIMVR_EXPORT bool MetaDataHandler::getValueFromMetaData<double>(const std::string&,
                                                                                      std::vector<double>&,
                                                                                      unsigned long, bool, bool) const;

} // namespace Research
} // namespace Quennel
