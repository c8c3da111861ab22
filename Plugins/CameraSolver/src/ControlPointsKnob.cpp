// The matches knob: per-frame feature tracks, their queries and their text.

#include <CameraSolver/ControlPointsKnob.h>

#include <CameraSolver/CameraRigKnob.h>

#include <Norv/Image/Hash.h>
#include <Norv/Image/Knobs.h>

#include <cmath>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

namespace Quennel {
namespace Research {

// Holds feature tracks by frame in frames_, where each frame owns one CameraTrack, and offers
// edits, queries and a text form. A track is addressed by its position in its frame's list, so
// deleting or rejecting tracks shifts the indices of those after them. Queries go through find and
// report failure for a frame that has no entry. Loading parses into a separate map and swaps it
// in, and from_script then calls changed(); the editing methods do not call it themselves.
ControlPointsKnob::ControlPointsKnob(Norv::Image::Knob_Closure* cb, const char* name, const char* label)
    : Knob(cb, name, label)
{}

ControlPointsKnob::~ControlPointsKnob() = default;

Norv::Image::Knob* ControlPoints_knob(Norv::Image::Knob_Callback f, const char* name)
{
    return Norv::Image::MakeCustomKnob<ControlPointsKnob>(f, nullptr, name, nullptr);
}

// Never creates an entry, unlike getCameraTrack, so queries can ask about any frame without adding
// it to the knob. The pointer stays owned by frames_.
const CameraTrack* ControlPointsKnob::find(int frame) const
{
    const auto it = frames_.find(frame);
    return it == frames_.end() ? nullptr : it->second.get();
}

void ControlPointsKnob::clearCameraTracks() { frames_.clear(); }

// Creates the frame when it is absent, so merely asking for it adds an empty frame to the written
// text. The reference ends when the frame is deleted, the tracks are cleared or a new text is
// loaded.
CameraTrack& ControlPointsKnob::getCameraTrack(int frame)
{
    std::unique_ptr<CameraTrack>& slot = frames_[frame];
    if (!slot)
        slot = std::make_unique<CameraTrack>(frame);
    return *slot;
}

// These are borrowed pointers, valid only as long as their frames stay in the knob.
std::vector<CameraTrack*> ControlPointsKnob::getCameraTracks() const
{
    std::vector<CameraTrack*> out;
    out.reserve(frames_.size());
    for (const auto& entry : frames_)
        out.push_back(entry.second.get());
    return out;
}

void ControlPointsKnob::deleteCameraTrack(int frame) { frames_.erase(frame); }

// Copies the track out, so changes to the copy need setFeatureTrack to take effect. On failure,
// out is untouched.
bool ControlPointsKnob::getFeatureTrack(int index, int frame, FeatureTrack& out) const
{
    const CameraTrack* track = find(frame);
    if (!track || index < 0 || index >= static_cast<int>(track->getTracks().size()))
        return false;
    out = track->getTracks()[static_cast<std::size_t>(index)];
    return true;
}

bool ControlPointsKnob::setFeatureTrack(int index, int frame, const FeatureTrack& feature)
{
    const auto it = frames_.find(frame);
    if (it == frames_.end() || index < 0 || index >= static_cast<int>(it->second->getTracks().size()))
        return false;
    it->second->getTracks()[static_cast<std::size_t>(index)] = feature;
    return true;
}

// Requires the frame to exist already; getCameraTrack can create it. The new track goes last, so
// in a frame with 3 tracks index becomes 3.
bool ControlPointsKnob::addFeatureTrack(int frame, const FeatureTrack& feature, int& index)
{
    const auto it = frames_.find(frame);
    if (it == frames_.end())
        return false;
    index = static_cast<int>(it->second->getTracks().size());
    it->second->getTracks().push_back(feature);
    return true;
}

// Returns false only for an unknown frame or an empty list. Indices out of range are passed over
// and still give true.
bool ControlPointsKnob::deleteFeatureTracks(const std::vector<int>& indices, int frame)
{
    const auto it = frames_.find(frame);
    if (it == frames_.end() || indices.empty())
        return false;
    std::vector<FeatureTrack>& tracks = it->second->getTracks();
    // The set also removes duplicates, which would otherwise delete a neighbour: {4, 1, 4} erases
    // 4 and then 1.
    const std::set<int> sorted(indices.begin(), indices.end());
    // Highest first, so earlier deletions never shift the indices still to go.
    for (auto k = sorted.rbegin(); k != sorted.rend(); ++k)
        if (*k >= 0 && *k < static_cast<int>(tracks.size()))
            tracks.erase(tracks.begin() + *k);
    return true;
}

// Works on all frames at once. User tracks stay whatever their error; others need a valid point
// and an error no greater than the limit, so with a limit of 2.0 a track at 2.0 stays and one at
// 2.1 goes.
bool ControlPointsKnob::rejectFeatureTracks(double maxRMSE)
{
    for (auto& entry : frames_) {
        std::vector<FeatureTrack>& tracks = entry.second->getTracks();
        std::vector<FeatureTrack> kept;
        kept.reserve(tracks.size());
        for (FeatureTrack& t : tracks)
            if (t.getIsUserTrack() || (t.getPoint().getIsValid() && !(t.getPoint().getRMSE() > maxRMSE)))
                kept.push_back(std::move(t));
        // The survivors keep their order but may have new indices, so any held from before the
        // call are stale.
        tracks.swap(kept);
    }
    return true;
}

// Scales the solved 3D positions in every frame about the origin. The features' image positions
// are left alone.
void ControlPointsKnob::scalePoints(double scale)
{
    for (auto& entry : frames_)
        for (FeatureTrack& t : entry.second->getTracks()) {
            Point p = t.getPoint();
            const vnl_double_3 x = p.getPosition();
            p.setPosition(x[0] * scale, x[1] * scale, x[2] * scale);
            t.setPoint(p);
        }
}

std::vector<int> ControlPointsKnob::getTrackCameras(const std::vector<int>& indices, int frame) const
{
    // A set, so a camera seen by several of the tracks is listed once and the result is in
    // ascending order.
    std::set<int> cameras;
    const CameraTrack* track = find(frame);
    if (!track)
        return {};
    for (int index : indices) {
        if (index < 0 || index >= static_cast<int>(track->getTracks().size()))
            continue;
        for (const auto& f : track->getTracks()[static_cast<std::size_t>(index)].getFeatures())
            cameras.insert(static_cast<int>(f.first));
    }
    return std::vector<int>(cameras.begin(), cameras.end());
}

// Collects what one camera sees at a frame. With ideal set, positions are passed through the
// camera's projection to the spherical image; otherwise they are returned as stored. The result is
// false when the camera has no features there.
bool ControlPointsKnob::getCameraFeatures(std::vector<ControlPointFeature>& out, const SphericalTransform& camera,
                                          int frame, int cameraIndex, bool ideal) const
{
    out.clear();
    const CameraTrack* track = find(frame);
    if (!track)
        return false;
    const std::vector<FeatureTrack>& tracks = track->getTracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        for (const auto& f : tracks[i].getFeatures()) {
            if (static_cast<int>(f.first) != cameraIndex)
                continue;
            ControlPointFeature c;
            c.position = f.second.getPosition();
            if (ideal) {
                vnl_double_2 p;
                camera.ProjectToIdeal(p, c.position, eProjectionSpherical);
                c.position = p;
            }
            c.isUserTrack = tracks[i].getIsUserTrack();
            c.isValid = tracks[i].getPoint().getIsValid();
            c.rmse = tracks[i].getPoint().getRMSE();
            // Entries skip tracks this camera does not see, so the index leads back to the track
            // in the frame.
            c.trackIndex = i;
            out.push_back(c);
            // At most one feature per track is taken for the camera.
            break;
        }
    }
    return !out.empty();
}

bool ControlPointsKnob::getTrackPaths(std::vector<ControlPointPath>& out,
                                      const std::vector<SphericalTransform>& cameras, const std::vector<bool>& selected,
                                      int frame) const
{
    out.clear();
    const CameraTrack* track = find(frame);
    if (!track || track->getTracks().empty())
        return false;
    const std::vector<FeatureTrack>& tracks = track->getTracks();
    // One path per track, even when no selected camera sees it, so out[i] matches track i. Such a
    // path simply has no points.
    out.resize(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        ControlPointPath& path = out[i];
        path.trackIndex = i;
        path.isValid = tracks[i].getPoint().getIsValid();
        path.rmse = tracks[i].getPoint().getRMSE();
        path.isUserTrack = tracks[i].getIsUserTrack();
        for (const auto& f : tracks[i].getFeatures()) {
            const std::size_t c = f.first;
            // A camera needs both a transform and a selected flag. One missing from either list is
            // skipped, not treated as an error.
            if (c >= cameras.size() || c >= selected.size() || !selected[c])
                continue;
            vnl_double_2 p;
            cameras[c].ProjectToIdeal(p, f.second.getPosition(), eProjectionSpherical);
            // A horizontal jump of more than half the panorama's width means the shorter way round
            // passes the left and right edges. At a width of 2000, going from 1950 to 40 is a jump
            // of 1910, above 1000, so the path is marked.
            if (!path.points.empty() && std::abs(path.points.back()[0] - p[0]) > 0.5 * cameras[c].getOutputWidth())
                path.crossesSeam = true;
            path.points.push_back(p);
        }
    }
    return true;
}

// Returns only valid points. If the middle one of three tracks is invalid, out holds two entries
// with trackIndex 0 and 2, so positions in out are not track indices.
bool ControlPointsKnob::getPoints(std::vector<ControlPointPoint>& out, int frame) const
{
    out.clear();
    const CameraTrack* track = find(frame);
    if (!track || track->getTracks().empty())
        return false;
    const std::vector<FeatureTrack>& tracks = track->getTracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const Point& p = tracks[i].getPoint();
        if (!p.getIsValid())
            continue;
        ControlPointPoint c;
        c.position = p.getPosition();
        c.colour = tracks[i].getColour();
        c.isUserTrack = tracks[i].getIsUserTrack();
        c.isValid = true;
        c.rmse = p.getRMSE();
        c.trackIndex = i;
        out.push_back(c);
    }
    return !out.empty();
}

