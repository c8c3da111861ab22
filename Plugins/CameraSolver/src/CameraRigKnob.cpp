// The rig knob: rigs held, their edits and their text.

#include <CameraSolver/CameraRigKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Op.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <istream>
#include <ostream>
#include <sstream>
#include <string>

namespace Quennel {
namespace Research {

namespace {

// Keeps a camera rig as a default rig, a solved rig and, when animated, one solved rig per key
// frame, and turns them into versioned text and back. Getters hand out copies; setters work under
// mutex_ and, except for setDefaultRig, call changed() once the lock is released. Solved rigs are
// written only while the owner's isSolved knob is on. Reading parses into local rigs and stores
// them in one step at the end, so a text that fails leaves the held rigs alone, and
// knobTextStopPlace then finds the line where the stream stopped.
constexpr unsigned kVersion = 6;

// A name fits on its line: line breaks become blanks.
std::string oneLine(std::string name)
{
    // readCamera takes the name up to the end of its line, so a break inside it would leave the
    // rest to be read as the next key. Each break is replaced one for one: "\r\n" becomes two
    // blanks.
    std::replace(name.begin(), name.end(), '\n', ' ');
    std::replace(name.begin(), name.end(), '\r', ' ');
    return name;
}

// The shortest text that reads back as the same number: six digits turned a
// field of view of 110.00005243 into 110.
template <class T> std::string exact(T v)
{
    // The longest text to_chars makes for a double, such as -1.7976931348623157e+308, has 24
    // characters, so 40 always suffice and the error code needs no test. No terminating null is
    // added, hence the string is built up to r.ptr.
    char text[40];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// The keys and their order are a contract with readCamera, which expects them in turn and stops at
// the first that differs. A new line needs a higher kVersion and a version test there, or an
// optional form like that of unsolved.
void writeCamera(std::ostream& os, const char* block, int index, const CameraDefinition& c, const CropDefinition& crop,
                 const CameraRigDefinition::LinkSet& links)
{
    const vnl_double_2 sensor = c.getSensorSize(), shift = c.getCentreShift(), size = crop.getSize();
    const vnl_double_3 k = c.getDistortion(), p = c.getPosition(), r = c.getRotation();
    os << block << " " << index << "\n";
    os << "  name " << oneLine(c.getName()) << "\n";
    os << "  enabled " << (c.getEnabled() ? 1 : 0) << "\n";
    os << "  view " << static_cast<int>(c.getOutputView()) << "\n";
    os << "  lens " << static_cast<int>(c.getProjection()) << "\n";
    os << "  focal_length " << exact(c.getFocalLength()) << "\n";
    os << "  field_of_view " << exact(c.getFieldOfView()) << "\n";
    os << "  sensor_size " << exact(sensor[0]) << " " << exact(sensor[1]) << "\n";
    os << "  center_shift " << exact(shift[0]) << " " << exact(shift[1]) << "\n";
    os << "  distortion " << exact(k[0]) << " " << exact(k[1]) << " " << exact(k[2]) << "\n";
    os << "  position " << exact(p[0]) << " " << exact(p[1]) << " " << exact(p[2]) << "\n";
    os << "  rotation " << exact(r[0]) << " " << exact(r[1]) << " " << exact(r[2]) << "\n";
    // The count comes first because readCamera needs to know how many numbers follow: links 1 and
    // 4 become "links 2 1 4".
    os << "  links " << static_cast<unsigned>(links.size());
    for (unsigned long l : links)
        os << " " << l;
    os << "\n";
    os << "  crop_shape " << static_cast<int>(crop.getShape()) << "\n";
    os << "  crop_size " << exact(size[0]) << " " << exact(size[1]) << "\n";
    // Read back as a float.
    os << "  crop_feather " << exact(static_cast<float>(crop.getFeather())) << "\n";
    // Only when set, so that the texts of rigs without such a camera stay as they were.
    if (c.getUnsolved())
        os << "  unsolved 1\n";
}

// Blocks are numbered from 1 while the rig counts from 0, so camera 0 is written as block 1. Crops
// and links are looked up by the camera's index, so the rig must hold one of each per camera.
void writeRig(std::ostream& os, const char* block, const CameraRigDefinition& rig)
{
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i)
        writeCamera(os, block, static_cast<int>(i + 1), rig.getCamera(i), rig.getCrops()[i], rig.getLinks()[i]);
}

// The word is consumed even when it does not match, so a caller cannot try another key afterwards.
// That is why the optional unsolved line is detected with peek.
bool key(std::istream& is, const char* expected)
{
    std::string word;
    return static_cast<bool>(is >> word) && word == expected;
}

// Far beyond any rig's angles, lengths and coefficients, and far below what
// overflows once it is squared or turned into a matrix further on.
constexpr double kLargestValue = 1e9;

// The test is a negated "<=" so that NaN fails too: comparisons with NaN are false, and "v >
// kLargestValue" would let it through. Exactly 1e9 still passes.
bool usable(std::initializer_list<double> values)
{
    for (double v : values)
        if (!(std::fabs(v) <= kLargestValue))
            return false;
    return true;
}

// A key and its numbers, each checked as it is read, so that a text that fails stops
// on the line at fault (see knobTextStopPlace).
bool numbers(std::istream& is, const char* name, std::initializer_list<double*> values)
{
    if (!key(is, name))
        return false;
    // Numbers before the failing one are already stored by then, so callers pass locals and use
    // them only after success.
    for (double* v : values)
        if (!(is >> *v) || !usable({*v}))
            return false;
    return true;
}

// On false the camera, crop and links may be partly filled; readRig passes fresh objects and drops
// them in that case.
bool readCamera(std::istream& is, const char* block, int index, unsigned version, CameraDefinition& camera,
                CropDefinition& crop, CameraRigDefinition::LinkSet& links)
{
    // Block numbers must run 1, 2, 3 without a gap, so a missing or repeated block is caught on
    // its first line.
    int i = 0;
    if (!key(is, block) || !(is >> i) || i != index)
        return false;
    if (!key(is, "name"))
        return false;
    // Only blanks before the name: an empty name must not take the next line.
    while (is.peek() == ' ' || is.peek() == '\t')
        is.get();
    std::string name;
    // Taken as a whole line, since a name may contain blanks and ">>" would stop at the first one.
    std::getline(is, name);
    if (!is)
        return false;
    // Texts before version 5 have neither line; their cameras are enabled and get view 0.
    int enabled = 1, view = 0, lens = 0;
    if (version >= 5 && (!key(is, "enabled") || !(is >> enabled) || !key(is, "view") || !(is >> view)))
        return false;
    double focal = 0, fov = 0, sx = 0, sy = 0, cx = 0, cy = 0, k1 = 0, k2 = 0, k3 = 0;
    double px = 0, py = 0, pz = 0, rx = 0, ry = 0, rz = 0;
    // A lens outside the projections (99) loaded, and a saved script then failed on its menu;
    // 1e308 or nan travelled downstream as infinities.
    if (!key(is, "lens") || !(is >> lens) || lens < eProjectionRectilinear || lens > eProjectionSpherical ||
        !numbers(is, "focal_length", {&focal}) || !numbers(is, "field_of_view", {&fov}) ||
        !numbers(is, "sensor_size", {&sx, &sy}) || !numbers(is, "center_shift", {&cx, &cy}) ||
        !numbers(is, "distortion", {&k1, &k2, &k3}) || !numbers(is, "position", {&px, &py, &pz}) ||
        !numbers(is, "rotation", {&rx, &ry, &rz}))
        return false;
    camera.setName(name);
    camera.setEnabled(enabled != 0);
    camera.setOutputView(static_cast<OutputViewEnum>(view));
    camera.setProjection(static_cast<ProjectionTypeEnum>(lens));
    camera.setFocalLength(focal);
    camera.setFieldOfView(fov);
    camera.setSensorSize(sx, sy);
    camera.setCentreShift(cx, cy);
    camera.setDistortion(k1, k2, k3);
    camera.setPosition(px, py, pz);
    camera.setRotation(rx, ry, rz);
    int count = 0;
    if (!key(is, "links") || !(is >> count) || count < 0)
        return false;
    links.clear();
    for (int l = 0; l < count; ++l) {
        // Read as a signed number so that a minus sign can be refused: extracting -1 straight into
        // an unsigned long would wrap round to a huge camera index.
        long long n = 0;
        if (!(is >> n) || n < 0)
            return false;
        links.insert(static_cast<unsigned long>(n));
    }
    // Version 2 has no crop lines, and the crop then keeps the values it was constructed with.
    if (version >= 3) {
        int shape = 0;
        double w = 1, h = 1;
        float feather = 0;
        if (!key(is, "crop_shape") || !(is >> shape) || !numbers(is, "crop_size", {&w, &h}) ||
            !key(is, "crop_feather") || !(is >> feather) || !usable({feather}))
            return false;
        crop.setShape(static_cast<CropShapeEnum>(shape));
        crop.setSize(w, h);
        crop.setFeather(feather);
    }
    // The optional last line; the next block begins with its name ("Camera...").
    is >> std::ws;
    // At the end of the text peek gives eof, which is not 'u' either, so the last camera may leave
    // the line out as well.
    if (is.peek() == 'u') {
        int unsolved = 0;
        if (!key(is, "unsolved") || !(is >> unsolved))
            return false;
        camera.setUnsolved(unsolved != 0);
    }
    return true;
}

// Cameras are read one block at a time, so a count larger than the text
// fails at the text's end rather than allocating first.
bool readRig(std::istream& is, CameraRigDefinition& rig, const char* block, int count, unsigned version, float diameter)
{
    std::vector<CameraDefinition> cameras;
    std::vector<CropDefinition> crops;
    std::vector<CameraRigDefinition::LinkSet> links;
    for (int i = 0; i < count; ++i) {
        CameraDefinition camera;
        CropDefinition crop;
        CameraRigDefinition::LinkSet set;
        if (!readCamera(is, block, i + 1, version, camera, crop, set))
            return false;
        cameras.push_back(camera);
        crops.push_back(crop);
        links.push_back(std::move(set));
    }
    // Reached only after the last block was read, so a failure leaves the caller's rig as it was.
    // Starting from an empty rig keeps nothing of the earlier one, and a count of 0 gives a rig
    // without cameras that still has its diameter.
    rig = CameraRigDefinition();
    rig.setRigDiameter(diameter);
    rig.setNumberCameras(cameras.size());
    rig.setCameras(cameras);
    rig.setCrops(crops);
    rig.setLinks(links);
    return true;
}

bool atEnd(std::istream& is)
{
    is >> std::ws;
    // Trailing blanks and line ends count as the end. peek leaves the character in place, so
    // readRig can still read its first key after this test.
    return is.peek() == std::char_traits<char>::eof();
}

// Values go in by a fixed order: cameras, then crops, then links. Names are left out, so renaming
// a camera does not change what is hashed.
void appendRig(Norv::Image::Hash& hash, const CameraRigDefinition& rig)
{
    hash.append(static_cast<int>(rig.getNumberCameras()));
    hash.append(static_cast<int>(rig.getRigDiameter()));
    for (const CameraDefinition& c : rig.getCameras()) {
        hash.append(c.getEnabled());
        hash.append(static_cast<int>(c.getOutputView()));
        hash.append(static_cast<int>(c.getProjection()));
        hash.append(c.getUndistort());
        const vnl_double_2 s = c.getSensorSize(), shift = c.getCentreShift();
        const vnl_double_3 k = c.getDistortion(), p = c.getPosition(), r = c.getRotation();
        for (double v : {c.getFocalLength(), c.getFieldOfView(), s[0], s[1], shift[0], shift[1], k[0], k[1], k[2], p[0],
                         p[1], p[2], r[0], r[1], r[2]})
            hash.append(v);
    }
    for (const CropDefinition& crop : rig.getCrops()) {
        hash.append(static_cast<int>(crop.getShape()));
        hash.append(crop.getSize()[0]);
        hash.append(crop.getSize()[1]);
        hash.append(crop.getFeather());
    }
    for (const auto& links : rig.getLinks())
        for (unsigned long l : links)
            hash.append(static_cast<int>(l));
}

// Changes a copy of each camera and writes it back. setFieldOfViewFromFocalLength takes no
// arguments and works from what the camera holds, so it comes after the lens, focal length and
// sensor; called earlier it would use the old ones.
void applyCameraParameters(CameraRigDefinition& rig, int projection, float focal, float width, float height)
{
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setProjection(static_cast<ProjectionTypeEnum>(projection));
        c.setFocalLength(focal);
        c.setSensorSize(width, height);
        c.setFieldOfViewFromFocalLength();
        rig.setCamera(i, c);
    }
}

// Diameter and scale are separate because a new size need not move the cameras: with scale 1 only
// the diameter changes. Going from 0.1 to 0.2 with scale 2 moves a camera from x 0.05 to 0.1.
void scaleCameraPositions(CameraRigDefinition& rig, double diameter, double scale)
{
    rig.setRigDiameter(static_cast<float>(diameter));
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        const vnl_double_3 p = c.getPosition();
        c.setPosition(p[0] * scale, p[1] * scale, p[2] * scale);
        rig.setCamera(i, c);
    }
}

void rotateCamera(CameraRigDefinition& rig, unsigned long i, const Norv::Image::Matrix4& m)
{
    // An index this rig does not have is skipped rather than passed to getCamera.
    if (i >= rig.getNumberCameras())
        return;
    CameraDefinition c = rig.getCamera(i);
    c.rotate(m);
    rig.setCamera(i, c);
}

} // namespace

