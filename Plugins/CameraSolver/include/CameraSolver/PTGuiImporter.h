#pragma once
// Rig from a panorama project or template in the Panorama Tools script style:
// one camera per "#-imgfile" image, lens and pose from its "o" line, links
// between the images that share control points ("c" lines).
#include <CameraSolver/RigTemplateImporter.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

// One image of the script, by its letters (y p r v a b c d e f w h).
struct PTGuiImageParameters {
    double yaw = 0.0;         // degrees
    double pitch = 0.0;       // degrees
    double roll = 0.0;        // degrees
    double fieldOfView = 0.0; // horizontal, degrees
    double a = 0.0;           // radial distortion a, b, c
    double b = 0.0;
    double c = 0.0;
    double shiftX = 0.0; // lens shift d, e in pixels
    double shiftY = 0.0;
    double lensType = 3.0; // its integer part: 0 rectilinear, others fisheye
    double width = 1.0;    // pixels
    double height = 1.0;

    void setYaw(double v) { yaw = v; }
    void setPitch(double v) { pitch = v; }
    void setRoll(double v) { roll = v; }
    void setFieldOfView(double v) { fieldOfView = v; }
    void setDistortion(double va, double vb, double vc)
    {
        a = va;
        b = vb;
        c = vc;
    }
    void setShift(double x, double y)
    {
        shiftX = x;
        shiftY = y;
    }
    void setLensType(double v) { lensType = v; }
    void setSize(double w, double h)
    {
        width = w;
        height = h;
    }

    // 1 - a - b - c, the scale the lens model divides by.
    double distortionScale() const { return 1.0 - a - b - c; }
    double getFieldOfView() const; // degrees, after the lens correction
    bool isFisheye() const;
    vnl_double_2 getSensorSize() const; // millimetres, on a 36 x 24 diagonal
    vnl_double_3 getRigDistortion() const;
    void toCameraDefinition(CameraDefinition& camera) const;
};

class PTGuiImporter : public RigTemplateImporter {
public:
    explicit PTGuiImporter(const std::string& fileName);
    ~PTGuiImporter() override;

    // Links from the control points, cameras named camera1, camera2, ...
    CameraRigDefinition getRigDefinition() override;

    void readImageParameters(const std::string& text, PTGuiImageParameters& record) const;
    static double focalLengthFromFieldOfView(const CameraDefinition& camera, double fieldOfView,
                                             ProjectionTypeEnum projection);
    static vnl_double_3 scaleDistortionToWidth(const vnl_double_3& k, const CameraDefinition& camera);

    bool readTemplate() override;
    bool createCameras() override;

private:
    // One reader per letter: the number after the letter's first occurrence
    // anywhere in the token. False, with the value left alone, when the
    // letter is missing or no number follows it.
    bool readYaw(const std::string& token, double& value) const;
    bool readPitch(const std::string& token, double& value) const;
    bool readRoll(const std::string& token, double& value) const;
    bool readFieldOfView(const std::string& token, double& value) const;
    bool readDistortionA(const std::string& token, double& value) const;
    bool readDistortionB(const std::string& token, double& value) const;
    bool readDistortionC(const std::string& token, double& value) const;
    bool readShiftX(const std::string& token, double& value) const;
    bool readShiftY(const std::string& token, double& value) const;
    bool readLensType(const std::string& token, double& value) const;
    bool readWidth(const std::string& token, double& value) const;
    bool readHeight(const std::string& token, double& value) const;
    // Control-point image numbers, 0-based as written (integer part).
    bool readImageIndex(const std::string& token, double& index) const;
    bool readLinkedImageIndex(const std::string& token, double& index) const;
    bool readLetter(const std::string& token, const std::string& letter, double& value) const;

    bool checkRecord(const PTGuiImageParameters& record, std::size_t lineNumber);

    PTGuiImageParameters defaultImage;
    std::vector<PTGuiImageParameters> images;
    std::vector<std::set<unsigned long>> links;
    std::vector<std::size_t> imageLines; // the "#-imgfile" line of each image
};

} // namespace Research
} // namespace Quennel
