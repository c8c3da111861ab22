#pragma once
// Common ground of the rig template importers: runs the read and build steps,
// keeps the cameras and the message for the user, and holds the small text
// helpers with which every reader picks keys and numbers out of its lines.
#include <libTessimVR/Rig/qnCameraDefinition.h>
#include <libTessimVR/Rig/qnCameraRigDefinition.h>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace Quennel {
namespace Research {

// Shown when an import fails and no reader said why.
extern const char* const kImportFailedMessage;

class RigTemplateImporter {
public:
    RigTemplateImporter() = default;
    virtual ~RigTemplateImporter() = default;
    RigTemplateImporter(const RigTemplateImporter&) = delete;
    RigTemplateImporter& operator=(const RigTemplateImporter&) = delete;

    // All cameras linked to all others, the file's names kept.
    virtual CameraRigDefinition getRigDefinition();

    // True when the file was read and the cameras were built. On failure the
    // message holds the reason and a line naming the file (and the line at
    // fault, where there is one), and no camera is kept. Never throws.
    bool importTemplate();

    // The two steps of importTemplate: the file into the importer's own
    // records, then the records into cameras.
    virtual bool readTemplate() = 0;
    virtual bool createCameras() = 0;

    void setFileName(const std::string& name) { fileName = name; }
    void setErrorMessage(const std::string& message) { errorMessage = message; }
    bool hasErrorMessage() const { return !errorMessage.empty(); }
    std::string getErrorMessage() const { return errorMessage; }
    const std::vector<CameraDefinition>& getCameras() const { return cameras; }

    // A rig takes as many cameras as the camera solver has inputs.
    static constexpr std::size_t kMostCameras = 1080;
    // Templates are text of a few kilobytes; a device or a huge file would be
    // read to its end before anything could fail.
    static constexpr long long kMostTemplateBytes = 64LL << 20;

    // One double from the start of text (leading blanks skipped, anything
    // after the number ignored); value is left alone on failure.
    bool readValue(const std::string& text, double& value) const;
    // count numbers split by separator; the last one is read from whatever
    // remains, so surplus values are ignored and too few fail.
    bool readValues(const std::string& text, std::vector<double>& values, unsigned count,
                    const std::string& separator) const;
    // The text after the first key anywhere in line, cut before the first end
    // marker after it (an empty key starts at 0, an empty end runs to the end).
    bool extractValue(const std::string& line, std::string& value, const std::string& key,
                      const std::string& end) const;
    bool extractValue(const std::string& line, std::string& value, const std::string& key) const;
    // Equal over the length of the shorter string.
    bool matchesPrefix(const std::string& a, const std::string& b) const;

protected:
    // Readers record why they failed; importTemplate turns it into the second
    // line of the message. Both return false so a reader can return them.
    bool failAtLine(std::size_t lineNumber, const std::string& problem);
    bool failInFile(const std::string& problem);
    // A warning that stays with a successful import (and is kept below the
    // failure on a failed one).
    void setWarningMessage(const std::string& message) { warningMessage = message; }

    // Opens fileName for reading; on failure records why (missing, a folder,
    // unreadable) and returns false.
    bool openTemplate(std::ifstream& file);
    // After the read loop: false, with a reason, when the file broke off.
    bool finishedReading(const std::ifstream& file);
    // False, naming the line, once a file declares more cameras than a rig takes.
    bool roomForCamera(std::size_t count, std::size_t lineNumber);

    // Every white-space character removed, blanks inside names included.
    static std::string withoutWhiteSpace(const std::string& line);
    // The cameras with one link set per camera and automatic names.
    CameraRigDefinition rigWithLinks(const std::vector<CameraRigDefinition::LinkSet>& links) const;

    // Empty when the camera can go into a rig; else what is wrong with it.
    // Non-finite values, and a zero image or sensor size that turns into
    // them, would reach the solver and the saved script.
    static std::string unusableCameraProblem(const CameraDefinition& camera);

    std::string fileName;
    std::vector<CameraDefinition> cameras;
    std::string errorMessage;

private:
    std::string failureDetail;
    std::string warningMessage;
};

} // namespace Research
} // namespace Quennel