CameraRigKnob::CameraRigKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label) : Knob(cb, name, label)
{}

CameraRigKnob::~CameraRigKnob() = default;

Norv::Image::Knob* CameraRig_knob(Norv::Image::Knob_Callback f, const char* name)
{
    return Norv::Image::MakeCustomKnob<CameraRigKnob>(f, nullptr, name, nullptr);
}

// Gives one rig to stand for the knob: the solved rig, or with key frames the rig of the first
// frame. setKeyedSolvedRigs with empty lists leaves the knob animated without rigs, and then the
// default rig is returned.
CameraRigDefinition CameraRigKnob::getRig() const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (animated_)
        return keyedSolvedRigs_.empty() ? defaultRig_ : keyedSolvedRigs_.front();
    return solvedRig_;
}

// Fills rig in either case. False says that key frames are in use and this rig is not the current
// solve.
bool CameraRigKnob::getSolvedRig(CameraRigDefinition& rig) const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    rig = solvedRig_;
    return !animated_;
}

// Both lists are copied under one lock, so entry i of one belongs to entry i of the other. False
// means that there are no key frames.
bool CameraRigKnob::getKeyedSolvedRigs(std::vector<int>& frames, std::vector<CameraRigDefinition>& rigs) const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    frames = keyFrames_;
    rigs = keyedSolvedRigs_;
    return animated_;
}

