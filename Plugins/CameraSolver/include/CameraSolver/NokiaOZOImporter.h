#pragma once
// Rig from the metadata file of an eight-lens spherical camera: key=value
// lines naming the system, the metadata version and, per lens, its optical
// centre, focal length, angular distortion, orientation and position.
#include <CameraSolver/RigTemplateImporter.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

// Neighbours of the first eight cameras (0-based).
extern const std::vector<std::set<unsigned long>> kCameraLinks;

struct NokiaOZOLensParameters {
    ProjectionTypeEnum projection = eProjectionFisheye;
    double width = 2048.0; // pixels
    double height = 2048.0;
    double pixelAspect = 1.0;
    double pixelSize = 0.0055; // millimetres
    double centreX = 1024.0;   // pixels
    double centreY = 1024.0;
    double focalX = 595.0; // pixels
    double focalY = 595.0;
    double distortion[4] = {0.0, 0.0, 0.0, 0.0}; // k1 .. k4 on the angle off the axis
    double yaw = 0.0;                            // degrees
    double pitch = 0.0;
    double roll = 0.0;
    double position[3] = {0.0, 0.0, 0.0}; // millimetres

    void setCentre(double x, double y)
    {
        centreX = x;
        centreY = y;
    }
    void setFocal(double x, double y)
    {
        focalX = x;
        focalY = y;
    }
    void setDistortion(double k1, double k2, double k3, double k4);
    void setYaw(double v) { yaw = v; }
    void setPitch(double v) { pitch = v; }
    void setRoll(double v) { roll = v; }
    void setPosition(double x, double y, double z);

    // Leaves the camera as it is when the focal length or width is 0.
    void toCameraDefinition(CameraDefinition& camera) const;
    vnl_double_3 getRigDistortion() const;
    double distortRadius(double r) const;
    vnl_double_3 getCameraPosition() const; // metres
};

class NokiaOZOImporter : public RigTemplateImporter {
public:
    explicit NokiaOZOImporter(const std::string& fileName);
    ~NokiaOZOImporter() override;

    // The fixed neighbour links, automatic names, the camera's own diameter
    // and elliptical crops.
    CameraRigDefinition getRigDefinition() override;

    static std::string unsupportedSystemMessage(const std::string& expectedSystem);
    static std::string unsupportedVersionMessage(unsigned lowest, unsigned highest);

    bool readTemplate() override;
    bool createCameras() override;

private:
    // Readers of one line with its white space removed: each finds its key
    // anywhere in the line and returns false, leaving its output alone, when
    // the key is missing or its value does not read.
    bool readSystem(const std::string& line, std::string& id) const;
    bool readVersion(const std::string& line, double& version) const; // rounded, never negative
    bool readLensIndex(const std::string& line, double& index) const; // the lens number, rounded, less one
    bool readCentre(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readFocal(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readDistortion(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readYaw(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readPitch(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readRoll(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readPosition(const std::string& line, NokiaOZOLensParameters& lens) const;
    bool readNumbers(const std::string& line, const std::string& key, unsigned count,
                     std::vector<double>& values) const;

    std::vector<NokiaOZOLensParameters> lenses;
    std::vector<std::set<unsigned long>> links;
    std::vector<std::size_t> lensLines; // the first line of each lens, 0 when none
};

} // namespace Research
} // namespace Quennel
