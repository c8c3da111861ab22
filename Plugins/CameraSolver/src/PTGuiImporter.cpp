/*
 * Turns a panorama project in text form into a rig of cameras that share one position.
 * readTemplate cuts each line into tokens, and flags decide what the next token means: an image
 * size, lens parameters or a control point. Parameters met before the first image go to a default
 * record, which createCameras later uses to fill in what an image leaves at zero. The lists of
 * images, links and line numbers grow together, so one index means the same image in each. Control
 * points are used only to learn which images are linked, and getRigDefinition hands those links
 * on.
 */
#include <CameraSolver/PTGuiImporter.h>

#include <Base/qnAngles.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace Quennel {
namespace Research {

namespace {

using Base::kDegToRad;
using Base::kRadToDeg;
// Diagonal of a 36 x 24 mm frame: the sensor every image is mapped onto.
constexpr double kFrameDiagonal = 43.266615305567875;
// A lens whose a + b + c is 1 (to rounding) has no scale left to divide by.
constexpr double kSmallestDistortionScale = 1e-12;

const std::string kSeparator = " ";
// These keywords must match a whole token, except the dummy image one, which readTemplate tests
// with matchesPrefix.
const std::string kParametersKeyword = "o";
const std::string kImageKeyword = "#-imgfile";
const std::string kDummyImageKeyword = "#-dummyimage";
const std::string kControlPointKeyword = "c";
const std::string kYawLetter = "y";
const std::string kPitchLetter = "p";
const std::string kRollLetter = "r";
const std::string kFieldOfViewLetter = "v";
const std::string kDistortionALetter = "a";
const std::string kDistortionBLetter = "b";
const std::string kDistortionCLetter = "c";
const std::string kShiftXLetter = "d";
const std::string kShiftYLetter = "e";
const std::string kLensTypeLetter = "f";
const std::string kWidthLetter = "w";
const std::string kHeightLetter = "h";
// "n" and "N" differ only in case but name the two sides of a control point, so they must not be
// folded together.
const std::string kImageIndexLetter = "n";
const std::string kLinkedImageIndexLetter = "N";

// The offset lets readTemplate hand over the rest of a line from a given token on, without joining
// tokens again.
struct Token {
    std::string text;
    std::size_t offset; // where it starts in the line
};

// Splits at single spaces. Every piece counts, the last one and the empty
// ones between two spaces in a row included.
std::vector<Token> splitAtSpaces(const std::string& line)
{
    std::vector<Token> tokens;
    std::size_t start = 0;
    for (;;) {
        // "o  f0" with two spaces gives "o" at 0, an empty piece at 2 and "f0" at 3. An empty line
        // gives one empty token, so the result is never empty.
        const std::size_t at = line.find(kSeparator, start);
        if (at == std::string::npos) {
            tokens.push_back({line.substr(start), start});
            return tokens;
        }
        tokens.push_back({line.substr(start, at - start), start});
        start = at + kSeparator.size();
    }
}

// A number of the file as a user wrote it, for a message.
std::string numberText(double value)
{
    // A stream drops trailing zeros, so 200 prints as "200" where std::to_string would give
    // "200.000000".
    std::ostringstream text;
    text.precision(10);
    text << value;
    return text.str();
}

} // namespace

// Corrects the written angle for the scale d that the distortion leaves at the image edge. d must
// not be 0, which checkRecord sees to for each record it is given.
double PTGuiImageParameters::getFieldOfView() const
{
    const double d = distortionScale();
    // Converting a double beyond the range of int is undefined, so it is clamped first. A fraction
    // is cut off: 2.9 counts as type 2.
    const int lens = static_cast<int>(std::trunc(std::clamp(lensType, -1e9, 1e9)));
    // In a rectilinear image the radius grows with the tangent of the half angle, so the tangent
    // is divided: 90 degrees with d = 0.5 gives 2 * atan(2), about 126.9 degrees.
    if (lens == 0)
        return 2.0 * std::atan(std::tan(fieldOfView / 2.0 * kDegToRad) / d) * kRadToDeg;
    // For these types the angle itself is divided, so 90 degrees with d = 0.5 gives 180. Other
    // types keep the written angle.
    if (lens == 2 || lens == 3)
        return fieldOfView / d;
    return fieldOfView;
}

// Every type that does not truncate to 0 counts as a fisheye, including those whose angle
// getFieldOfView leaves alone.
bool PTGuiImageParameters::isFisheye() const { return std::trunc(lensType) != 0.0; }

// Scales the pixel size so that its diagonal becomes kFrameDiagonal while the aspect stays: 3000 x
// 2000 gives 36 x 24, and so does any other image of that shape, whatever its resolution.
vnl_double_2 PTGuiImageParameters::getSensorSize() const
{
    const double k = kFrameDiagonal / std::sqrt(width * width + height * height);
    return vnl_double_2(width * k, height * k);
}

// Reorders the coefficients, c for the lowest power of the radius and a for the highest, and
// changes their unit of radius from half the smaller side to half the width. Each further power
// brings one more factor t and one more division by d. For 3000 x 2000, t is 1.5; with c = 0.1 and
// d = 0.5 the first result is 0.1 * 1.5 / 0.25 = 0.6.
vnl_double_3 PTGuiImageParameters::getRigDistortion() const
{
    const double d = distortionScale();
    const double t = width / std::min(width, height);
    return vnl_double_3(c * t / (d * d), b * t * t / (d * d * d), a * t * t * t / (d * d * d * d));
}

// Fills in what a single record can tell; the focal length is left to createCameras, which first
// has to decide whether the field of view comes from the image or from the default record. Yaw,
// roll and the vertical shift change sign between the file's convention and the rig's, so a change
// to one of these signs must match how the rig reads them.
void PTGuiImageParameters::toCameraDefinition(CameraDefinition& camera) const
{
    camera.setFieldOfView(getFieldOfView());
    camera.setProjection(isFisheye() ? eProjectionFisheye : eProjectionRectilinear);
    camera.setFormatWidth(width);
    camera.setFormatHeight(height);
    camera.setFormatPixelAspect(1.0);
    const vnl_double_2 sensor = getSensorSize();
    camera.setSensorSize(sensor[0], sensor[1]);
    camera.setPosition(0.0, 0.0, 0.0);
    camera.setRotation(pitch, -yaw, -roll);
    camera.setCentreShift(shiftX, -shiftY); // pixels until createCameras scales it
    const vnl_double_3 k = getRigDistortion();
    camera.setDistortion(k[0], k[1], k[2]);
}

PTGuiImporter::PTGuiImporter(const std::string& name) { setFileName(name); }

PTGuiImporter::~PTGuiImporter() = default;

// True only when the letter was found and a number could be read after it. The readers below add
// nothing but their letter, and their result tells the caller whether the token was theirs.
bool PTGuiImporter::readLetter(const std::string& token, const std::string& letter, double& value) const
{
    std::string piece;
    return extractValue(token, piece, letter) && readValue(piece, value);
}

bool PTGuiImporter::readYaw(const std::string& t, double& v) const { return readLetter(t, kYawLetter, v); }
bool PTGuiImporter::readPitch(const std::string& t, double& v) const { return readLetter(t, kPitchLetter, v); }
bool PTGuiImporter::readRoll(const std::string& t, double& v) const { return readLetter(t, kRollLetter, v); }
bool PTGuiImporter::readFieldOfView(const std::string& t, double& v) const
{
    return readLetter(t, kFieldOfViewLetter, v);
}
bool PTGuiImporter::readDistortionA(const std::string& t, double& v) const
{
    return readLetter(t, kDistortionALetter, v);
}
bool PTGuiImporter::readDistortionB(const std::string& t, double& v) const
{
    return readLetter(t, kDistortionBLetter, v);
}
bool PTGuiImporter::readDistortionC(const std::string& t, double& v) const
{
    return readLetter(t, kDistortionCLetter, v);
}
bool PTGuiImporter::readShiftX(const std::string& t, double& v) const { return readLetter(t, kShiftXLetter, v); }
bool PTGuiImporter::readShiftY(const std::string& t, double& v) const { return readLetter(t, kShiftYLetter, v); }
bool PTGuiImporter::readLensType(const std::string& t, double& v) const { return readLetter(t, kLensTypeLetter, v); }
bool PTGuiImporter::readWidth(const std::string& t, double& v) const { return readLetter(t, kWidthLetter, v); }
bool PTGuiImporter::readHeight(const std::string& t, double& v) const { return readLetter(t, kHeightLetter, v); }

// Drops a fraction but keeps the number a double, so readTemplate can test its range before using
// it as an index.
bool PTGuiImporter::readImageIndex(const std::string& t, double& index) const
{
    return readLetter(t, kImageIndexLetter, index) && (index = std::trunc(index), true);
}
bool PTGuiImporter::readLinkedImageIndex(const std::string& t, double& index) const
{
    return readLetter(t, kLinkedImageIndexLetter, index) && (index = std::trunc(index), true);
}

void PTGuiImporter::readImageParameters(const std::string& text, PTGuiImageParameters& record) const
{
    // A letter counts wherever it stands in the token; the first letter whose
    // text reads as a number wins.
    for (const Token& token : splitAtSpaces(text)) {
        // The chain stops at the first reader that succeeds, so one token sets at most one field,
        // and the order decides for a token that holds several of the letters. Tokens no reader
        // accepts are ignored, hence the discarded result.
        const std::string& t = token.text;
        (void)(readYaw(t, record.yaw) || readPitch(t, record.pitch) || readRoll(t, record.roll) ||
               readFieldOfView(t, record.fieldOfView) || readDistortionA(t, record.a) || readDistortionB(t, record.b) ||
               readDistortionC(t, record.c) || readShiftX(t, record.shiftX) || readShiftY(t, record.shiftY) ||
               readLensType(t, record.lensType) || readWidth(t, record.width) || readHeight(t, record.height));
    }
}

bool PTGuiImporter::checkRecord(const PTGuiImageParameters& record, std::size_t lineNumber)
{
    // Each of these would put infinities or NaN into the camera and from
    // there into the solve and the saved script.
    if (std::fabs(record.distortionScale()) < kSmallestDistortionScale)
        return failAtLine(lineNumber, "distortion a + b + c is 1, which leaves the lens without a scale");
    // The width divides the centre shift in createCameras, and the smaller of the two sides
    // divides the distortion's aspect factor.
    if (record.width == 0.0)
        return failAtLine(lineNumber, "image width is 0");
    if (record.height == 0.0)
        return failAtLine(lineNumber, "image height is 0");
    return true;
}

bool PTGuiImporter::readTemplate()
{
    std::ifstream file;
    if (!openTemplate(file))
        return false;

    // No current image pair at the start: a link needs both numbers.
    bool haveImage = false, haveLinkedImage = false;
    // This pair outlives the line, whereas the flags below start afresh on each one.
    double imageIndex = 0.0, linkedImageIndex = 0.0;

    std::string line;
    std::size_t lineNumber = 0;
    while (std::getline(file, line)) {
        ++lineNumber;
        // Because these are reset here, an image's size has to stand on the same line as its
        // keyword.
        bool afterParameters = false, widthNext = false, heightNext = false, controlPoint = false;
        for (const Token& token : splitAtSpaces(line)) {
            const std::string& text = token.text;
            if (text == kParametersKeyword) {
                afterParameters = true;
            } else if (text == kImageKeyword) {
                // Asked with the count before adding, so a refused image leaves the lists at equal
                // length.
                if (!roomForCamera(images.size(), lineNumber))
                    return false;
                images.emplace_back();
                links.emplace_back();
                imageLines.push_back(lineNumber);
                widthNext = true;
                heightNext = false;
            } else if (matchesPrefix(text, kDummyImageKeyword)) {
                // Nothing is added for a dummy image, and clearing both flags keeps the checks at
                // the end of the line from asking for its size.
                widthNext = false;
                heightNext = false;
            } else if (text == kControlPointKeyword) {
                controlPoint = true;
            } else if (afterParameters) {
                // From this token on: the token right after "o" usually
                // carries the lens type, and losing it makes a rectilinear
                // image a fisheye.
                PTGuiImageParameters& record = images.empty() ? defaultImage : images.back();
                // readImageParameters splits the rest of the line itself, so the token loop ends
                // right after it; going on would read the same tokens twice.
                readImageParameters(line.substr(token.offset), record);
                if (!checkRecord(record, lineNumber))
                    return false;
                break;
            } else if (widthNext || heightNext) {
                // An unreadable or zero size used to become 0 and a
                // non-finite camera; it fails the import instead.
                const std::string what = widthNext ? "image width" : "image height";
                double size = 0.0;
                if (!readValue(text, size))
                    return failAtLine(lineNumber, what + " does not read");
                if (size == 0.0)
                    return failAtLine(lineNumber, what + " is 0");
                (widthNext ? images.back().width : images.back().height) = size;
                // Moves the wait on by one step. In "#-imgfile 3000 2000 name" the 3000 sets the
                // width and makes the height next, the 2000 sets the height and ends the wait, and
                // the name is then ignored.
                heightNext = widthNext;
                widthNext = false;
            } else if (controlPoint && !text.empty()) {
                // "n" and "N" are 0-based image numbers as written; taking
                // one off made "n0 N1" a self-link and shifted every other.
                if (readImageIndex(text, imageIndex)) {
                    haveImage = true;
                } else if (readLinkedImageIndex(text, linkedImageIndex)) {
                    haveLinkedImage = true;
                } else if (haveImage && haveLinkedImage) {
                    // A link is made by the first token after both numbers that is neither of
                    // them: in "c n0 N1 x10 y20" that is "x10", and "y20" inserts the same pair
                    // again, which the sets absorb. The count covers the images read so far, so a
                    // control point ahead of its images gives no link. Pairs within one image are
                    // dropped, and the others are stored in both directions.
                    const double count = static_cast<double>(images.size());
                    if (imageIndex >= 0.0 && linkedImageIndex >= 0.0 && imageIndex < count &&
                        linkedImageIndex < count && imageIndex != linkedImageIndex) {
                        const auto i = static_cast<unsigned long>(imageIndex);
                        const auto j = static_cast<unsigned long>(linkedImageIndex);
                        links[i].insert(j);
                        links[j].insert(i);
                    }
                }
            }
        }
        // The line ended while a size was still awaited, as in "#-imgfile 3000", which has no
        // height.
        if (widthNext)
            return failAtLine(lineNumber, "image width is missing");
        if (heightNext)
            return failAtLine(lineNumber, "image height is missing");
    }
    if (!finishedReading(file))
        return false;
    if (images.empty())
        return failInFile("holds no image (no \"" + kImageKeyword + "\" line)");
    return true;
}

// The angle spans the sensor width. For a width of 36 and 90 degrees the rectilinear case gives 36
// / (2 * tan 45) = 18, and the equidistant one 36 / 1.571, about 22.9.
double PTGuiImporter::focalLengthFromFieldOfView(const CameraDefinition& camera, double fieldOfView,
                                                 ProjectionTypeEnum projection)
{
    // Written as a negated comparison so that NaN also ends here.
    if (!(fieldOfView > 0.0))
        return 0.0;
    const double sensorWidth = camera.getSensorSize()[0];
    const double radians = fieldOfView * kDegToRad;
    if (projection == eProjectionRectilinear)
        return sensorWidth / (2.0 * std::tan(radians / 2.0));
    return sensorWidth / radians;
}

// Brings coefficients to the width-based radius of the image that takes them over. For 3000 x 2000
// the factors are 1.5, 2.25 and 3.375; for an upright 2000 x 3000 image t is 1 and nothing
// changes.
vnl_double_3 PTGuiImporter::scaleDistortionToWidth(const vnl_double_3& k, const CameraDefinition& camera)
{
    const double t = camera.getFormatWidth() / std::min(camera.getFormatWidth(), camera.getFormatHeight());
    return vnl_double_3(k[0] * t, k[1] * t * t, k[2] * t * t * t);
}

bool PTGuiImporter::createCameras()
{
    if (images.empty())
        return false;
    cameras.assign(images.size(), CameraDefinition());
    // Stays unscaled on purpose for the loop below: its centre shift remains in pixels until an
    // image with a known width takes it over.
    CameraDefinition defaultCamera;
    defaultImage.toCameraDefinition(defaultCamera);

    for (std::size_t i = 0; i < images.size(); ++i) {
        CameraDefinition& camera = cameras[i];
        images[i].toCameraDefinition(camera);

        double fieldOfView = camera.getFieldOfView();
        ProjectionTypeEnum projection = camera.getProjection();
        // The angle as written is kept beside the converted one, because the arctangent in
        // getFieldOfView hides values outside its range.
        double written = images[i].fieldOfView;
        // An angle of 0 stands for one that was not given. Angle, projection and written value are
        // then replaced together, so the checks below judge values of one record.
        if (fieldOfView == 0.0) {
            fieldOfView = defaultCamera.getFieldOfView();
            projection = defaultCamera.getProjection();
            written = defaultImage.fieldOfView;
        }
        // The tangent wraps round: a "v" of 450 became a lens of 90 degrees.
        if (projection == eProjectionRectilinear && written >= 180.0)
            return failAtLine(imageLines[i], "image " + std::to_string(i + 1) + ": a rectilinear field of view of " +
                                                 numberText(written) + " degrees is not below 180");
        // Without a "v" of its own or a default one the camera had a focal length of 0; a
        // rectilinear "v" of -200 wrapped round to a lens of 160 degrees.
        if (!(fieldOfView > 0.0) || (projection == eProjectionRectilinear && !(written > 0.0)))
            return failAtLine(imageLines[i], "image " + std::to_string(i + 1) +
                                                 ": no field of view above 0 (its \"v\" or the default one)");
        camera.setFieldOfView(fieldOfView);
        camera.setFocalLength(focalLengthFromFieldOfView(camera, fieldOfView, projection));

        // Zero in both directions means no shift of its own; a shift in just one direction keeps
        // the image's own pair.
        vnl_double_2 shift = camera.getCentreShift();
        if (shift[0] == 0.0 && shift[1] == 0.0)
            shift = defaultCamera.getCentreShift();
        // Turns pixels into units of half the width: 30 pixels in an image 3000 wide become 0.02.
        // It has to follow the choice above, since both candidates are in pixels.
        shift *= 2.0 / camera.getFormatWidth();
        camera.setCentreShift(shift[0], shift[1]);

        // The default applies only when all three coefficients are 0; a single one set by the
        // image keeps its own set.
        vnl_double_3 k = camera.getDistortion();
        if (k[0] == 0.0 && k[1] == 0.0 && k[2] == 0.0)
            k = scaleDistortionToWidth(defaultCamera.getDistortion(), camera);
        camera.setDistortion(k[0], k[1], k[2]);

        // Comes last because it judges the finished values, including those taken from the default
        // record.
        const std::string problem = unusableCameraProblem(camera);
        if (!problem.empty())
            return failAtLine(imageLines[i], "image " + std::to_string(i + 1) + ": " + problem);
    }
    return true;
}

// The links come straight from readTemplate; createCameras does not touch them.
CameraRigDefinition PTGuiImporter::getRigDefinition() { return rigWithLinks(links); }

} // namespace Research
} // namespace Quennel