bool CameraRigKnob::getKeyFrames(std::vector<int>& frames) const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    frames = keyFrames_;
    return animated_;
}

// Takes no lock, as its callers already hold mutex_. The flag and both lists are reset together
// because the getters report them as one state.
void CameraRigKnob::clearKeyedSolvedRigs()
{
    animated_ = false;
    keyFrames_.clear();
    keyedSolvedRigs_.clear();
}

// Default and solved rig become the same and the key frames go, so a later resetSolvedRig comes
// back to this rig.
void CameraRigKnob::setRig(const CameraRigDefinition& rig)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        clearKeyedSolvedRigs();
        solvedRig_ = rig;
        defaultRig_ = rig;
    }
    // Outside the braces on purpose: the lock is released first, so whatever is notified can read
    // the knob, from another thread too, without waiting for this call.
    changed();
}

// Changes only what a reset returns to. The solved and keyed rigs stay, and changed() is not
// called.
void CameraRigKnob::setDefaultRig(const CameraRigDefinition& rig)
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    defaultRig_ = rig;
}

// Leaves defaultRig_ alone, so the rig as set up survives a solve and resetSolvedRig can restore
// it.
void CameraRigKnob::setSolvedRig(const CameraRigDefinition& rig)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        clearKeyedSolvedRigs();
        solvedRig_ = rig;
    }
    changed();
}