// Gives each pair of cameras that share valid tracks the number of those tracks and their combined
// error. It returns true for a frame with tracks even when no pair is found.
bool ControlPointsKnob::getCameraPairErrors(std::vector<CameraPairError>& out, std::size_t numberOfCameras,
                                            int frame) const
{
    out.clear();
    const CameraTrack* track = find(frame);
    if (!track || track->getTracks().empty())
        return false;
    // Keyed by lower and higher camera index; the value holds the track count and the sum of
    // squared errors.
    std::map<std::pair<std::size_t, std::size_t>, std::pair<std::size_t, double>> pairs;
    for (const FeatureTrack& t : track->getTracks()) {
        if (!t.getPoint().getIsValid())
            continue;
        const double e2 = t.getPoint().getRMSE() * t.getPoint().getRMSE();
        const auto& features = t.getFeatures();
        // Taking only a below b counts a pair once and never pairs a camera with itself. Cameras
        // 0, 2 and 5 give (0,2), (0,5) and (2,5). Checking b against the camera count covers a as
        // well.
        for (auto a = features.begin(); a != features.end(); ++a)
            for (auto b = features.begin(); b != features.end(); ++b)
                if (a->first < b->first && b->first < numberOfCameras) {
                    // The first access creates the entry with a zero count and sum.
                    auto& entry = pairs[{a->first, b->first}];
                    ++entry.first;
                    entry.second += e2;
                }
    }
    // The root of the mean square: tracks with errors 3 and 4 give sqrt(25 / 2), about 3.54.
    // Entries exist only once counted, so the divisor is at least 1.
    for (const auto& entry : pairs)
        out.push_back({entry.first.first, entry.first.second, entry.second.first,
                       std::sqrt(entry.second.second / static_cast<double>(entry.second.first))});
    return true;
}

