/*
 * Turns the text metadata of a multi-lens camera rig into camera definitions. readTemplate walks
 * the file line by line and fills one parameter record per lens, createCameras converts those
 * records, moves the rig's mean position to the origin and picks the camera links, and
 * getRigDefinition assembles the rig. They must run in that order, because each works on the lists
 * the one before left in the importer. The first line number of each lens is kept beside its
 * record so that a problem found during conversion can still point into the file.
 */
#include <CameraSolver/NokiaOZOImporter.h>

#include <CameraSolver/LensDistortionConverter.h>
#include <libTessimVR/Rig/qnCropDefinition.h>

#include <Base/qnAngles.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace Quennel {
namespace Research {

// Row i holds the 0-based numbers of the cameras linked to camera i. The table is symmetric: row 0
// names 4 and row 4 names 0. Keep it so when editing, and keep the rows as ordered sets, since
// createCameras takes the last element of a row as its largest number.
const std::vector<std::set<unsigned long>> kCameraLinks = {
    {1, 3, 4, 6}, {0, 2, 4, 6}, {1, 3, 5, 7}, {0, 2, 5, 7}, {0, 1, 5}, {2, 3, 4}, {0, 1, 7}, {2, 3, 6},
};

namespace {

using Base::kDegToRad;
using Base::kRadToDeg;
// The most cameras a rig takes; a larger lens number is a broken file, and
// growing the lens list to it could exhaust memory.
constexpr double kLargestLensNumber = 1080.0;

// The keys are compared with lines that have gone through withoutWhiteSpace, so a key with a blank
// in it would not be found.
const std::string kSystemKey = "system=";
const std::string kVersionKey = "version=";
const std::string kLensKey = "lens.";
const std::string kLensIndexEnd = ".";
const std::string kValueSeparator = ",";
const std::string kCentreKey = "center=";
const std::string kFocalKey = "focal=";
const std::string kDistortionKey = "distortion=";
const std::string kYawKey = "yaw=";
const std::string kPitchKey = "pitch=";
const std::string kRollKey = "roll=";
const std::string kPositionKey = "position=";
const std::string kSystemId = "OZO";
// Both ends are inclusive and are compared with the rounded version, so a written 1.4 still counts
// as 1.
constexpr unsigned kLowestVersion = 1;
constexpr unsigned kHighestVersion = 1;

} // namespace

// The order matters: distortRadius multiplies k1 by the square of the angle, k2 by its fourth
// power, k3 by its sixth and k4 by its eighth.
void NokiaOZOLensParameters::setDistortion(double k1, double k2, double k3, double k4)
{
    distortion[0] = k1;
    distortion[1] = k2;
    distortion[2] = k3;
    distortion[3] = k4;
}

void NokiaOZOLensParameters::setPosition(double x, double y, double z)
{
    position[0] = x;
    position[1] = y;
    position[2] = z;
}

// Takes and returns a radius in units of half the image width, so r * width / 2 is the radius in
// pixels and dividing by the focal length in pixels gives radians. With width 2000, focalX 1000
// and r = 0.5 the angle is 0.5; a k1 of 0.1 with the others 0 then gives 0.5 * (1 + 0.25 * 0.1) =
// 0.5125. focalX must not be 0.
double NokiaOZOLensParameters::distortRadius(double r) const
{
    // The angle off the axis of an equidistant fisheye at that radius.
    const double theta = r * width / (2.0 * focalX);
    const double t2 = theta * theta;
    return r * (1.0 + t2 * (distortion[0] + t2 * (distortion[1] + t2 * (distortion[2] + t2 * distortion[3]))));
}

// The rig's model has three coefficients where the file has four, so they are not copied but
// fitted to the curve that distortRadius describes.
vnl_double_3 NokiaOZOLensParameters::getRigDistortion() const
{
    return fitRigDistortion([this](double r) { return distortRadius(r); });
}

// Treats the stored position as the translation t of a world-to-camera transform x' = R x + t,
// whose camera centre is -R^T t; the transpose serves as the inverse because R is a pure rotation.
// R applies yaw first, then pitch, then roll. The pitch is taken relative to 180 degrees: with yaw
// 0, pitch 180 and roll 0, R is the identity and a position of (0, 0, 100) becomes (0, 0, -0.1).
vnl_double_3 NokiaOZOLensParameters::getCameraPosition() const
{
    const double cy = std::cos(yaw * kDegToRad), sy = std::sin(yaw * kDegToRad);
    const double q = (pitch - 180.0) * kDegToRad;
    const double cq = std::cos(q), sq = std::sin(q);
    const double cr = std::cos(roll * kDegToRad), sr = std::sin(roll * kDegToRad);
    vnl_matrix_fixed<double, 3u, 3u> ry, rx, rz;
    ry(0, 0) = cy;
    ry(0, 1) = 0.0;
    ry(0, 2) = -sy;
    ry(1, 0) = 0.0;
    ry(1, 1) = 1.0;
    ry(1, 2) = 0.0;
    ry(2, 0) = sy;
    ry(2, 1) = 0.0;
    ry(2, 2) = cy;
    rx(0, 0) = 1.0;
    rx(0, 1) = 0.0;
    rx(0, 2) = 0.0;
    rx(1, 0) = 0.0;
    rx(1, 1) = cq;
    rx(1, 2) = sq;
    rx(2, 0) = 0.0;
    rx(2, 1) = -sq;
    rx(2, 2) = cq;
    rz(0, 0) = cr;
    rz(0, 1) = -sr;
    rz(0, 2) = 0.0;
    rz(1, 0) = sr;
    rz(1, 1) = cr;
    rz(1, 2) = 0.0;
    rz(2, 0) = 0.0;
    rz(2, 1) = 0.0;
    rz(2, 2) = 1.0;
    const vnl_matrix_fixed<double, 3u, 3u> r = rz * rx * ry;
    const vnl_double_3 metres(position[0] / 1000.0, position[1] / 1000.0, position[2] / 1000.0);
    return -(r.transpose() * metres);
}

// Leaves the camera as it was when focalX or width is 0, since both end up as divisors below.
// Callers therefore have to pass a camera that is already in a usable default state.
void NokiaOZOLensParameters::toCameraDefinition(CameraDefinition& camera) const
{
    if (focalX == 0.0 || width == 0.0)
        return;
    camera.setProjection(projection);
    camera.setFormatWidth(width);
    camera.setFormatHeight(height);
    camera.setFormatPixelAspect(pixelAspect);
    camera.setFocalLength(pixelSize * focalX);
    camera.setSensorSize(pixelSize * width, pixelSize * height);
    // For an equidistant lens the angle is the radius over the focal length, so the full width
    // spans width / focalX radians: 2000 over 1000 is 2 radians, about 114.6 degrees.
    camera.setFieldOfView(width / focalX * kRadToDeg);
    // Both in units of half the width; the vertical one keeps the file's direction.
    camera.setCentreShift((centreX - width / 2.0) / (width / 2.0), (centreY - height / 2.0) / (width / 2.0));
    const vnl_double_3 k = getRigDistortion();
    camera.setDistortion(k[0], k[1], k[2]);
    camera.setRotation(pitch, yaw, roll);
    // The rotation above gets the pitch as the file has it; the 180 degree offset is applied only
    // inside getCameraPosition.
    const vnl_double_3 p = getCameraPosition();
    camera.setPosition(p[0], p[1], p[2]);
}

NokiaOZOImporter::NokiaOZOImporter(const std::string& name) { setFileName(name); }

NokiaOZOImporter::~NokiaOZOImporter() = default;

std::string NokiaOZOImporter::unsupportedSystemMessage(const std::string& expectedSystem)
{
    return "Unsupported system ID for a Nokia OZO import.\nPlease select a file containting \"" + kSystemKey +
           expectedSystem + "\"";
}

std::string NokiaOZOImporter::unsupportedVersionMessage(unsigned lowest, unsigned highest)
{
    std::string text = "Unsupported version number for a Nokia OZO import. This can cause unexpected results.\n"
                       "The supported metadata version";
    // With equal limits the text names a single version, otherwise a range, so widening the
    // supported range needs no change here.
    text += lowest < highest ? "s are " : " is ";
    text += "\"" + kVersionKey + std::to_string(lowest) + "\"";
    if (lowest < highest)
        text += " to \"" + kVersionKey + std::to_string(highest) + "\"";
    return text;
}

// Callers index values straight after a true result, so count has to match the highest index they
// use.
bool NokiaOZOImporter::readNumbers(const std::string& line, const std::string& key, unsigned count,
                                   std::vector<double>& values) const
{
    std::string text;
    return extractValue(line, text, key) && readValues(text, values, count, kValueSeparator);
}

bool NokiaOZOImporter::readSystem(const std::string& line, std::string& id) const
{
    return extractValue(line, id, kSystemKey);
}

// Negative values are refused before rounding, so -0.3 does not slip through as version 0.
// Rounding takes 1.5 to 2 and 2.5 to 2 as well.
bool NokiaOZOImporter::readVersion(const std::string& line, double& version) const
{
    std::string text;
    double value = 0.0;
    if (!extractValue(line, text, kVersionKey) || !readValue(text, value) || value < 0.0)
        return false;
    version = std::nearbyint(value); // halves to even
    return true;
}

// The file counts lenses from 1 and the lists from 0, so "lens.3." gives 2. The result stays a
// double so that readTemplate can check its range before converting it to an unsigned index, where
// -1 would turn into a huge number.
bool NokiaOZOImporter::readLensIndex(const std::string& line, double& index) const
{
    std::string text;
    double value = 0.0;
    if (!extractValue(line, text, kLensKey, kLensIndexEnd) || !readValue(text, value))
        return false;
    index = std::nearbyint(value) - 1.0;
    return true;
}

// This reader and the six below share one pattern: the setter runs only after the numbers were
// read, and the comma operator then makes the expression true. A line that does not match leaves
// the lens unchanged, which lets readTemplate try them one after another.
bool NokiaOZOImporter::readCentre(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kCentreKey, 2, v) && (lens.setCentre(v[0], v[1]), true);
}

