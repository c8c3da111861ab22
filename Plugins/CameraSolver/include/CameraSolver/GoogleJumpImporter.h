#pragma once
// Rig from a camera rig description in JSON with a "cameras" list. The file
// is scanned line by line for known keys rather than parsed, which suits the
// usual layout of one key per line.
#include <CameraSolver/RigTemplateImporter.h>

#include <cstddef>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

struct GoogleJumpCameraParameters {
    std::string name = "camera";
    double position[3] = {0.0, 0.0, 0.0};
    double orientation[3] = {0.0, 0.0, 0.0}; // axis-angle, radians
    std::string projectionType = "fisheye";
    double imageSize[2] = {1920.0, 1080.0}; // pixels
    double principalPoint[2] = {960.0, 540.0};
    double radialDistortion[2] = {0.0, 0.0}; // k1, k2 on the radius
    double focalLength = 600.0;              // pixels

    void setName(const std::string& v) { name = v; }
    void setPosition(double x, double y, double z);
    void setOrientation(double x, double y, double z);
    void setProjectionType(const std::string& v) { projectionType = v; }
    void setImageSize(double w, double h);
    void setPrincipalPoint(double x, double y);
    void setRadialDistortion(double k1, double k2);
    void setFocalLength(double v) { focalLength = v; }

    bool isFisheye() const;
    vnl_double_3 getRigDistortion() const;
    double distortRadius(double r) const;
    void toCameraDefinition(CameraDefinition& camera) const;
};

class GoogleJumpImporter : public RigTemplateImporter {
public:
    explicit GoogleJumpImporter(const std::string& fileName);
    ~GoogleJumpImporter() override;

    bool readTemplate() override;
    bool createCameras() override;

private:
    // Readers of one line with its white space removed: each finds its key
    // followed at once by the value's opening character and sets its field
    // of the record; false, leaving the record alone, when the key is
    // missing or its value does not read.
    bool readName(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readPosition(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readOrientation(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readProjectionType(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readImageSize(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readPrincipalPoint(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readRadialDistortion(const std::string& line, GoogleJumpCameraParameters& record) const;
    bool readFocalLength(const std::string& line, GoogleJumpCameraParameters& record) const;
    // The text between key + quote and the next quote.
    bool readQuoted(const std::string& line, const std::string& key, std::string& text) const;
    // count numbers split by "," between key + "[" and the next "]".
    bool readArray(const std::string& line, const std::string& key, unsigned count, std::vector<double>& values) const;

    struct RecordLines {
        std::size_t opened = 0;    // the line that started the record
        std::size_t imageSize = 0; // the line that set the image size, 0 when none
    };

    std::vector<GoogleJumpCameraParameters> cameraRecords;
    std::vector<RecordLines> recordLines;
    bool sawCameraList = false; // for the message when no record was read
};

} // namespace Research
} // namespace Quennel