void CameraRigKnob::resetSolvedRig()
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        clearKeyedSolvedRigs();
        solvedRig_ = defaultRig_;
    }
    changed();
}

void CameraRigKnob::setKeyedSolvedRigs(const std::vector<int>& frames, const std::vector<CameraRigDefinition>& rigs)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // A frame without its rig (or a rig without its frame) could not be
        // written and read back as a pair.
        const std::size_t n = std::min(frames.size(), rigs.size());
        // Three frames with two rigs keep the first two pairs, and the third frame is dropped.
        animated_ = true;
        keyFrames_.assign(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(n));
        keyedSolvedRigs_.assign(rigs.begin(), rigs.begin() + static_cast<std::ptrdiff_t>(n));
    }
    changed();
}

void CameraRigKnob::setNumberCameras(int count)
{
    // A count of -3 becomes 0, and one above kMaximumCameras becomes kMaximumCameras.
    const int n = std::max(0, std::min(count, kMaximumCameras));
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        // An unchanged count leaves early, which keeps the names, links and key frames and sends
        // no changed().
        if (static_cast<unsigned long>(n) == solvedRig_.getNumberCameras())
            return;
        clearKeyedSolvedRigs();
        // Both rigs are resized together because writeText writes a single camera count for them.
        // Names and links are then set anew, so earlier edits to those are lost.
        for (CameraRigDefinition* rig : {&solvedRig_, &defaultRig_}) {
            rig->setNumberCameras(static_cast<unsigned long>(n));
            rig->setAutomaticCameraNames();
            rig->setAllLinked();
        }
    }
    changed();
}