bool NokiaOZOImporter::readFocal(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kFocalKey, 2, v) && (lens.setFocal(v[0], v[1]), true);
}

bool NokiaOZOImporter::readDistortion(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kDistortionKey, 4, v) && (lens.setDistortion(v[0], v[1], v[2], v[3]), true);
}

bool NokiaOZOImporter::readYaw(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kYawKey, 1, v) && (lens.setYaw(v[0]), true);
}

bool NokiaOZOImporter::readPitch(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kPitchKey, 1, v) && (lens.setPitch(v[0]), true);
}

bool NokiaOZOImporter::readRoll(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kRollKey, 1, v) && (lens.setRoll(v[0]), true);
}

bool NokiaOZOImporter::readPosition(const std::string& line, NokiaOZOLensParameters& lens) const
{
    std::vector<double> v;
    return readNumbers(line, kPositionKey, 3, v) && (lens.setPosition(v[0], v[1], v[2]), true);
}

// Works in three stages: nothing counts until the system line is accepted, then nothing until a
// version line is read, and only then are lens lines taken. Lens lines ahead of either are skipped
// without a message. A wrong system ends the import, while an unsupported version only sets a
// warning and reading goes on.
bool NokiaOZOImporter::readTemplate()
{
    std::ifstream file;
    if (!openTemplate(file))
        return false;

    bool systemAccepted = false;
    bool versionRead = false;
    std::string rawLine;
    std::size_t lineNumber = 0;
    while (std::getline(file, rawLine)) {
        ++lineNumber;
        const std::string line = withoutWhiteSpace(rawLine);

        if (!systemAccepted) {
            std::string id;
            if (!readSystem(line, id))
                continue;
            if (id != kSystemId) {
                setErrorMessage(unsupportedSystemMessage(kSystemId));
                return failAtLine(lineNumber, "system \"" + id + "\" is not supported");
            }
            systemAccepted = true;
        }

        if (!versionRead) {
            double version = 0.0;
            if (!readVersion(line, version))
                continue;
            // Set before the range check, so an unsupported version warns once and the following
            // lines are read as lens lines.
            versionRead = true;
            if (version < kLowestVersion || version > kHighestVersion) {
                setWarningMessage(unsupportedVersionMessage(kLowestVersion, kHighestVersion));
                continue;
            }
        }

        double lensIndex = 0.0;
        if (!readLensIndex(line, lensIndex))
            continue;
        // Lens 0 used to write at index -1, and a huge number grew the list
        // without bound.
        if (lensIndex < 0.0 || lensIndex >= kLargestLensNumber) {
            std::string numberText;
            extractValue(line, numberText, kLensKey, kLensIndexEnd);
            return failAtLine(lineNumber, "lens number " + numberText + " is not between 1 and 1080");
        }
        const auto index = static_cast<std::size_t>(lensIndex);
        // Lenses may come in any order: if "lens.5." comes first the lists grow to five entries,
        // and the four before it hold default records until their own lines arrive. Both lists
        // must keep the same length.
        if (lenses.size() <= index) {
            lenses.resize(index + 1);
            lensLines.resize(index + 1, 0);
        }
        // Line numbers start at 1, so 0 marks a lens the file has not mentioned.
        if (lensLines[index] == 0)
            lensLines[index] = lineNumber;

        // Take this reference only after the resize above, which can move the records.
        NokiaOZOLensParameters& lens = lenses[index];
        if (readCentre(line, lens) || readFocal(line, lens) || readDistortion(line, lens) || readYaw(line, lens) ||
            readPitch(line, lens) || readRoll(line, lens) || readPosition(line, lens)) {
            // A focal length of 0 made the lens a default camera, its yaw and all dropped.
            if (lens.focalX == 0.0)
                return failAtLine(lineNumber, "lens " + std::to_string(index + 1) + ": the focal length is 0");
            continue;
        }
        // A lens value that does not read used to leave the default
        // silently, a wrong camera with no word to the user.
        for (const std::string* key :
             {&kCentreKey, &kFocalKey, &kDistortionKey, &kYawKey, &kPitchKey, &kRollKey, &kPositionKey}) {
            // Reached when none of the seven readers accepted the line. A known key here means its
            // value was malformed; a lens line with an unknown key passes the loop and is ignored.
            std::string text;
            if (extractValue(line, text, *key))
                return failAtLine(lineNumber, "\"" + *key + "\" does not read");
        }
    }
    // getline also stops on a read error, so the stream is checked before what was collected
    // counts as complete.
    if (!finishedReading(file))
        return false;
    if (!systemAccepted)
        return failInFile("has no \"" + kSystemKey + kSystemId + "\" line");
    if (!versionRead)
        return failInFile("has no usable \"" + kVersionKey + "\" line");
    if (lenses.empty())
        return failInFile("has no lens lines");
    return true;
}

