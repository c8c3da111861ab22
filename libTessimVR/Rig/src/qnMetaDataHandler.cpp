/*
 * Stores a camera rig as key and value pairs in an image metadata bundle and reads it back.
 * Setters write rig values under one key prefix and camera values under a prefix with the camera's
 * index, while getters build the same keys, check type and element count, and fall back to
 * defaults. Problems found in these checks are reported to the operator, if there is one, and do
 * not stop the read. setCamera and getCamera move a whole CameraDefinition through the
 * single-value methods, and links between cameras travel separately as text. All methods share the
 * one held bundle, which updateMetaDataBundle replaces only when a relevant key differs.
 */
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Norv/Image/Op.h>

#include <climits>
#include <cmath>
#include <sstream>

namespace Quennel {
namespace Research {

namespace MD = Norv::Image::MetaData;

// updateMetaDataBundle also uses this prefix to pick the keys it compares, so a key stored outside
// it would not trigger an update.
const std::string MetaDataHandler::kVrPrefix = "vr/";
const std::string MetaDataHandler::kRigPrefix = "rig/";
const std::string MetaDataHandler::kCameraTag = "camera";
const std::string MetaDataHandler::kNumberCamerasPropertyTag = "numberOfCameras";
const std::string MetaDataHandler::kDiameterPropertyTag = "diameter";
// Position and rotation tags serve both the rig and its cameras; only the prefix in front keeps
// the keys apart.
const std::string MetaDataHandler::kPositionPropertyTag = "position";
const std::string MetaDataHandler::kRotationPropertyTag = "rotation";
const std::string MetaDataHandler::kNamePropertyTag = "name";
const std::string MetaDataHandler::kOutputViewPropertyTag = "outputView";
const std::string MetaDataHandler::kProjectionPropertyTag = "projection";
const std::string MetaDataHandler::kFormatWidthPropertyTag = "width";
const std::string MetaDataHandler::kFormatHeightPropertyTag = "height";
const std::string MetaDataHandler::kFocalLengthPropertyTag = "focal";
const std::string MetaDataHandler::kFieldOfViewPropertyTag = "hfov";
const std::string MetaDataHandler::kSensorSizePropertyTag = "sensor";
const std::string MetaDataHandler::kCentreShiftPropertyTag = "shift";
const std::string MetaDataHandler::kDistortionPropertyTag = "K";
const std::string MetaDataHandler::kLinksPropertyTag = "links";
// setLinks joins with this delimiter and getLinks splits on it, so changing it makes link lists
// already stored unreadable beyond their first number.
const std::string MetaDataHandler::kLinksPropertyDelimiter = ",";

namespace {
// Camera defaults when a key cannot be read; they equal CameraDefinition's.
constexpr int kDefaultOutputView = 0;
// getProjection returns this code without a range check, so it has to be a valid projection
// itself.
constexpr int kDefaultProjection = 1;
constexpr int kDefaultFormatSize = 1;
constexpr double kDefaultFocal = 17.0;
constexpr double kDefaultFieldOfView = 120.0;
// Both entries must stay above 0. getSensorSize passes the fallback through the same positive
// check as a read value, so a zero here would turn a missing key into an invalid one as well.
const vnl_double_2 kDefaultSensor(36.0, 24.0);
const vnl_double_2 kZero2(0.0, 0.0);
const vnl_double_3 kZero3(0.0, 0.0, 0.0);

// The general template has no body, so a type other than int or double fails to link instead of
// being read wrongly.
template <class T>
bool hasType(const MD::Property* p);
template <>
bool hasType<int>(const MD::Property* p) { return MD::isPropertyInt(p); }
template <>
bool hasType<double>(const MD::Property* p) { return MD::isPropertyDouble(p); }

template <class T>
T element(const MD::Property* p, std::size_t i);
template <>
int element<int>(const MD::Property* p, std::size_t i) { return MD::getPropertyInt(p, i); }
template <>
double element<double>(const MD::Property* p, std::size_t i) { return MD::getPropertyDouble(p, i); }

// Formats store whole pixels; out-of-range or non-number sizes would make
// the conversion undefined, so they are brought into the int range.
int truncateToInt(double v) {
    // NaN has to be caught first, because it fails both range comparisons below and would reach
    // the cast.
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (v <= static_cast<double>(INT_MIN))
        return INT_MIN;
    // The cast drops the fraction towards zero, so 1920.9 becomes 1920 and -3.7 becomes -3.
    return static_cast<int>(v);
}

// As the rig text: far beyond any rig's lengths and coefficients, far below
// what overflows once squared or turned into a matrix.
constexpr double kLargestValue = 1e9;

// The value read, or the fallback once the key was reported invalid.
template <unsigned N>
vnl_vector_fixed<double, N> usable(const MetaDataHandler& handler, const std::string& key,
                                   const vnl_vector_fixed<double, N>& v, const vnl_vector_fixed<double, N>& fallback,
                                   bool positive)
{
    // The comparisons are negated so that NaN, which fails every comparison, counts as unusable,
    // as infinity does. One bad element discards the whole vector: a sensor of (36, 0) gives the
    // complete fallback, not a mix of the two.
    for (unsigned i = 0; i < N; ++i)
        if (!(std::fabs(v[i]) <= kLargestValue) || (positive && !(v[i] > 0.0))) {
            handler.displayInvalidError(key);
            return fallback;
        }
    return v;
}
}  // namespace

// The operator may be null, and the handler starts with an empty bundle, so reads before a bundle
// is set find no keys.
MetaDataHandler::MetaDataHandler(Norv::Image::Op* op) : op_(op), bundle_(MD::emptyBundle()) {}

void MetaDataHandler::setMetaDataBundle(const MD::Bundle& bundle) { bundle_ = bundle; }

// Hands out the held bundle itself, so changes made through the reference show up in later reads.
MD::Bundle& MetaDataHandler::getMetaDataBundle() { return bundle_; }

// Compares the prefixed keys of both bundles as text and returns true when the incoming one was
// taken over. Keys are gathered from both sides so that a key removed from the incoming bundle is
// noticed as well as an added one. On false the held bundle stays as it was, even if keys outside
// the prefix differ.
bool MetaDataHandler::updateMetaDataBundle(const MD::Bundle& incoming) {
    std::set<std::string> keys;
    // The const reference gives both pointers in the list below the same type, which the braced
    // loop needs to compile.
    const MD::Bundle& held = bundle_;
    for (const MD::Bundle* b : {&incoming, &held})
        for (const auto& entry : *b)
            if (entry.first.compare(0, kVrPrefix.size(), kVrPrefix) == 0)
                keys.insert(entry.first);

    // A key that is absent reads as empty text, so it compares equal to a key that is present with
    // empty text.
    auto text = [](const MD::Bundle& b, const std::string& key) {
        return b.getData(key) ? b.getString(key) : std::string();
    };
    for (const std::string& key : keys) {
        if (text(incoming, key) != text(bundle_, key)) {
            // The whole bundle is taken, not just the differing key, so one difference is enough
            // to stop comparing.
            bundle_ = incoming;
            return true;
        }
    }
    return false;
}

// The tag "diameter" becomes "vr/rig/diameter".
std::string MetaDataHandler::rigKey(const std::string& tag) { return kVrPrefix + kRigPrefix + tag; }

// Index 0 with the tag "focal" becomes "vr/camera0/focal". The index goes in as given, while the
// numbers in a links list are one higher.
std::string MetaDataHandler::cameraKey(int index, const std::string& tag) {
    return kVrPrefix + kCameraTag + std::to_string(index) + "/" + tag;
}

// Without an operator there is nobody to tell; the read still falls back.
void MetaDataHandler::displayMissingError(const std::string& key) const {
    if (op_)
        op_->error("Missing metadata at key %s", key.c_str());
}

void MetaDataHandler::displayInvalidError(const std::string& key) const {
    if (op_)
        op_->error("Invalid metadata at key %s", key.c_str());
}

// Reads exactly count elements of type T. It returns false when the key is absent, or when the
// size or type differs, and then leaves values as the caller had it. The two flags silence the two
// kinds of message separately.
template <class T>
bool MetaDataHandler::getValueFromMetaData(const std::string& key, std::vector<T>& values, unsigned long count,
                                           bool reportMissing, bool reportInvalid) const {
    const MD::Property* p = bundle_.getData(key);
    if (!p) {
        if (reportMissing)
            displayMissingError(key);
        return false;
    }
    // A rotation of two numbers, or written as text, read as 0 0 0 without a word.
    if (MD::getPropertySize(p) != count || !hasType<T>(p)) {
        if (reportInvalid)
            displayInvalidError(key);
        return false;
    }
    std::vector<T> read(count);
    for (unsigned long i = 0; i < count; ++i)
        read[i] = element<T>(p, i);
    // The swap discards whatever the caller's vector held, so on success it has exactly count
    // elements.
    values.swap(read);
    return true;
}

// The template body lives in this source file, so other code can use only the types instantiated
// here.
template QN_TESSIMVR_EXPORT bool MetaDataHandler::getValueFromMetaData<int>(const std::string&, std::vector<int>&,
                                                                            unsigned long, bool, bool) const;
template QN_TESSIMVR_EXPORT bool MetaDataHandler::getValueFromMetaData<double>(const std::string&,
                                                                               std::vector<double>&, unsigned long,
                                                                               bool, bool) const;

// The flag silences only the message for an absent key; a value of the wrong type or size is
// reported in either case.
template <class T>
T MetaDataHandler::readScalar(const std::string& key, T fallback, bool reportMissing) const {
    std::vector<T> v;
    return getValueFromMetaData<T>(key, v, 1, reportMissing, true) ? v[0] : fallback;
}

// N is both the length of the result and the number of elements the property must have, so two
// numbers stored for a position give the fallback.
template <unsigned N>
vnl_vector_fixed<double, N> MetaDataHandler::readVector(const std::string& key,
                                                        const vnl_vector_fixed<double, N>& fallback,
                                                        bool reportMissing) const {
    std::vector<double> v;
    if (!getValueFromMetaData<double>(key, v, N, reportMissing, true))
        return fallback;
    // The constructor copies N doubles from the pointer, which is within bounds because a
    // successful read has sized v to N.
    return vnl_vector_fixed<double, N>(v.data());
}

// Rig values.

void MetaDataHandler::setNumberCameras(unsigned long count) {
    bundle_.setData(rigKey(kNumberCamerasPropertyTag), static_cast<int>(static_cast<unsigned int>(count)));
}

void MetaDataHandler::setRigDiameter(double diameter) { bundle_.setData(rigKey(kDiameterPropertyTag), diameter); }

void MetaDataHandler::setRigPosition(double x, double y, double z) {
    // The three numbers go into one property, since the matching getter accepts only a property of
    // three elements.
    const double v[3] = {x, y, z};
    bundle_.setData(rigKey(kPositionPropertyTag), v, 3);
}

void MetaDataHandler::setRigRotation(double x, double y, double z) {
    const double v[3] = {x, y, z};
    bundle_.setData(rigKey(kRotationPropertyTag), v, 3);
}

// Reads the count as a double and rounds it, so 2.5 gives 2 and 3.5 gives 4. Nothing is reported
// here; numberCamerasProblem supplies the message.
unsigned long MetaDataHandler::getNumberCameras() const {
    // Halves go to the even neighbour (the default rounding mode).
    const double v = std::nearbyint(bundle_.getDouble(rigKey(kNumberCamerasPropertyTag)));
    // Negated so that NaN gives 0 together with negative and oversized counts; the casts below
    // then stay in range.
    if (!(v >= 0.0 && v <= static_cast<double>(INT_MAX)))
        return 0;
    return static_cast<unsigned long>(static_cast<int>(v));
}

// Returns the message as text instead of sending it to the operator. An empty result means that
// the count is within 1 to kMostCameras or that the key is absent.
std::string MetaDataHandler::numberCamerasProblem() const
{
    const std::string key = rigKey(kNumberCamerasPropertyTag);
    if (!bundle_.getData(key))
        return std::string();
    // The rounding must match getNumberCameras, so that both judge the same number: 0.5 rounds to
    // 0 and is a problem, 0.6 rounds to 1 and is not.
    const double v = std::nearbyint(bundle_.getDouble(key));
    if (v >= 1.0 && v <= static_cast<double>(kMostCameras))
        return std::string();
    return "Invalid metadata at key " + key;
}

// Goes straight to the bundle, so unlike position and rotation it sends no message and has no
// fallback of its own.
double MetaDataHandler::getRigDiameter() const { return bundle_.getDouble(rigKey(kDiameterPropertyTag)); }

vnl_double_3 MetaDataHandler::getRigPosition() const {
    return readVector<3>(rigKey(kPositionPropertyTag), kZero3, true);
}

vnl_double_3 MetaDataHandler::getRigRotation() const {
    return readVector<3>(rigKey(kRotationPropertyTag), kZero3, true);
}

// Per-camera writes.

void MetaDataHandler::setName(const std::string& name, int index) {
    bundle_.setData(cameraKey(index, kNamePropertyTag), name);
}

void MetaDataHandler::setOutputView(const OutputViewEnum& view, int index) {
    // Enums are stored as int because the reading side accepts only an int property for them.
    bundle_.setData(cameraKey(index, kOutputViewPropertyTag), static_cast<int>(view));
}

void MetaDataHandler::setProjection(const ProjectionTypeEnum& projection, int index) {
    bundle_.setData(cameraKey(index, kProjectionPropertyTag), static_cast<int>(projection));
}

void MetaDataHandler::setFormatWidth(int width, int index) {
    bundle_.setData(cameraKey(index, kFormatWidthPropertyTag), width);
}

void MetaDataHandler::setFormatHeight(int height, int index) {
    bundle_.setData(cameraKey(index, kFormatHeightPropertyTag), height);
}

void MetaDataHandler::setFocalLength(double focal, int index) {
    bundle_.setData(cameraKey(index, kFocalLengthPropertyTag), focal);
}

void MetaDataHandler::setFieldOfView(double fov, int index) {
    bundle_.setData(cameraKey(index, kFieldOfViewPropertyTag), fov);
}

void MetaDataHandler::setSensorSize(const vnl_double_2& size, int index) {
    // The count passed here must agree with the size the getter asks for, or the stored value
    // would be rejected on reading.
    bundle_.setData(cameraKey(index, kSensorSizePropertyTag), size.data_block(), 2);
}

void MetaDataHandler::setCentreShift(const vnl_double_2& shift, int index) {
    bundle_.setData(cameraKey(index, kCentreShiftPropertyTag), shift.data_block(), 2);
}

void MetaDataHandler::setPosition(const vnl_double_3& position, int index) {
    bundle_.setData(cameraKey(index, kPositionPropertyTag), position.data_block(), 3);
}

void MetaDataHandler::setRotation(const vnl_double_3& rotation, int index) {
    bundle_.setData(cameraKey(index, kRotationPropertyTag), rotation.data_block(), 3);
}

void MetaDataHandler::setDistortion(const vnl_double_3& k, int index) {
    bundle_.setData(cameraKey(index, kDistortionPropertyTag), k.data_block(), 3);
}

// Links are held counting from 0 and written counting from 1, so the set {0, 2} becomes "1,3". An
// empty set still writes the key with empty text, which getLinks tells apart from a missing key.
void MetaDataHandler::setLinks(const LinkSet& links, int index) {
    std::ostringstream text;
    bool first = true;
    for (unsigned long link : links) {
        if (!first)
            text << kLinksPropertyDelimiter;
        text << link + 1;
        first = false;
    }
    bundle_.setData(cameraKey(index, kLinksPropertyTag), text.str());
}

// Copies one camera into the bundle. Links are not part of it and need their own setLinks call,
// and the undistort flag and pixel aspect are not stored; getCamera sets those two to fixed
// values.
void MetaDataHandler::setCamera(const CameraDefinition& camera, int index) {
    const std::string name = camera.getName();
    const OutputViewEnum view = camera.getOutputView();
    const ProjectionTypeEnum projection = camera.getProjection();
    // Width and height are cut to whole pixels here because their setters take int.
    const int width = truncateToInt(camera.getFormatWidth());
    const int height = truncateToInt(camera.getFormatHeight());
    const double focal = camera.getFocalLength();
    const double fov = camera.getFieldOfView();
    const vnl_double_2 sensor = camera.getSensorSize();
    const vnl_double_2 shift = camera.getCentreShift();
    const vnl_double_3 k = camera.getDistortion();
    const vnl_double_3 position = camera.getPosition();
    const vnl_double_3 rotation = camera.getRotation();

    setName(name, index);
    setOutputView(view, index);
    setProjection(projection, index);
    setFormatWidth(width, index);
    setFormatHeight(height, index);
    setFocalLength(focal, index);
    setFieldOfView(fov, index);
    setSensorSize(sensor, index);
    setCentreShift(shift, index);
    setDistortion(k, index);
    setPosition(position, index);
    setRotation(rotation, index);
}

// Per-camera reads.

OutputViewEnum MetaDataHandler::getOutputView(int index, bool report) const {
    return static_cast<OutputViewEnum>(readScalar<int>(cameraKey(index, kOutputViewPropertyTag), kDefaultOutputView, report));
}

// A code that is no projection, or a sensor of 0 0, gave a black panorama and status 0.
ProjectionTypeEnum MetaDataHandler::getProjection(int index, bool report) const {
    const std::string key = cameraKey(index, kProjectionPropertyTag);
    const int projection = readScalar<int>(key, kDefaultProjection, report);
    // The test relies on the projection codes running without gaps from rectilinear to spherical.
    if (projection >= eProjectionRectilinear && projection <= eProjectionSpherical)
        return static_cast<ProjectionTypeEnum>(projection);
    // Sent even when report is false, as that flag covers only an absent key.
    displayInvalidError(key);
    return static_cast<ProjectionTypeEnum>(kDefaultProjection);
}

int MetaDataHandler::getFormatWidth(int index, bool report) const {
    return readScalar<int>(cameraKey(index, kFormatWidthPropertyTag), kDefaultFormatSize, report);
}

int MetaDataHandler::getFormatHeight(int index, bool report) const {
    return readScalar<int>(cameraKey(index, kFormatHeightPropertyTag), kDefaultFormatSize, report);
}

double MetaDataHandler::getFocalLength(int index, bool report) const {
    return readScalar<double>(cameraKey(index, kFocalLengthPropertyTag), kDefaultFocal, report);
}

double MetaDataHandler::getFieldOfView(int index, bool report) const {
    return readScalar<double>(cameraKey(index, kFieldOfViewPropertyTag), kDefaultFieldOfView, report);
}

vnl_double_2 MetaDataHandler::getSensorSize(int index, bool report) const {
    const std::string key = cameraKey(index, kSensorSizePropertyTag);
    // A property of the wrong type or size is reported once by the read; the fallback then passes
    // the second check without another message.
    return usable<2>(*this, key, readVector<2>(key, kDefaultSensor, report), kDefaultSensor, true);
}

vnl_double_2 MetaDataHandler::getCentreShift(int index, bool report) const {
    const std::string key = cameraKey(index, kCentreShiftPropertyTag);
    // Zero and negative shifts are valid, so only the magnitude is checked.
    return usable<2>(*this, key, readVector<2>(key, kZero2, report), kZero2, false);
}

vnl_double_3 MetaDataHandler::getPosition(int index, bool report) const {
    return readVector<3>(cameraKey(index, kPositionPropertyTag), kZero3, report);
}

vnl_double_3 MetaDataHandler::getRotation(int index, bool report) const {
    return readVector<3>(cameraKey(index, kRotationPropertyTag), kZero3, report);
}

vnl_double_3 MetaDataHandler::getDistortion(int index, bool report) const {
    const std::string key = cameraKey(index, kDistortionPropertyTag);
    return usable<3>(*this, key, readVector<3>(key, kZero3, report), kZero3, false);
}

// Names are optional as far as messages go: an absent key is not reported.
std::string MetaDataHandler::getName(int index) const { return bundle_.getString(cameraKey(index, kNamePropertyTag)); }

// Reverses setLinks, turning numbers counted from 1 into indices counted from 0. Pieces that hold
// no positive number are skipped without a message, so "1,x,3" gives {0, 2}.
MetaDataHandler::LinkSet MetaDataHandler::getLinks(int index) const {
    LinkSet links;
    const std::string key = cameraKey(index, kLinksPropertyTag);
    const MD::Property* p = bundle_.getData(key);
    if (!p) {
        displayMissingError(key);
        return links;
    }
    const std::string text = MD::getPropertyString(p, 0);
    // Empty text is what setLinks writes for a camera without links, so it is not an error.
    if (text.empty())
        return links;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(kLinksPropertyDelimiter, start);
        std::istringstream piece(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        int number = 0;
        // Numbers below 1 must be dropped, since subtracting 1 from 0 and converting to unsigned
        // would give a huge index. A number too large for int fails the extraction and is dropped
        // too.
        if (piece >> number && number > 0)
            links.insert(static_cast<unsigned long>(number - 1));
        // The last piece has no delimiter after it, so the loop ends only after that piece has
        // been handled.
        if (end == std::string::npos)
            break;
        start = end + kLinksPropertyDelimiter.size();
    }
    return links;
}

// Builds a camera from the bundle, each value falling back on its own, so one bad key does not
// spoil the others. Links are not filled in; getLinks reads those.
CameraDefinition MetaDataHandler::getCamera(int index) const {
    CameraDefinition camera;
    const std::string name = getName(index);
    // Reading order fixes the order of the error messages.
    const int view = readScalar<int>(cameraKey(index, kOutputViewPropertyTag), kDefaultOutputView, true);
    const ProjectionTypeEnum projection = getProjection(index, true);
    const int width = readScalar<int>(cameraKey(index, kFormatWidthPropertyTag), kDefaultFormatSize, true);
    const int height = readScalar<int>(cameraKey(index, kFormatHeightPropertyTag), kDefaultFormatSize, true);
    const double focal = readScalar<double>(cameraKey(index, kFocalLengthPropertyTag), kDefaultFocal, true);
    const double fov = readScalar<double>(cameraKey(index, kFieldOfViewPropertyTag), kDefaultFieldOfView, true);
    const vnl_double_2 sensor = getSensorSize(index, true);
    const vnl_double_2 shift = getCentreShift(index, true);
    const vnl_double_3 k = getDistortion(index, true);
    const vnl_double_3 position = getPosition(index, true);
    const vnl_double_3 rotation = getRotation(index, true);

    camera.setName(name);
    camera.setOutputView(static_cast<OutputViewEnum>(view));
    camera.setProjection(projection);
    // Undistort and the pixel aspect below have no keys, so each camera read gets these same
    // values.
    camera.setUndistort(true);
    camera.setFormatWidth(width);
    camera.setFormatHeight(height);
    camera.setFormatPixelAspect(1.0);
    camera.setFocalLength(focal);
    camera.setFieldOfView(fov);
    camera.setSensorSize(sensor[0], sensor[1]);
    camera.setCentreShift(shift[0], shift[1]);
    camera.setDistortion(k[0], k[1], k[2]);
    camera.setPosition(position[0], position[1], position[2]);
    camera.setRotation(rotation[0], rotation[1], rotation[2]);
    return camera;
}

}  // namespace Research
}  // namespace Quennel