// The keyed rigs change along with the default and solved ones, so lens, focal length and sensor
// come out the same at each key frame.
bool CameraRigKnob::setAllCameraParameters(int projection, float focalLength, float sensorWidth, float sensorHeight)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        applyCameraParameters(defaultRig_, projection, focalLength, sensorWidth, sensorHeight);
        applyCameraParameters(solvedRig_, projection, focalLength, sensorWidth, sensorHeight);
        for (CameraRigDefinition& rig : keyedSolvedRigs_)
            applyCameraParameters(rig, projection, focalLength, sensorWidth, sensorHeight);
    }
    changed();
    return true;
}

void CameraRigKnob::setRigDiameter(double diameter, double positionScale)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        scaleCameraPositions(defaultRig_, diameter, positionScale);
        scaleCameraPositions(solvedRig_, diameter, positionScale);
        for (CameraRigDefinition& rig : keyedSolvedRigs_)
            scaleCameraPositions(rig, diameter, positionScale);
    }
    changed();
}

// The solved and keyed rigs turn in any case; includeDefault decides whether the rig that a reset
// returns to turns with them.
void CameraRigKnob::rotateCameras(const std::set<unsigned long>& cameras, const Norv::Image::Matrix4& m,
                                  bool includeDefault)
{
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        for (unsigned long i : cameras) {
            if (includeDefault)
                rotateCamera(defaultRig_, i, m);
            rotateCamera(solvedRig_, i, m);
            for (CameraRigDefinition& rig : keyedSolvedRigs_)
                rotateCamera(rig, i, m);
        }
    }
    changed();
}

// Without an owner or an isSolved knob the rig counts as unsolved, and writeText then writes the
// default rig only.
bool CameraRigKnob::ownerSolved() const
{
    Norv::Image::Op* owner = op();
    Norv::Image::Knob* solved = owner ? owner->knob("isSolved") : nullptr;
    return solved && solved->get_value() != 0.0;
}

// With two cameras keyed at frames 1 and 10 the text has "keyframes 2 1 10", then CameraDefault 1
// and 2, then Camera 1 and 2 for frame 1 and Camera 1 and 2 again for frame 10.
void CameraRigKnob::writeText(std::ostream& os) const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const bool solved = ownerSolved();
    os << "version " << kVersion << "\n";
    // Count and size are written once, from the default rig, and readText applies them to each
    // block that follows. The solved rigs therefore need the same number of cameras.
    os << "cameras " << static_cast<unsigned>(defaultRig_.getNumberCameras()) << "\n";
    os << "size " << exact(defaultRig_.getRigDiameter()) << "\n";
    // Key frames without their rigs would be refused on reading.
    if (animated_ && solved) {
        os << "keyframes " << static_cast<unsigned>(keyFrames_.size());
        for (int f : keyFrames_)
            os << " " << f;
        os << "\n";
    } else {
        os << "keyframes 0\n";
    }
    writeRig(os, "CameraDefault", defaultRig_);
    if (solved) {
        if (animated_)
            for (const CameraRigDefinition& rig : keyedSolvedRigs_)
                writeRig(os, "Camera", rig);
        else
            writeRig(os, "Camera", solvedRig_);
    }
}

bool CameraRigKnob::to_script(std::ostream& os, const Norv::Image::OutputContext*, bool quote) const
{
    // The line break after the opening quote puts "version" on a line of its own; readText skips
    // it as a blank.
    if (quote)
        os << "\"\n";
    writeText(os);
    if (quote)
        os << "\"";
    return true;
}