// Builds the cameras afresh from the lens records, so a repeated call does not shift positions
// that were already centred.
bool NokiaOZOImporter::createCameras()
{
    if (lenses.empty())
        return false;
    cameras.assign(lenses.size(), CameraDefinition());
    for (std::size_t i = 0; i < lenses.size(); ++i)
        lenses[i].toCameraDefinition(cameras[i]);

    // Only the offsets between lenses matter to the rig: two cameras at x = 0.1 and 0.3 end at
    // -0.1 and 0.1. The divisor cannot be 0, as an empty lens list returned above.
    vnl_double_3 mean(0.0, 0.0, 0.0);
    for (const CameraDefinition& camera : cameras)
        mean += camera.getPosition();
    mean /= static_cast<double>(cameras.size());
    for (CameraDefinition& camera : cameras) {
        const vnl_double_3 p = camera.getPosition() - mean;
        camera.setPosition(p[0], p[1], p[2]);
    }

    for (std::size_t i = 0; i < cameras.size(); ++i) {
        const std::string problem = unusableCameraProblem(cameras[i]);
        if (problem.empty())
            continue;
        const std::string what = "lens " + std::to_string(i + 1) + ": " + problem;
        // A lens number the file skipped has no line to quote, so its message names only the file.
        return lensLines[i] ? failAtLine(lensLines[i], what) : failInFile(what);
    }

    // With fewer than eight lenses a row of the table can name a camera that
    // is not there; such a row is dropped so nothing indexes past the rig.
    links.assign(cameras.size(), std::set<unsigned long>());
    // With seven cameras, rows 2, 3 and 6 name camera 7 and stay empty. Cameras past the eighth
    // have no row and get no links.
    for (std::size_t i = 0; i < cameras.size() && i < kCameraLinks.size(); ++i) {
        const std::set<unsigned long>& row = kCameraLinks[i];
        if (!row.empty() && *row.rbegin() < cameras.size())
            links[i] = row;
    }
    return true;
}

// Needs the links from createCameras. The diameter and the crop are constants of this importer,
// not values from the file, and each camera gets the same crop.
CameraRigDefinition NokiaOZOImporter::getRigDefinition()
{
    CameraRigDefinition rig = rigWithLinks(links);
    rig.setRigDiameter(0.16f);
    CropDefinition crop;
    crop.setShape(eCropElliptical);
    crop.setSize(0.7, 0.7);
    crop.setFeather(0.4);
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i)
        rig.setCrop(i, crop);
    return rig;
}

} // namespace Research
} // namespace Quennel
