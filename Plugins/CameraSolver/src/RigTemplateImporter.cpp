/*
 * Provides the common part of reading a camera rig from a template file. importTemplate drives an
 * import: it runs readTemplate and then createCameras, and turns their result into a camera list
 * or a message for the user. Helpers check the file before it is opened, limit the number of
 * cameras and pick numbers out of text lines. Failures are gathered along the way in failureDetail
 * and warnings in warningMessage, and both are joined into errorMessage at the end. The rig should
 * be asked for only after a successful import, since a failed one empties the cameras.
 */
#include <CameraSolver/RigTemplateImporter.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Quennel {
namespace Research {

// Heads the message of any failure for which the reader set no text of its own; RigSetupManager
// falls back on it as well.
const char* const kImportFailedMessage = "Import failed. Please select a valid template.";

// Links all the cameras together, whereas rigWithLinks takes the link sets from its caller.
CameraRigDefinition RigTemplateImporter::getRigDefinition()
{
    CameraRigDefinition rig;
    rig.setNumberCameras(cameras.size());
    rig.setCameras(cameras);
    rig.setAllLinked();
    return rig;
}

bool RigTemplateImporter::importTemplate()
{
    bool imported = false;
    try {
        // createCameras runs only if the file was read, so it can count on what readTemplate
        // gathered.
        imported = readTemplate() && createCameras();
    } catch (const std::exception& e) {
        // The readers throw nothing themselves; this catches running out of
        // memory on an absurd file, which must not take the host down.
        failInFile(e.what());
        imported = false;
    }
    // On success errorMessage may hold a warning, so the return value, not the presence of a
    // message, tells whether the import worked.
    if (imported) {
        if (errorMessage.empty())
            errorMessage = warningMessage;
        return true;
    }

    // Cameras made before the failure are dropped, so no half-read rig can be fetched.
    cameras.clear();
    if (errorMessage.empty())
        errorMessage = kImportFailedMessage;
    if (failureDetail.empty())
        failureDetail = fileName + ": not a usable template";
    errorMessage += "\n" + failureDetail;
    // A warning met before the failure (an unsupported version) would
    // otherwise pass for the whole story of an import that did not happen.
    if (!warningMessage.empty())
        errorMessage += "\n" + warningMessage;
    return false;
}

// Returns false so that a reader can record the reason and give up in one return statement. A
// later call replaces the earlier detail.
bool RigTemplateImporter::failAtLine(std::size_t lineNumber, const std::string& problem)
{
    failureDetail = fileName + ": line " + std::to_string(lineNumber) + ": " + problem;
    return false;
}

bool RigTemplateImporter::failInFile(const std::string& problem)
{
    failureDetail = fileName + ": " + problem;
    return false;
}

bool RigTemplateImporter::openTemplate(std::ifstream& file)
{
    // An empty path would read as ": cannot be opened", naming nothing.
    if (fileName.empty()) {
        failureDetail = "no template file was given";
        return false;
    }
    std::error_code ec;
    const auto status = std::filesystem::status(fileName, ec);
    // The error_code form of status does not throw. A path that does not exist passes these checks
    // and is reported by the open below.
    if (std::filesystem::is_directory(status))
        return failInFile("is a folder, not a file"); // opens, but reads as empty
    // Opening a pipe can block until something writes to it, so it is turned away before the open.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return failInFile("is not a regular file (a device, pipe or socket), not a template");
    if (std::filesystem::is_regular_file(status)) {
        const auto size = std::filesystem::file_size(fileName, ec);
        // The size is checked before anything is read, which bounds the memory an import needs. If
        // the size cannot be had, the file is still tried.
        if (!ec && size > static_cast<std::uintmax_t>(kMostTemplateBytes))
            return failInFile("is " + std::to_string(size) + " bytes, more than the " +
                              std::to_string(kMostTemplateBytes) + " a template may have");
    }
    file.open(fileName);
    if (!file.is_open())
        return failInFile("cannot be opened");
    return true;
}

bool RigTemplateImporter::finishedReading(const std::ifstream& file)
{
    // Reaching the end of the file normally sets the eof and fail bits; only bad marks a real read
    // error.
    if (file.bad())
        return failInFile("cannot be read");
    return true;
}

// count is the number of cameras already taken, so the call belongs before the next one is added.
// When count equals kMostCameras there is no room left and the import fails at that line.
bool RigTemplateImporter::roomForCamera(std::size_t count, std::size_t lineNumber)
{
    if (count < kMostCameras)
        return true;
    return failAtLine(lineNumber, "more than " + std::to_string(kMostCameras) + " cameras, the most a rig takes");
}

std::string RigTemplateImporter::withoutWhiteSpace(const std::string& line)
{
    std::string out;
    out.reserve(line.size());
    // The cast is needed because isspace is undefined for a negative char, which bytes beyond
    // ASCII can be.
    for (char ch : line)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            out += ch;
    return out;
}

CameraRigDefinition RigTemplateImporter::rigWithLinks(const std::vector<CameraRigDefinition::LinkSet>& links) const
{
    CameraRigDefinition rig;
    rig.setNumberCameras(cameras.size());
    rig.setCameras(cameras);
    rig.setLinks(links);
    rig.setAutomaticCameraNames();
    return rig;
}

// An empty result means the camera can be used; otherwise the text is ready to be passed on as the
// problem.
std::string RigTemplateImporter::unusableCameraProblem(const CameraDefinition& camera)
{
    const vnl_double_2 sensor = camera.getSensorSize();
    const vnl_double_2 shift = camera.getCentreShift();
    const vnl_double_3 position = camera.getPosition();
    const vnl_double_3 rotation = camera.getRotation();
    const vnl_double_3 k = camera.getDistortion();
    const double values[] = {camera.getFormatWidth(),
                             camera.getFormatHeight(),
                             camera.getFormatPixelAspect(),
                             camera.getFocalLength(),
                             camera.getFieldOfView(),
                             sensor[0],
                             sensor[1],
                             shift[0],
                             shift[1],
                             position[0],
                             position[1],
                             position[2],
                             rotation[0],
                             rotation[1],
                             rotation[2],
                             k[0],
                             k[1],
                             k[2]};
    for (double v : values)
        if (!std::isfinite(v))
            return "the camera's values are out of range";
    // A size of 0 divides by zero further on; a negative one is the file's
    // own business and stays as written.
    if (camera.getFormatWidth() == 0.0 || camera.getFormatHeight() == 0.0)
        return "the image size is 0";
    if (sensor[0] == 0.0 || sensor[1] == 0.0)
        return "the sensor size is 0";
    return std::string();
}

// Reads the number at the start and ignores what follows, so "12.5 mm" gives 12.5. On failure
// value keeps what it had.
bool RigTemplateImporter::readValue(const std::string& text, double& value) const
{
    if (text.empty())
        return false;
    std::istringstream stream(text);
    double v = 0.0;
    if (!(stream >> v))
        return false;
    value = v;
    return true;
}

// Cuts one piece per separator and gives the last value all that remains. For "1,2,3" with count 3
// and "," the pieces are "1", "2" and "3". Once text is not empty, values is overwritten even if
// false is returned, with zeros for what was not read.
bool RigTemplateImporter::readValues(const std::string& text, std::vector<double>& values, unsigned count,
                                     const std::string& separator) const
{
    if (text.empty())
        return false;
    values.assign(count, 0.0);
    std::string remaining = text;
    for (unsigned i = 0; i < count; ++i) {
        const bool split = i + 1 < count && !separator.empty();
        std::string piece = remaining;
        std::size_t at = std::string::npos;
        if (split) {
            at = remaining.find(separator);
            if (at == std::string::npos)
                return false;
            piece = remaining.substr(0, at);
        }
        if (!readValue(piece, values[i]))
            return false;
        if (split)
            remaining.erase(0, at + separator.size());
    }
    return true;
}

// Takes the text between the first key, wherever it stands in the line, and the first end after
// it: "f=24mm" with key "f=" and end "mm" gives "24". An empty key starts at the beginning of the
// line and an empty end runs to its close. If either is not found, value stays untouched.
bool RigTemplateImporter::extractValue(const std::string& line, std::string& value, const std::string& key,
                                       const std::string& end) const
{
    std::size_t start = 0;
    if (!key.empty()) {
        const std::size_t at = line.find(key);
        if (at == std::string::npos)
            return false;
        start = at + key.size();
    }
    std::string rest = line.substr(start);
    if (!end.empty()) {
        const std::size_t at = rest.find(end);
        if (at == std::string::npos)
            return false;
        rest.erase(at);
    }
    value = rest;
    return true;
}

bool RigTemplateImporter::extractValue(const std::string& line, std::string& value, const std::string& key) const
{
    return extractValue(line, value, key, std::string());
}

// Compares only the length of the shorter text, so it works both ways round: "ab" and "abc" match,
// and an empty string matches everything.
bool RigTemplateImporter::matchesPrefix(const std::string& a, const std::string& b) const
{
    const std::size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

} // namespace Research
} // namespace Quennel