bool CameraRigKnob::readText(std::istream& is)
{
    // Each version added lines to the text: 3 the crops, 4 the key frames, 5 enabled and view, 6
    // the size. Older texts, back to 2, skip what they lack, so a version 5 text gets the diameter
    // 0.1 set below.
    unsigned version = 0;
    if (!key(is, "version") || !(is >> version) || version < 2 || version > kVersion)
        return false;
    int count = 0;
    if (!key(is, "cameras") || !(is >> count) || count < 0)
        return false;
    float diameter = 0.1f;
    if (version >= 6 && (!key(is, "size") || !(is >> diameter)))
        return false;
    std::vector<int> frames;
    if (version >= 4) {
        int k = 0;
        if (!key(is, "keyframes") || !(is >> k))
            return false;
        for (int i = 0; i < k; ++i) {
            int f = 0;
            if (!(is >> f))
                return false;
            frames.push_back(f);
        }
    }
    // Read aside; the knob changes only when the whole text was read.
    CameraRigDefinition defaults;
    if (!readRig(is, defaults, "CameraDefault", count, version, diameter))
        return false;
    CameraRigDefinition solved = defaults;
    std::vector<CameraRigDefinition> keyed;
    if (version <= 3 || frames.empty()) {
        // No solve saved: the solved rig is the default one.
        if (!atEnd(is) && !readRig(is, solved, "Camera", count, version, diameter))
            return false;
    } else {
        // Keyed rigs follow in the order of the keyframes line, each numbered from 1 again, so the
        // rig read at step i belongs to frames[i].
        for (std::size_t i = 0; i < frames.size(); ++i) {
            CameraRigDefinition rig;
            if (!readRig(is, rig, "Camera", count, version, diameter))
                return false;
            keyed.push_back(std::move(rig));
        }
    }
    // Locked only for the hand-over, since the parsing above touches nothing but locals. With key
    // frames, the solved rig stored here is the copy of the defaults.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    defaultRig_ = std::move(defaults);
    solvedRig_ = std::move(solved);
    animated_ = !keyed.empty();
    keyFrames_ = animated_ ? frames : std::vector<int>();
    keyedSolvedRigs_ = std::move(keyed);
    return true;
}

std::string knobTextStopPlace(const std::string& text, std::istream& is)
{
    // tellg gives -1 on a stream in a failed state, so the state is cleared before asking where
    // reading stopped.
    is.clear();
    const std::streamoff at = is.tellg();
    if (at < 0 || static_cast<std::size_t>(at) >= text.size() ||
        text.find_first_not_of(" \t\r\n", static_cast<std::size_t>(at)) == std::string::npos)
        return "the text ends early: a count is larger than what follows, or a line is cut short";
    const std::size_t stop = static_cast<std::size_t>(at);
    const std::size_t start = text.rfind('\n', stop == 0 ? 0 : stop - 1);
    const std::size_t begin = start == std::string::npos || start >= stop ? 0 : start + 1;
    const std::size_t end = std::min(text.find('\n', stop), text.size());
    std::string line = text.substr(begin, end - begin);
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.size() > 80)
        line = line.substr(0, 77) + "...";
    // Counts the breaks before the line's first character, so the first line is number 1.
    const long number = 1 + static_cast<long>(std::count(text.begin(), text.begin() + begin, '\n'));
    return "line " + std::to_string(number) + " does not read: \"" + line + "\"";
}

// On failure the rigs stay as they were, lastError_ says where the text stopped, and neither
// readFromScript_ nor changed() is touched. Success clears the old error.
bool CameraRigKnob::from_script(const char* text)
{
    // A std::string cannot be built from a null pointer, so null is replaced first.
    const std::string all = text ? text : "";
    std::istringstream is(all);
    if (!readText(is)) {
        lastError_ = knobTextStopPlace(all, is);
        return false;
    }
    lastError_.clear();
    readFromScript_ = true;
    changed();
    return true;
}

// The default rig is hashed along with the solved and keyed ones, so a change to it alone counts
// as well.
void CameraRigKnob::append(Norv::Image::Hash& hash, const Norv::Image::OutputContext*)
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    appendRig(hash, defaultRig_);
    appendRig(hash, solvedRig_);
    for (const CameraRigDefinition& rig : keyedSolvedRigs_)
        appendRig(hash, rig);
}

} // namespace Research
} // namespace Quennel
