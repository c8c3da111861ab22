// Camera pair set-up and selection: geometry, overlap, order and role of
// every pair at a key frame, and the stereo neighbour of every camera.

#include <array>
#include <cmath>
#include <vector>

#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "StitchSupport.h"
#include "StitcherJobs.h"
#include "Base/qnAngles.h"

namespace Qir {
namespace ImageStitcher {

// Finds where two cameras overlap on the analysis grid at a key frame, which of them comes first,
// and which roles the pair plays. setUpPairs gives pairs their geometry and fetches their alphas
// one after another, then measures the overlaps in parallel. selectStereoPairs has to follow the
// measurement, because it reads the validity and camera order settled there. A failed fetch ends
// the set-up before new roles are assigned.
bool Stitcher::setUpPairs(int keyIndex, const CameraSet& vectorCameras)
{
    const std::size_t n = pairs_.size();
    // The fetches in turn, then each pair's overlap alone.
    std::vector<std::size_t> measured;
    std::vector<std::array<ImagePtr, 2>> alphas;
    for (std::size_t i = 0; i < n; ++i) {
        fraction(static_cast<double>(i) / static_cast<double>(n));
        StitchCameraPair& pair = pairs_[i];
        if (!stereo_ && pair.isOutside(vectorCameras))
            continue;
        std::array<ImagePtr, 2> alpha;
        if (!setUpPair(pair) || !fetchPairAlphas(pair, keyPosition(keyIndex), alpha))
            return false;
        if (!alpha[0])
            continue; // a pair naming no camera of the list stays invalid
        measured.push_back(i);
        alphas.push_back(alpha);
    }
    // The positions in measured are distinct, so a job writes to a pair that no other job touches.
    detail::runJobs(measured.size(), detail::jobThreads(measured.size()),
                    [&](std::size_t, std::size_t i) { measurePairOverlap(pairs_[measured[i]], alphas[i]); });
    std::set<int> chosen;
    if (stereo_)
        chosen = selectStereoPairs(vectorCameras);
    for (std::size_t i = 0; i < n; ++i) {
        StitchCameraPair& pair = pairs_[i];
        // Roles combine as bits. In stereo a chosen pair gets 6 = 2 + 4, another pair within the
        // set 3 = 1 + 2, and a pair outside it just 2. An invalid pair gets 0 and so joins no
        // pass.
        int roles = 0;
        if (pair.isValid()) {
            if (!stereo_)
                roles = 1;
            else if (pair.isOutside(vectorCameras))
                roles = 2;
            else
                roles = chosen.count(static_cast<int>(i)) ? 6 : 3;
        }
        pair.setRoles(roles);
    }
    return true;
}

bool Stitcher::setUpPair(StitchCameraPair& pair)
{
    StitchCamera* a = cameraAt(pair.cameraA());
    StitchCamera* b = cameraAt(pair.cameraB());
    if (!a || !b)
        return true;
    pair.setDevices(outputDevice_, processingDevice_);
    pair.setFirstCameraParameters(a->cameraParameters());
    pair.setFirstDistortionParameters(a->distortionParameters());
    pair.setSecondCameraParameters(b->cameraParameters());
    pair.setSecondDistortionParameters(b->distortionParameters());
    pair.setSphereParameters(a->sphereParameters());
    pair.setGeometry(a->analysisBox(), b->analysisBox(), analysisBox_);
    // Measured afresh at every key frame: an overlap that has become too
    // small must not keep the box (and role) of an earlier key frame.
    pair.setOverlapBox(Box());
    return true;
}

// The alphas come in A, B order, not first and second, because that order is decided later from
// these very images. Given an empty array, success sets both entries or neither, so testing the
// first is enough.
bool Stitcher::fetchPairAlphas(StitchCameraPair& pair, int subInput, std::array<ImagePtr, 2>& alphas)
{
    if (!cameraAt(pair.cameraA()) || !cameraAt(pair.cameraB()))
        return true; // nothing to measure: alphas stay empty
    for (int side = 0; side < 2; ++side) {
        const StitchCamera* camera = cameraAt(side == 0 ? pair.cameraA() : pair.cameraB());
        if (!fetcher_)
            return false;
        const ImagePtr alpha = detail::newImage(processingDevice_, camera->analysisBox(), 1);
        if (!fetcher_->fetchAnalysisAlpha(*alpha, camera->index(), subInput, vectorDetail_, pyramidSigma_))
            return false;
        alphas[static_cast<std::size_t>(side)] = alpha;
    }
    return true;
}

bool Stitcher::measurePairOverlap(StitchCameraPair& pair, int subInput)
{
    std::array<ImagePtr, 2> alphas;
    if (!fetchPairAlphas(pair, subInput, alphas))
        return false;
    if (!alphas[0])
        return false;
    measurePairOverlap(pair, alphas);
    return true;
}

// Two masks multiplied together mark the pixels that both cameras see. The pair must arrive with
// an empty overlap box, as setUpPair leaves it, since an overlap that is too small returns without
// writing one.
void Stitcher::measurePairOverlap(StitchCameraPair& pair, const std::array<ImagePtr, 2>& alphas)
{
    ImagePtr projected[2];
    for (int side = 0; side < 2; ++side) {
        projected[side] = newScalarImage();
        if (side == 0)
            pair.projectA(*alphas[0], *projected[side]);
        else
            pair.projectB(*alphas[1], *projected[side]);
        ImageOps::threshold(*projected[side], *projected[side], true, 0.001f);
    }
    const ImagePtr overlap = newScalarImage();
    ImageOps::multiply(*projected[0], *projected[1], *overlap);
    const Box ba = ImageOps::maskBoundingBox(*projected[0]);
    const Box bb = ImageOps::maskBoundingBox(*projected[1]);
    const Box bo = ImageOps::maskBoundingBox(*overlap);
    // The emptiness tests come first, because a negative width cast to unsigned would look huge.
    // The minimum is exclusive: with 16, a width of 16 is rejected and 17 passes.
    if (bo.x0 < bo.x1 && bo.y0 < bo.y1 && minimumOverlap_ < static_cast<std::uint64_t>(bo.width()) &&
        minimumOverlap_ < static_cast<std::uint64_t>(bo.height())) {
        // With A over columns 0 to 100 and B over 80 to 180, the overlap is 20 wide; if it is
        // taller than that, B starts and ends further right and the pair is forward. A view lying
        // strictly inside the other gives false.
        pair.setOverlapBox(bo);
        // A vertical band puts the left camera first, a horizontal one the upper.
        if (bo.width() < bo.height())
            pair.setForward(bb.x0 >= ba.x0 && bb.x1 >= ba.x1);
        else
            pair.setForward(bb.y0 >= ba.y0 && bb.y1 >= ba.y1);
    }
}

// Returns positions in pairs_, so the list must not be reordered while the result is in use. A
// camera without a suitable neighbour adds nothing.
std::set<int> Stitcher::selectStereoPairs(const CameraSet& cameras) const
{
    struct Candidate {
        int pair;
        float dLon;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const StitchCameraPair& p = pairs_[i];
        if (!p.isValid() || p.isOutside(cameras))
            continue;
        const int first = p.firstCamera(), second = p.secondCamera();
        if (first < 0 || second < 0 || static_cast<std::size_t>(first) >= cameras_.size() ||
            static_cast<std::size_t>(second) >= cameras_.size())
            continue;
        const ImageProjection::FloatPair a =
            cameras_[static_cast<std::size_t>(first)].cameraParameters().directionAngles();
        const ImageProjection::FloatPair b =
            cameras_[static_cast<std::size_t>(second)].cameraParameters().directionAngles();
        const float dLat = b[1] - a[1];
        // Longitudes 3.0 and -3.0 differ by -6.0, which wraps to about 0.28, so neighbours across
        // the seam of the sphere stay close.
        float dLon = b[0] - a[0];
        if (dLon > Quennel::Base::kPiF)
            dLon -= Quennel::Base::kTwoPiF;
        else if (dLon < -Quennel::Base::kPiF)
            dLon += Quennel::Base::kTwoPiF;
        const float s1 = std::sin(dLat / 2.f), s2 = std::sin(dLon / 2.f);
        const float c = 2.f * std::asin(std::sqrt(s1 * s1 + std::cos(a[1]) * std::cos(b[1]) * s2 * s2));
        // In degrees the limits are 30 in latitude, 120 in longitude and 90 along the great
        // circle. Views less than 15 degrees apart pass below even when one lies above the other.
        const bool side = std::fabs(dLat) < std::fabs(dLon) && std::fabs(dLat) < 0.5235988f &&
                          std::fabs(dLon) < 2.0943952f && c < 1.5707964f;
        if (side || c < 0.2617994f)
            candidates.push_back({static_cast<int>(i), dLon});
    }
    std::set<int> chosen;
    for (const StitchCamera& camera : cameras_) {
        if (!takesPart(camera, cameras))
            continue;
        int best = -1;
        float bestAbs = 0.f;
        for (const Candidate& c : candidates) {
            const StitchCameraPair& p = pairs_[static_cast<std::size_t>(c.pair)];
            if (!p.involves(camera.index()))
                continue;
            // This is the neighbour's longitude minus the camera's own. With the first camera at
            // 0.5 and the second at 1.5, the second sees -1 and accepts, while the first sees 1
            // and skips the pair.
            const float d = p.secondCamera() == camera.index() ? -c.dLon : c.dLon;
            // Only a neighbour at a smaller longitude counts.
            if (!(d < 0.f))
                continue;
            if (best < 0 || std::fabs(d) < bestAbs) {
                best = c.pair;
                bestAbs = std::fabs(d);
            }
        }
        if (best >= 0)
            chosen.insert(best);
    }
    return chosen;
}

} // namespace ImageStitcher
} // namespace Qir
