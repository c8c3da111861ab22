/*
 * Turns a text file of rig cameras into CameraDefinition objects in two steps. readTemplate goes
 * through the file line by line with the white space removed, tries each line against the known
 * keys and stores values in the newest entry of cameraRecords, while recordLines keeps line
 * numbers for error messages. createCameras needs those records; it converts each one through
 * toCameraDefinition, which changes pixels to millimetres, flips axes and refits the lens
 * distortion.
 */
#include <CameraSolver/GoogleJumpImporter.h>

#include <CameraSolver/LensDistortionConverter.h>
#include <Norv/Image/Matrix4.h>

#include <Base/qnAngles.h>

#include <cmath>
#include <fstream>
#include <utility>

namespace Quennel {
namespace Research {

namespace {

const std::string kFisheyeName = "fisheye";
const std::string kPerspectiveName = "perspective";
// The frame whose diagonal every image is mapped onto, millimetres.
constexpr double kFrameWidth = 36.0;
constexpr double kFrameHeight = 24.0;

// Keys are compared with lines stripped of white space, so they hold no blanks. The leading quote
// mark keeps a key such as "filename" from matching the name key.
const std::string kCamerasKey = "\"cameras\":";
const std::string kRecordOpener = "{";
const std::string kQuote = "\"";
const std::string kArrayOpen = "[";
const std::string kArrayClose = "]";
const std::string kValueSeparator = ",";
const std::string kNameKey = "\"name\":";
const std::string kPositionKey = "\"position\":";
const std::string kOrientationKey = "\"orientation\":";
const std::string kProjectionTypeKey = "\"projection_type\":";
const std::string kImageSizeKey = "\"image_size\":";
const std::string kPrincipalPointKey = "\"principal_point\":";
const std::string kRadialDistortionKey = "\"radial_distortion\":";
const std::string kFocalLengthKey = "\"focal_length\":";
const std::string kNothing;

} // namespace

void GoogleJumpCameraParameters::setPosition(double x, double y, double z)
{
    position[0] = x;
    position[1] = y;
    position[2] = z;
}

void GoogleJumpCameraParameters::setOrientation(double x, double y, double z)
{
    orientation[0] = x;
    orientation[1] = y;
    orientation[2] = z;
}

void GoogleJumpCameraParameters::setImageSize(double w, double h)
{
    imageSize[0] = w;
    imageSize[1] = h;
}

void GoogleJumpCameraParameters::setPrincipalPoint(double x, double y)
{
    principalPoint[0] = x;
    principalPoint[1] = y;
}

void GoogleJumpCameraParameters::setRadialDistortion(double k1, double k2)
{
    radialDistortion[0] = k1;
    radialDistortion[1] = k2;
}

// Any type other than the exact word perspective counts as fisheye, an unknown or misspelt one
// included.
bool GoogleJumpCameraParameters::isFisheye() const { return projectionType != kPerspectiveName; }

// Evaluates r(1 + k1 r^2 + k2 r^4) by nested products. With k1 = 0.1, k2 = 0.01 and r = 0.5, r2 is
// 0.25, the bracket is 1 + 0.25 * 0.1025 = 1.025625 and the result is 0.5128125.
double GoogleJumpCameraParameters::distortRadius(double r) const
{
    const double r2 = r * r;
    return r * (1.0 + r2 * (radialDistortion[0] + r2 * radialDistortion[1]));
}

// The file's polynomial has the powers 2 and 4 inside the bracket, the rig's has 1 to 3, so the
// coefficients cannot be copied across; the curve is sampled and fitted anew.
vnl_double_3 GoogleJumpCameraParameters::getRigDistortion() const
{
    return fitRigDistortion([this](double r) { return distortRadius(r); });
}

// Needs a non-zero image size, because the width is a divisor; createCameras checks this first. A
// principal point of (2100, 1400) in a 4000 x 3000 image gives a shift of 100 / 2000 = 0.05 across
// and (1500 - 1400) / 2000 = 0.05 up.
void GoogleJumpCameraParameters::toCameraDefinition(CameraDefinition& camera) const
{
    const double w = imageSize[0], h = imageSize[1];
    camera.setName(name);
    camera.setProjection(isFisheye() ? eProjectionFisheye : eProjectionRectilinear);
    camera.setFormatWidth(w);
    camera.setFormatHeight(h);
    camera.setFormatPixelAspect(1.0);
    // Millimetres per pixel, such that the image diagonal equals that of the 36 x 24 frame, about
    // 43.27 mm, whatever the aspect ratio. A 4000 x 3000 image has a diagonal of 5000 pixels, so s
    // is about 0.00865, the sensor about 34.6 x 26.0 mm, and a focal length of 2000 pixels becomes
    // about 17.3 mm.
    const double s = std::sqrt(kFrameWidth * kFrameWidth + kFrameHeight * kFrameHeight) / std::sqrt(w * w + h * h);
    camera.setSensorSize(s * w, s * h);
    camera.setFocalLength(s * w / w * focalLength);
    // Both in units of half the width; the vertical one points up.
    camera.setCentreShift((principalPoint[0] - w / 2.0) / (w / 2.0), (h / 2.0 - principalPoint[1]) / (w / 2.0));
    // Negating y and z is a half turn about the x axis, a proper rotation, so an axis-angle vector
    // changes signs just as a position does. Both calls must keep the same signs.
    camera.setRotationFromAxisAngle(orientation[0], -orientation[1], -orientation[2]);
    camera.setPosition(position[0], -position[1], -position[2]);
    // The file's cameras face the other way round the rig.
    Norv::Image::Matrix4 halfTurn;
    halfTurn.rotateY(Base::kPiF);
    camera.rotate(halfTurn);
    const vnl_double_3 k = getRigDistortion();
    camera.setDistortion(k[0], k[1], k[2]);
}

GoogleJumpImporter::GoogleJumpImporter(const std::string& name) { setFileName(name); }

GoogleJumpImporter::~GoogleJumpImporter() = default;

bool GoogleJumpImporter::readQuoted(const std::string& line, const std::string& key, std::string& text) const
{
    return extractValue(line, text, key + kQuote, kQuote);
}

bool GoogleJumpImporter::readArray(const std::string& line, const std::string& key, unsigned count,
                                   std::vector<double>& values) const
{
    std::string text;
    return extractValue(line, text, key + kArrayOpen, kArrayClose) && readValues(text, values, count, kValueSeparator);
}

// Like the other readers below, calls the setter only after the value has read, so a failed
// attempt leaves the record as it was and readTemplate can try the next key. The comma expression
// makes the result true after the setter has run.
bool GoogleJumpImporter::readName(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::string text;
    return readQuoted(line, kNameKey, text) && (record.setName(text), true);
}

bool GoogleJumpImporter::readPosition(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::vector<double> v;
    return readArray(line, kPositionKey, 3, v) && (record.setPosition(v[0], v[1], v[2]), true);
}

bool GoogleJumpImporter::readOrientation(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::vector<double> v;
    return readArray(line, kOrientationKey, 3, v) && (record.setOrientation(v[0], v[1], v[2]), true);
}

bool GoogleJumpImporter::readProjectionType(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::string text;
    return readQuoted(line, kProjectionTypeKey, text) && (record.setProjectionType(text), true);
}

bool GoogleJumpImporter::readImageSize(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::vector<double> v;
    return readArray(line, kImageSizeKey, 2, v) && (record.setImageSize(v[0], v[1]), true);
}

bool GoogleJumpImporter::readPrincipalPoint(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::vector<double> v;
    return readArray(line, kPrincipalPointKey, 2, v) && (record.setPrincipalPoint(v[0], v[1]), true);
}

bool GoogleJumpImporter::readRadialDistortion(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::vector<double> v;
    return readArray(line, kRadialDistortionKey, 2, v) && (record.setRadialDistortion(v[0], v[1]), true);
}

bool GoogleJumpImporter::readFocalLength(const std::string& line, GoogleJumpCameraParameters& record) const
{
    std::string text;
    double value = 0.0;
    return extractValue(line, text, kFocalLengthKey) && readValue(text, value) && (record.setFocalLength(value), true);
}

bool GoogleJumpImporter::readTemplate()
{
    std::ifstream file;
    if (!openTemplate(file))
        return false;

    bool insideList = false;
    // Forces a record open on the first line after the list key. If that line is itself "{", the
    // two conditions still open just one record; each later line holding "{" opens the next.
    bool startRecord = true;
    std::string rawLine;
    std::size_t lineNumber = 0;
    while (std::getline(file, rawLine)) {
        ++lineNumber;
        const std::string line = withoutWhiteSpace(rawLine); // names lose their blanks too
        if (!insideList) {
            if (line.find(kCamerasKey) != std::string::npos)
                insideList = true;
            startRecord = true;
            continue;
        }
        // The line after the list key always opens the first record, so its
        // "{" may stand on the key's line or on its own.
        if (startRecord || line.find(kRecordOpener) != std::string::npos) {
            // Every camera is linked to every other: the links grow with the square.
            if (!roomForCamera(cameraRecords.size(), lineNumber))
                return false;
            // Both vectors grow together, so recordLines[i] describes cameraRecords[i]. The 0
            // means no image size has been read; line numbers start at 1, so the two cannot be
            // confused.
            cameraRecords.emplace_back();
            recordLines.push_back({lineNumber, 0});
            startRecord = false;
        }
        if (cameraRecords.empty())
            continue;

        // The first key, in this order, whose value reads; the rest of the
        // line is not read.
        GoogleJumpCameraParameters& record = cameraRecords.back();
        if (readName(line, record) || readPosition(line, record) || readOrientation(line, record) ||
            readProjectionType(line, record))
            continue;
        if (readImageSize(line, record)) {
            recordLines.back().imageSize = lineNumber;
            continue;
        }
        if (readPrincipalPoint(line, record) || readRadialDistortion(line, record) || readFocalLength(line, record))
            continue;
        // A value that does not read (text, a line cut short, an array
        // spread over lines) used to leave the default without a word.
        const std::pair<const std::string*, const std::string*> keys[] = {
            {&kNameKey, &kQuote},
            {&kPositionKey, &kArrayOpen},
            {&kOrientationKey, &kArrayOpen},
            {&kProjectionTypeKey, &kQuote},
            {&kImageSizeKey, &kArrayOpen},
            {&kPrincipalPointKey, &kArrayOpen},
            {&kRadialDistortionKey, &kArrayOpen},
            {&kFocalLengthKey, &kNothing},
        };
        // Reached only when no reader accepted the line. The opening mark is part of the search,
        // so a position array cut short fails here, while a key followed by another kind of value,
        // such as a null name, is passed over like an unknown key.
        for (const auto& key : keys)
            if (line.find(*key.first + *key.second) != std::string::npos)
                return failAtLine(lineNumber, *key.first + " does not read");
    }
    // Lets createCameras tell a list without cameras from a file without the list.
    sawCameraList = insideList;
    // Also without a record: the build step turns that into the failure.
    return finishedReading(file);
}

bool GoogleJumpImporter::createCameras()
{
    if (cameraRecords.empty())
        return sawCameraList ? failInFile("has no camera in its " + kCamerasKey + " list")
                             : failInFile("has no " + kCamerasKey + " list");
    cameras.assign(cameraRecords.size(), CameraDefinition());
    for (std::size_t i = 0; i < cameraRecords.size(); ++i) {
        const GoogleJumpCameraParameters& record = cameraRecords[i];
        const RecordLines& lines = recordLines[i];
        const std::string which = "camera " + std::to_string(i + 1) + ": ";
        // A zero size made the sensor, focal length and shift non-finite.
        if (record.imageSize[0] == 0.0 || record.imageSize[1] == 0.0)
            return failAtLine(lines.imageSize ? lines.imageSize : lines.opened, which + "image size is 0");
        record.toCameraDefinition(cameras[i]);
        // The test above covers only a size of 0; other problems are looked for in the converted
        // camera. Errors name the image size's line, or the record's first line if no size was
        // read.
        const std::string problem = unusableCameraProblem(cameras[i]);
        if (!problem.empty())
            return failAtLine(lines.imageSize ? lines.imageSize : lines.opened, which + problem);
    }
    return true;
}

} // namespace Research
} // namespace Quennel