// Must stay in step with readText, which expects the same tokens in the same order. A user track
// seen by camera 0 at (10, 20), with black colour and no valid point, is written as "1 0 10 20 1 0
// 0 0 -1 0 0 0".
void ControlPointsKnob::writeText(std::ostream& os) const
{
    os << "version " << 2u << std::endl;
    os << "frames " << static_cast<unsigned>(frames_.size()) << std::endl;
    for (const auto& entry : frames_) {
        const std::vector<FeatureTrack>& tracks = entry.second->getTracks();
        os << "Frame " << entry.first << " "
           << "tracks " << static_cast<unsigned>(tracks.size()) << std::endl;
        for (const FeatureTrack& t : tracks) {
            os << "  " << static_cast<unsigned>(t.getFeatures().size()) << " ";
            for (const auto& f : t.getFeatures()) {
                const vnl_double_2 p = f.second.getPosition();
                os << static_cast<unsigned>(f.first) << " " << p[0] << " " << p[1] << " ";
            }
            os << (t.getIsUserTrack() ? 1 : 0) << " ";
            const vnl_double_3 c = t.getColour();
            os << c[0] << " " << c[1] << " " << c[2] << " ";
            const Point& point = t.getPoint();
            if (point.getIsValid()) {
                const vnl_double_3 x = point.getPosition();
                os << point.getRMSE() << " " << x[0] << " " << x[1] << " " << x[2] << " ";
            } else {
                // Keeps four numbers on the line for an invalid point too, since the reader
                // expects them; the error of -1 stands in for a missing one.
                os << "-1 0 0 0 ";
            }
            os << std::endl;
        }
    }
}

