/*
 * Works out the role of each view from its name: "main", "left" and "right" are outputs, "camN"
 * with an optional eye suffix is a camera. Views are looked up on each call and not cached, so
 * results follow the script's current views. In automatic mode the cameras are those found by
 * name; otherwise count_ and stereo_ state what is expected, and missingViews compares that with
 * what exists.
 */
#include <Panorama/MultiViewLayout.h>

#include <Norv/Image/OutputContext.h>

#include <cctype>
#include <set>
#include <sstream>

namespace Quennel {
namespace Research {

namespace {
using Norv::Image::OutputContext;

const std::string kCameraPrefix = "cam";
const std::string kLeftSuffix = "_left";
const std::string kRightSuffix = "_right";

int lookup(const std::string& name) { return OutputContext::lookup_view(name); }

// Camera views: index 0 is no usable view, so only positive indices exist.
bool cameraViewExists(const std::string& name) { return lookup(name) > 0; }
bool outputViewExists(const std::string& name) { return lookup(name) != -1; }

std::string cameraBase(int camera) { return kCameraPrefix + std::to_string(camera); }

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The number N of "camN", "camN_left" or "camN_right"; 0 when there is none.
int cameraNumberOfName(const std::string& name)
{
    if (name.compare(0, kCameraPrefix.size(), kCameraPrefix) != 0)
        return 0;
    std::string middle = name.substr(kCameraPrefix.size());
    // Removes the eye suffix so that only the number remains: "cam12_left" leaves "12". A matching
    // name has the prefix and the suffix side by side, so resize cannot go below zero.
    if (name.size() > 6) {
        if (endsWith(name, kLeftSuffix))
            middle.resize(middle.size() - kLeftSuffix.size());
        else if (endsWith(name, kRightSuffix))
            middle.resize(middle.size() - kRightSuffix.size());
    }
    // Digits only after the blanks: "cam+3" names no camera.
    std::istringstream in(middle);
    in >> std::ws;
    if (!std::isdigit(static_cast<unsigned char>(in.peek())))
        return 0;
    int n = 0;
    // A number too large for int fails here and names no camera. Reading stops at the first
    // non-digit, so "cam3b" counts as camera 3.
    if (!(in >> n))
        return 0;
    return n;
}
} // namespace

int MultiViewLayout::numberOfCameras() const
{
    if (!isAutomatic())
        return count_;
    // A set, because both eyes of a camera give the same number. It counts distinct numbers and
    // not the highest: cam1_left, cam1_right and cam5 make 2.
    std::set<int> cameras;
    const int views = OutputContext::viewcount();
    for (int v = 0; v < views; ++v)
        if (const int n = cameraOfView(v))
            cameras.insert(n);
    return static_cast<int>(cameras.size());
}

int MultiViewLayout::mainView() const { return lookup("main"); }

// An eye without its own view falls back to "main", so the result is -1 only if that is absent
// too.
int MultiViewLayout::eyeView(int eye) const
{
    const char* name = eye == 1 ? "left" : eye == 2 ? "right" : nullptr;
    if (name && outputViewExists(name))
        return lookup(name);
    return mainView();
}

int MultiViewLayout::eyeOfView(int view) const
{
    const std::string name = OutputContext::viewname(view);
    if (name.find("left") != std::string::npos)
        return 1;
    if (name.find("right") != std::string::npos)
        return 2;
    return 0;
}

int MultiViewLayout::cameraView(int camera) const
{
    const std::string base = cameraBase(camera);
    if (cameraViewExists(base))
        return lookup(base);
    return lookup(base + kLeftSuffix);
}

int MultiViewLayout::cameraEyeView(int camera, int eye) const
{
    const std::string base = cameraBase(camera);
    // Any eye other than 2 is treated as left. Without that view the plain camera name is used,
    // which may give -1.
    const std::string eyeName = base + (eye == 2 ? kRightSuffix : kLeftSuffix);
    if (cameraViewExists(eyeName))
        return lookup(eyeName);
    return lookup(base);
}

int MultiViewLayout::cameraOfView(int view) const
{
    const int n = cameraNumberOfName(OutputContext::viewname(view));
    // Numbers below 1 ("cam0", "cam-2") name no camera.
    if (n <= 0)
        return 0;
    // With a fixed count, views numbered above count_ are not treated as cameras.
    return (isAutomatic() || n <= count_) ? n : 0;
}

bool MultiViewLayout::isCameraView(int view) const { return cameraOfView(view) > 0; }

bool MultiViewLayout::isStereoCamera(int camera) const
{
    // cameraView prefers the plain "camN", whose name carries no eye, so a camera that has this
    // view is not stereo even if both eye views exist.
    return eyeOfView(cameraView(camera)) == 1 && eyeOfView(cameraEyeView(camera, 2)) == 2;
}

// Lists the expected names that do not exist, outputs first. Without stereo, a complete left and
// right pair stands in for the single view, but one eye alone does not: with only cam1_left
// present, cam1 is reported.
std::vector<std::string> MultiViewLayout::missingViews() const
{
    std::vector<std::string> missing;
    if (isAutomatic())
        return missing;
    if (stereo_) {
        for (const char* eye : {"left", "right"})
            if (!outputViewExists(eye))
                missing.push_back(eye);
    } else if (!outputViewExists("main") && (!outputViewExists("left") || !outputViewExists("right"))) {
        missing.push_back("main");
    }
    for (int n = 1; n <= count_; ++n) {
        const std::string base = cameraBase(n);
        const std::string left = base + kLeftSuffix;
        const std::string right = base + kRightSuffix;
        if (stereo_) {
            if (!cameraViewExists(left))
                missing.push_back(left);
            if (!cameraViewExists(right))
                missing.push_back(right);
        } else if (!cameraViewExists(base) && (!cameraViewExists(left) || !cameraViewExists(right))) {
            missing.push_back(base);
        }
    }
    return missing;
}

bool MultiViewLayout::allViewsExist() const { return missingViews().empty(); }

void MultiViewLayout::createMissingViews() const
{
    // The list is complete before the first view is created, so creating views does not change
    // what the loop visits.
    for (const std::string& name : missingViews())
        OutputContext::create_view(name.c_str());
}

} // namespace Research
} // namespace Quennel