bool ControlPointsKnob::to_script(std::ostream& os, const Norv::Image::OutputContext*, bool quote) const
{
    if (quote)
        os << "\"" << std::endl;
    writeText(os);
    if (quote)
        os << "\"";
    return true;
}

// Reads words and numbers separated by any white space, so the line breaks from writeText carry no
// meaning. Versions 1 and 2 are accepted.
bool ControlPointsKnob::readText(std::istream& is)
{
    std::string word;
    unsigned version = 0;
    if (!(is >> word) || word != "version" || !(is >> version) || (version != 1 && version != 2))
        return false;
    int frameCount = 0;
    if (!(is >> word) || word != "frames" || !(is >> frameCount))
        return false;
    // Read aside and swap on success: a bad text never leaves half a knob.
    Frames read;
    for (int f = 0; f < frameCount; ++f) {
        int frame = 0, trackCount = 0;
        if (!(is >> word) || word != "Frame" || !(is >> frame) || !(is >> word) || word != "tracks" ||
            !(is >> trackCount))
            return false;
        // A frame listed twice gets the tracks of both entries, in the order read.
        std::unique_ptr<CameraTrack>& slot = read[frame];
        if (!slot)
            slot = std::make_unique<CameraTrack>(frame);
        // Every count is checked against the text as it is read, so a huge
        // count in a short text fails instead of allocating.
        for (int t = 0; t < trackCount; ++t) {
            int featureCount = 0;
            if (!(is >> featureCount))
                return false;
            FeatureTrack track;
            for (int k = 0; k < featureCount; ++k) {
                int camera = 0;
                double x = 0.0, y = 0.0;
                // A negative camera is refused here because the cast below would turn it into a
                // huge unsigned index.
                if (!(is >> camera >> x >> y) || camera < 0)
                    return false;
                track.getFeatures().emplace_back(static_cast<unsigned long>(camera), Feature(x, y));
            }
            // Version 1 tracks end after their features, so the user flag, colour and point keep a
            // new FeatureTrack's defaults.
            if (version == 2) {
                int user = 0;
                double r = 0.0, g = 0.0, b = 0.0, rmse = -1.0, px = 0.0, py = 0.0, pz = 0.0;
                if (!(is >> user >> r >> g >> b >> rmse >> px >> py >> pz))
                    return false;
                track.setUserTrack(user == 1);
                track.setColour(r, g, b);
                track.setPoint(Point(px, py, pz, rmse));
            }
            slot->getTracks().push_back(std::move(track));
        }
    }
    // The old frames move into the local map and are freed on return, which ends pointers handed
    // out earlier.
    frames_.swap(read);
    return true;
}

bool ControlPointsKnob::from_script(const char* text)
{
    // A null text is treated as empty, which readText rejects because the version header is
    // missing.
    const std::string all = text ? text : "";
    std::istringstream is(all);
    if (!readText(is)) {
        // The message is built from the full text and the stream as the parser left it. The tracks
        // held before are still in place.
        lastError_ = knobTextStopPlace(all, is);
        return false;
    }
    // Reached only after a successful load, so an earlier error is cleared and a change is
    // signalled only when new tracks are in.
    lastError_.clear();
    changed();
    return true;
}

// Adds one number per stored frame, its track count; a knob without frames adds nothing.
void ControlPointsKnob::appendHash(Norv::Image::Hash& hash) const
{
    for (const auto& entry : frames_)
        hash.append(static_cast<int>(entry.second->getTracks().size()));
}

// The output context is ignored, so the knob contributes the same hash in every context.
void ControlPointsKnob::append(Norv::Image::Hash& hash, const Norv::Image::OutputContext*) { appendHash(hash); }

} // namespace Research
} // namespace Quennel
