// Vector-field computation: per camera a correction field, validity and seam
// weight at analysis resolution from pair-wise motion, per key frame, then
// interpolated to the frame and turned into the camera's warp map.

#include <algorithm>
#include <cfloat>

#include "Panorama/CropMasks.h"
#include "Panorama/MapWarp.h"
#include "Panorama/SeamKernels.h"
#include "Panorama/Stitcher.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsBlend.h"
#include "PluginBase/qirImageOpsCopy.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsMorphology.h"
#include "PluginBase/qirImageOpsReduce.h"
#include "PluginBase/qirImageOpsThreshold.h"
#include "StitchSupport.h"

namespace Qir {
namespace ImageStitcher {

using detail::newImage;

namespace {
// Turns the motion measured between overlapping cameras into a warp map and seam weight per
// camera. computeVectors starts from zero fields and lets several passes of pair-wise estimates
// add to them; a pair's images are projected through the fields gathered so far, so a later
// estimate measures what is left. Seam weights are multiplied up per key frame, key frames are
// blended, and finishCamera then turns displacements into a map in place. prepareCameras takes the
// same route without motion. The pair scores at the end can reorder pairs_, which matters because
// pairs are worked through in that order.
ImagePtr copyOf(Compute::Device* device, const ImagePtr& image)
{
    const ImagePtr copy = newImage(device, image->info());
    copy->copyFrom(*image);
    return copy;
}

// The cosine between two camera centres weights a wide overlap unevenly
// almost everywhere, so views that agree lose the averaging of their
// resampling errors that the unwarped stitch keeps (an exact fisheye rig
// fell 0.57 dB below its warps-off stitch). Saturating each side at a
// quarter shares the middle third of the way evenly and keeps the
// cosine's fall-off towards either centre, where the other view fades out.
constexpr float kSeamShareGain = 4.f;

void shareSeamMiddle(Image::Image& weight)
{
    ImageOps::scale(weight, weight, kSeamShareGain);
    ImageOps::clamp(weight, weight, 0.f, 1.f);
}
} // namespace

// Resets a camera to neutral values: vectors and validity are sums and start at 0, the weight is a
// product and starts at 1. Calling this again discards what earlier passes have gathered.
void Stitcher::setUpCamera(StitchCamera& camera)
{
    camera.prepareVectorProjector();
    const ImagePtr vectors = newVectorImage(), validity = newScalarImage(), weight = newScalarImage();
    ImageOps::clear(*vectors);
    ImageOps::clear(*validity);
    ImageOps::fill(*weight, 1.f);
    camera.setVectors(vectors);
    camera.setValidity(validity);
    camera.setWeight(weight);
    camera.setAnalysisScale(vectorDetail_);
    const int n = static_cast<int>(keyFrames_.size());
    camera.setKeyFrameCount(n);
    for (int i = 0; i < n; ++i) {
        // A key frame needs images of its own, since the passes add into them in place and shared
        // ones would mix the motion of different key frames.
        const ImagePtr v = newVectorImage(), m = newScalarImage(), w = newScalarImage();
        ImageOps::clear(*v);
        ImageOps::clear(*m);
        ImageOps::fill(*w, 1.f);
        camera.setKeyFrameVectors(i, v);
        camera.setKeyFrameValidity(i, m);
        camera.setKeyFrameWeight(i, w);
    }
}

// Call this once per computed field: afterwards the vectors hold a map and no longer
// displacements. The validity arrives as a sum of contributions, so it is cut to a mask before the
// hole filler reads it.
void Stitcher::finishCamera(StitchCamera& camera)
{
    Image::Image& validity = *camera.validity();
    Image::Image& vectors = *camera.vectors();
    ImageOps::threshold(validity, validity, true, 0.001f);
    holeFiller_.fill(vectors, validity, vectors);
    camera.vectorsToMap(vectors, vectors);
}

bool Stitcher::prepareCameras(const CameraSet& set)
{
    if (!devicesSet() || !fetcher_ || passThrough_)
        return false;
    // All cameras are reset, but just those taking part in the set get a finished map.
    for (StitchCamera& camera : cameras_) {
        setUpCamera(camera);
        if (takesPart(camera, set))
            finishCamera(camera);
    }
    return true;
}

// Cameras of vectorSet contribute motion, while those of outputSet receive a map. On false the
// cameras may hold partly accumulated fields and must not be used for output.
bool Stitcher::computeVectors(const CameraSet& outputSet, const CameraSet& vectorSet)
{
    if (!devicesSet() || !fetcher_ || !estimator_ || passThrough_)
        return false;
    // A run that returned early skips the clear at the end, so images it left behind are dropped
    // here.
    fetcher_->clearAnalysisCache();
    for (StitchCamera& camera : cameras_)
        setUpCamera(camera);
    message(progressMessage());

    const int n = static_cast<int>(keyFrames_.size());
    // The key frames share the first 0.9 of the progress. With two of them g is 0.45: the first
    // spends 0 to 0.045 on pairs, up to 0.36 on the passes and up to 0.45 on weights.
    const double g = n > 0 ? 0.9 / n : 0.0;
    const int m = static_cast<int>(cameras_.size());
    for (int k = 0; k < n; ++k) {
        // The stereo settings shape the bands and thus the results, so they join the key in
        // stereo; mono results stay reusable when those settings change.
        Norv::Image::Hash hash = fetcher_->hash(vectorSet, keyPosition(k));
        if (stereo_)
            stereoParameters_.append(hash);
        // A hit also skips setUpPairs, so pairs_ is not brought up to date for this key frame.
        if (readCameraResults(k, hash)) {
            fraction(k * g);
            continue;
        }
        interval(k * g, k * g + 0.1 * g);
        if (!setUpPairs(k, vectorSet))
            return false;
        // The stereo passes take the pairs of role 2, then 4, then 1. Both mono passes use role 1,
        // and the rotation fit can replace the first of them.
        const int passes = stereo_ ? 3 : 2;
        interval(intervalEnd_, intervalEnd_ + 0.7 * g);
        for (int pass = 0; pass < passes; ++pass) {
            Norv::Image::Hash passHash = hash;
            // Pairs add to their cameras as they go, so a cached pair-wise result depends on which
            // pairs took part; their list therefore goes into the key. The extra byte is the
            // string's terminating zero.
            if (stereo_ && pass == 0) {
                const std::string list = pairListText(2);
                passHash.append(list.c_str(), list.size() + 1);
            }
            // The fit overwrites the key-frame vectors instead of adding to them, so it has to
            // come before any accumulation. The next pass then refines the turned cameras.
            if (!stereo_ && pass == 0 && rotationRound_) {
                fraction(0.0);
                if (!fitCameraRotations(k, vectorSet))
                    return false;
                continue;
            }
            for (int j = 0; j < m; ++j) {
                if (!takesPart(cameras_[static_cast<std::size_t>(j)], vectorSet))
                    continue;
                fraction(static_cast<double>(pass * m + j) / static_cast<double>(m * passes));
                if (!computeCameraPairVectors(j, k, pass, passHash))
                    return false;
            }
        }
        interval(intervalEnd_, intervalEnd_ + 0.2 * g);
        for (int j = 0; j < m; ++j) {
            if (!takesPart(cameras_[static_cast<std::size_t>(j)], vectorSet))
                continue;
            fraction(static_cast<double>(j) / static_cast<double>(m));
            computeCameraWeights(j, k);
        }
        if (cache_)
            storeCameraResults(k, hash);
    }
    interval(0.9, 1.0);
    for (int i = 0; i < m; ++i) {
        StitchCamera& camera = cameras_[static_cast<std::size_t>(i)];
        if (!takesPart(camera, outputSet))
            continue;
        fraction(static_cast<double>(i) / static_cast<double>(m));
        // The order matters: the blend needs displacements and summed validities, and finishCamera
        // replaces both in place.
        interpolateKeyFrames(camera);
        finishCamera(camera);
    }
    fraction(1.0);
    fetcher_->clearAnalysisCache();
    return true;
}

// All or nothing: one missing image of one camera makes the whole key frame count as not cached.
// The names in the keys must match those in storeCameraResults.
bool Stitcher::readCameraResults(int k, const Norv::Image::Hash& hash)
{
    if (!cache_)
        return false;
    // Into new images first: a partial hit must leave the key-frame images
    // as they are, since the computation accumulates into them.
    struct Found {
        // One camera's three images; found keeps the order of cameras_, which the installing loop
        // relies on.
        ImagePtr vectors, validity, weight;
    };
    std::vector<Found> found;
    const int frame = keyFrames_[static_cast<std::size_t>(k)];
    for (const StitchCamera& camera : cameras_) {
        Found f{newVectorImage(), newScalarImage(), newScalarImage()};
        if (!cache_->find(frame, cameraKey(camera.index(), k, "vectors"), hash.value(), *f.vectors) ||
            !cache_->find(frame, cameraKey(camera.index(), k, "valid"), hash.value(), *f.validity) ||
            !cache_->find(frame, cameraKey(camera.index(), k, "weight"), hash.value(), *f.weight))
            return false;
        found.push_back(f);
    }
    for (std::size_t i = 0; i < cameras_.size(); ++i) {
        cameras_[i].setKeyFrameVectors(k, found[i].vectors);
        cameras_[i].setKeyFrameValidity(k, found[i].validity);
        cameras_[i].setKeyFrameWeight(k, found[i].weight);
    }
    return true;
}

// Call this with a cache present, as it is not tested here. It stores the cameras outside the
// vector set too, because readCameraResults asks for every camera.
void Stitcher::storeCameraResults(int k, const Norv::Image::Hash& hash)
{
    const int frame = keyFrames_[static_cast<std::size_t>(k)];
    for (const StitchCamera& camera : cameras_) {
        cache_->insert(frame, cameraKey(camera.index(), k, "vectors"), hash.value(), *camera.keyFrameVectors(k));
        cache_->insert(frame, cameraKey(camera.index(), k, "valid"), hash.value(), *camera.keyFrameValidity(k));
        cache_->insert(frame, cameraKey(camera.index(), k, "weight"), hash.value(), *camera.keyFrameWeight(k));
    }
}

// Runs the pairs of one camera for one pass and adds the results to both cameras of the pair at
// once. The next pair sharing a camera already sees them, so the order of pairs_ influences the
// outcome.
bool Stitcher::computeCameraPairVectors(int j, int k, int pass, const Norv::Image::Hash& passHash)
{
    static const int kStereoRoles[3] = {2, 4, 1};
    const int role = stereo_ ? kStereoRoles[pass] : 1;
    const int index = cameras_[static_cast<std::size_t>(j)].index();
    for (StitchCameraPair& pair : pairs_) {
        if (!pair.isValid() || !pair.involves(index) || !pair.hasRole(role))
            continue;
        // A pair is met from both of its cameras but handled in the turn of the lower index: pair
        // 2 and 5 runs for camera 2 and is skipped for camera 5.
        const int other = pair.cameraA() == index ? pair.cameraB() : pair.cameraA();
        if (other < index)
            continue;
        StitchCamera* first = cameraAt(pair.firstCamera());
        StitchCamera* second = cameraAt(pair.secondCamera());
        if (!first || !second)
            continue;
        // Both maps must be set before the estimate, which fetches its images through them.
        // Without this the motion found in earlier passes would be measured and added again.
        applyCameraVectorsToPair(pair, k, true);
        applyCameraVectorsToPair(pair, k, false);
        const ImagePtr pv = newImage(processingDevice_, pair.overlapSize(), 4);
        const ImagePtr pm = newImage(processingDevice_, pair.overlapSize(), 1);
        // Pair-wise results are cached for the first stereo pass alone; other passes are covered
        // by the per-camera results of the key frame.
        const bool cached = stereo_ && pass == 0 && cache_;
        const int frame = keyFrames_[static_cast<std::size_t>(k)];
        const std::string vectorsKey = cached ? pairKey(pair, index, k, pass, "pairwiseVectors") : std::string();
        const std::string validKey = cached ? pairKey(pair, index, k, pass, "pairwiseValid") : std::string();
        const bool found = cached && cache_->find(frame, vectorsKey, passHash.value(), *pv) &&
                           cache_->find(frame, validKey, passHash.value(), *pm);
        // If just one of the two images was found, both are estimated afresh; estimatePairVectors
        // resets them first.
        if (!found) {
            if (!estimatePairVectors(pair, k, *pv, *pm))
                return false;
            if (cached) {
                cache_->insert(frame, vectorsKey, passHash.value(), *pv);
                cache_->insert(frame, validKey, passHash.value(), *pm);
            }
        }
        const ImagePtr v1 = newVectorImage(), v2 = newVectorImage(), w = newScalarImage();
        distributePairVectors(pair, *pv, *pm, *v1, *v2, *w, role == 4);
        // Role 2 corrects the vertical offset alone: the horizontal channel is zeroed, while the
        // validity still marks the pixels as measured.
        if (role == 2) {
            ImageOps::multiplyChannels(*v1, *v1, 0.f, 1.f);
            ImageOps::multiplyChannels(*v2, *v2, 0.f, 1.f);
        }
        // Validity grows along with the vectors, so a pixel reached twice holds 2. Readers have to
        // threshold it before using it as a mask.
        ImageOps::accumulate(*v1, *first->keyFrameVectors(k));
        ImageOps::accumulate(*v2, *second->keyFrameVectors(k));
        ImageOps::accumulate(*w, *first->keyFrameValidity(k));
        ImageOps::accumulate(*w, *second->keyFrameValidity(k));
    }
    return true;
}

// Gives one side of the pair a map that includes the camera's vectors so far. The camera must
// exist; the callers check this.
void Stitcher::applyCameraVectorsToPair(StitchCameraPair& pair, int k, bool first)
{
    StitchCamera* camera = cameraAt(first ? pair.firstCamera() : pair.secondCamera());
    // A camera with no valid vector yet carries a zero field: its map would
    // be the one the projector holds from the pair's geometry.
    if (pair.hasGeometryMap(first) && !(ImageOps::reduceMax(*camera->keyFrameValidity(k))[0] > 0.001f))
        return;
    // Work on copies, since the threshold below would otherwise flatten the summed validity of the
    // key frame.
    const ImagePtr v = copyOf(processingDevice_, camera->keyFrameVectors(k));
    const ImagePtr m = copyOf(processingDevice_, camera->keyFrameValidity(k));
    ImageOps::threshold(*m, *m, true, 0.001f);
    const ImagePtr vp = newVectorImage(), mp = newScalarImage();
    // The projections read the map over the overlap alone; only a refill,
    // which reads its surroundings, needs the whole grid.
    pair.rotateCameraToOverlap(*v, *m, *vp, *mp);
    // Keep just the pixels whose mask stayed whole; a value such as 0.5, mixed from valid and
    // invalid neighbours, is dropped.
    ImageOps::threshold(*mp, *mp, true, 0.999f);
    ImageOps::multiplyByMask(*vp, *mp, *vp, false);
    if (!splatter_.allVectorsValid(*vp, 100.f)) {
        // This overwrites the overlap-only result, so threshold and mask have to be applied again
        // before the fill.
        pair.rotateVectors(*v, *m, *vp, *mp, true);
        ImageOps::threshold(*mp, *mp, true, 0.999f);
        ImageOps::multiplyByMask(*vp, *mp, *vp, false);
        splatter_.fillInvalidVectors(*vp, 100.f);
    }
    // Comes last, because masking and filling work on displacements and not on map positions.
    ImageProjection::displacementToMap(*vp, *vp);
    if (first)
        pair.setFirstMap(*vp);
    else
        pair.setSecondMap(*vp);
}

// Averages the motion over 2 * temporalWindow_ + 1 steps that lie two sub-inputs apart: a window
// of 1 gives offsets 0, 2 and 4 from the key position, weighted by a third. A pixel stays valid if
// both cameras cover it in every step. On false the outputs hold a partial sum.
bool Stitcher::estimatePairVectors(StitchCameraPair& pair, int k, Image::Image& vectors, Image::Image& validity)
{
    ImageOps::clear(vectors);
    ImageOps::fill(validity, 1.f);
    const float stepWeight = 1.0f / static_cast<float>(2 * temporalWindow_ + 1);
    const Box box = pair.overlapSize();
    for (int s = 0; s <= 2 * temporalWindow_; ++s) {
        const int sub = 2 * s + keyPosition(k);
        const ImagePtr result = newImage(processingDevice_, box, 4);
        const ImagePtr mask = newImage(processingDevice_, box, 1);
        const ImagePtr g1 = newImage(processingDevice_, box, 1), g2 = newImage(processingDevice_, box, 1);
        const ImagePtr a1 = newImage(processingDevice_, box, 1), a2 = newImage(processingDevice_, box, 1);
        if (!fetchPairImages(pair, sub, *g1, *g2, *a1, *a2))
            return false;
        ImageOps::threshold(*a1, *a1, true, 0.001f);
        ImageOps::threshold(*a2, *a2, true, 0.001f);
        ImageOps::multiply(*a1, *a2, *mask);
        // Both images are cut to the common mask, so content seen by one camera alone cannot pose
        // as motion.
        ImageOps::multiply(*g1, *mask, *g1);
        ImageOps::multiply(*g2, *mask, *g2);
        // An estimator that cannot run leaves the result unwritten: zeros then.
        ImageOps::clear(*result);
        estimator_->estimateVectorsWithMasks(g1, g2, mask, mask, result);
        ImageOps::scale(*result, *result, stepWeight);
        ImageOps::accumulate(*result, vectors);
        ImageOps::multiply(validity, *mask, validity);
    }
    return true;
}

// Images follow the first and second order, unlike fetchPairAlphas, so the overlap must have been
// measured before. The outputs have the size of the overlap and start at the origin; they are
// written only after both fetches succeeded.
bool Stitcher::fetchPairImages(StitchCameraPair& pair, int sub, Image::Image& greyFirst, Image::Image& greySecond,
                               Image::Image& alphaFirst, Image::Image& alphaSecond)
{
    ImagePtr grey[2], alpha[2];
    for (int side = 0; side < 2; ++side) {
        const StitchCamera* camera = cameraAt(side == 0 ? pair.firstCamera() : pair.secondCamera());
        if (!camera || !fetcher_)
            return false;
        grey[side] = newImage(processingDevice_, camera->analysisBox(), 1);
        alpha[side] = newImage(processingDevice_, camera->analysisBox(), 1);
        if (!fetcher_->fetchAnalysisImages(*grey[side], *alpha[side], camera->index(), sub, vectorDetail_,
                                           pyramidSigma_))
            return false;
    }
    projectPairImage(pair, true, *grey[0], greyFirst);
    projectPairImage(pair, false, *grey[1], greySecond);
    projectPairImage(pair, true, *alpha[0], alphaFirst);
    projectPairImage(pair, false, *alpha[1], alphaSecond);
    return true;
}

void Stitcher::projectPairImage(StitchCameraPair& pair, bool first, const Image::Image& in, Image::Image& out)
{
    // Projected straight onto the overlap box, then moved to the origin.
    const ImagePtr projected = newImage(processingDevice_, pair.overlapBox(), 1);
    if (first)
        pair.projectFirst(in, *projected);
    else
        pair.projectSecond(in, *projected);
    // An overlap over columns 300 to 340 and rows 20 to 220 ends up in columns 0 to 40 and rows 0
    // to 200, the frame in which the estimator and the masks work.
    ImageOps::copy(detail::atOrigin(*projected), out);
}

// Fills two limits per row of the analysis grid and returns the centre that goes with them. Both
// cameras must exist. The vectors and the seam weights of a role 4 pair both use this band, which
// keeps them in step.
float Stitcher::stereoBand(const StitchCameraPair& pair, Image::Image& band)
{
    float centre = 0.f;
    computeStereoBandLimits(band, cameraAt(pair.firstCamera())->cameraParameters(),
                            cameraAt(pair.secondCamera())->cameraParameters(), stereoParameters_, centre,
                            static_cast<float>(analysisBox_.width()));
    return centre;
}

// Splits the four-channel pair result into one field per camera plus a shared validity. In band
// mode the vectors are rotated to the camera first, because the stereo band is laid out on the
// analysis grid; otherwise they are spread within the overlap and rotated afterwards.
void Stitcher::distributePairVectors(StitchCameraPair& pair, const Image::Image& pv, const Image::Image& pm,
                                     Image::Image& v1, Image::Image& v2, Image::Image& w, bool bandMode)
{
    const Box box = pair.overlapSize();
    const ImagePtr a = newImage(processingDevice_, box, 2), b = newImage(processingDevice_, box, 2);
    // Channels 2 and 3 belong to the first camera, 0 and 1 to the second. Swapping them would move
    // both views the wrong way.
    ImageOps::gatherChannels(pv, *a, {2, 3, 0, 0});
    ImageOps::gatherChannels(pv, *b, {0, 1, 0, 0});
    if (bandMode) {
        const ImagePtr band = newImage(processingDevice_, Box(0, 0, 2, analysisBox_.height()), 1);
        const float centre = stereoBand(pair, *band);
        rotatePairVectorsToCamera(pair, *a, pm, v1, w);
        rotatePairVectorsToCamera(pair, *b, pm, v2, w);
        splatter_.splatVectorsWrapped(v1, w, *band, v1, false, centre);
        splatter_.splatVectorsWrapped(v2, w, *band, v2, true, centre);
        ImageOps::multiplyByMask(v1, w, v1, false);
        ImageOps::multiplyByMask(v2, w, v2, false);
        splatter_.fillInvalidVectors(v1, vectorLimit_);
        splatter_.fillInvalidVectors(v2, vectorLimit_);
        return;
    }
    // The band runs across the overlap's longer side.
    const bool rows = pair.isNarrow();
    // The band holds two values per line: an overlap 40 wide and 200 high, taken by rows, gives a
    // band of 2 by 200.
    const ImagePtr band = newImage(processingDevice_, Box(0, 0, 2, rows ? box.height() : box.width()), 1);
    findRunNearestCentre(pm, *band, rows);
    splatter_.splatVectors(*a, *band, *a, false, rows);
    splatter_.splatVectors(*b, *band, *b, true, rows);
    // Mask before filling, so that the fill can tell invalid vectors by the limit and replace them
    // before the rotation reads them.
    ImageOps::multiplyByMask(*a, pm, *a, false);
    ImageOps::multiplyByMask(*b, pm, *b, false);
    splatter_.fillInvalidVectors(*a, vectorLimit_);
    splatter_.fillInvalidVectors(*b, vectorLimit_);
    rotatePairVectorsToCamera(pair, *a, pm, v1, w);
    rotatePairVectorsToCamera(pair, *b, pm, v2, w);
}

// Puts the overlap patch back at its place in an otherwise empty analysis grid, the reverse of the
// move in projectPairImage, and rotates it to the camera. Every vector of v is then filled, so w
// alone tells where motion was measured.
void Stitcher::rotatePairVectorsToCamera(StitchCameraPair& pair, const Image::Image& half, const Image::Image& pm,
                                         Image::Image& v, Image::Image& w)
{
    const ImagePtr h = newVectorImage(), m = newScalarImage();
    // The patch covers just the overlap; without clearing, leftovers around it could count as
    // valid.
    ImageOps::clear(*h);
    ImageOps::clear(*m);
    const Box& o = pair.overlapBox();
    ImageOps::copyRect(half, pair.overlapSize(), *h, o.x0, o.y0);
    ImageOps::copyRect(pm, pair.overlapSize(), *m, o.x0, o.y0);
    pair.rotateOverlapToCamera(*h, *m, v, w);
    ImageOps::threshold(w, w, true, 0.999f);
    ImageOps::multiplyByMask(v, w, v, false);
    splatter_.fillInvalidVectors(v, 100.f);
}

// Multiplies one factor per seam into both cameras, so it must run once per key frame after
// setUpCamera. A camera with factors 0.8 and 0.5 at a pixel ends at 0.4. A pair that has role 2
// alone forms no seam here.
void Stitcher::computeCameraWeights(int j, int k)
{
    const int index = cameras_[static_cast<std::size_t>(j)].index();
    for (StitchCameraPair& pair : pairs_) {
        if (!pair.isValid() || !pair.involves(index) || !(pair.hasRole(1) || pair.hasRole(4)))
            continue;
        const int other = pair.cameraA() == index ? pair.cameraB() : pair.cameraA();
        if (other < index)
            continue;
        StitchCamera* first = cameraAt(pair.firstCamera());
        StitchCamera* second = cameraAt(pair.secondCamera());
        if (!first || !second)
            continue;
        const ImagePtr w1 = newScalarImage(), w2 = newScalarImage();
        if (pair.hasRole(4)) {
            const ImagePtr band = newImage(processingDevice_, Box(0, 0, 2, analysisBox_.height()), 1);
            const float centre = stereoBand(pair, *band);
            computeStereoSeamWeights(*band, *w1, *w2, centre);
        } else {
            computeDistanceWeights(*w1, *w2, first->cameraParameters(), second->cameraParameters());
            shareSeamMiddle(*w1);
            shareSeamMiddle(*w2);
        }
        ImageOps::multiply(*first->keyFrameWeight(k), *w1, *first->keyFrameWeight(k));
        ImageOps::multiply(*second->keyFrameWeight(k), *w2, *second->keyFrameWeight(k));
    }
}

// Expects no, one or two key frames. With none, the neutral images of setUpCamera stay in place.
void Stitcher::interpolateKeyFrames(StitchCamera& camera)
{
    if (keyFrames_.empty())
        return;
    // Copies are needed because finishCamera changes these images in place and the key-frame
    // results must survive it.
    camera.setVectors(copyOf(processingDevice_, camera.keyFrameVectors(0)));
    camera.setValidity(copyOf(processingDevice_, camera.keyFrameValidity(0)));
    camera.setWeight(copyOf(processingDevice_, camera.keyFrameWeight(0)));
    if (keyFrames_.size() < 2)
        return;
    const int k0 = keyFrames_[0], k1 = keyFrames_[1];
    // The share of the first key frame: for key frames 10 and 20, frame 13 gives 0.7. The lower
    // bound of 1 avoids a division by zero when both are the same.
    const float x = static_cast<float>(k1 - frame_) / static_cast<float>(std::max(k1 - k0, 1));
    ImageOps::blend(*camera.keyFrameVectors(0), *camera.keyFrameVectors(1), *camera.vectors(), x, false);
    ImageOps::blend(*camera.keyFrameWeight(0), *camera.keyFrameWeight(1), *camera.weight(), x, false);
    // A pixel counts as valid if both key frames measured it, since the blended vector draws on
    // both.
    ImageOps::multiply(*camera.keyFrameValidity(0), *camera.keyFrameValidity(1), *camera.validity());
}

// Scores how badly the pair's edges match: the gradient difference averaged over the overlap,
// weighted by alpha, so lower is better. False means that no new score was measured.
bool Stitcher::scorePair(StitchCameraPair& pair)
{
    if (!processingDevice_ || !fetcher_)
        return false;
    if (!pair.isValid()) {
        // Not scored: a score from a key frame when the pair still overlapped
        // must not enter the camera's mean.
        pair.setSecondScore(FLT_MAX);
        return false;
    }
    const Box box = pair.overlapSize();
    const ImagePtr g1 = newImage(processingDevice_, box, 1), g2 = newImage(processingDevice_, box, 1);
    const ImagePtr a1 = newImage(processingDevice_, box, 1), a2 = newImage(processingDevice_, box, 1);
    if (!fetchPairImages(pair, 0, *g1, *g2, *a1, *a2))
        return false;
    const ImagePtr d1 = newImage(processingDevice_, box, 1), d2 = newImage(processingDevice_, box, 1);
    gradientMagnitude(*g1, *d1, false);
    gradientMagnitude(*g2, *d2, false);
    const ImagePtr m = newImage(processingDevice_, box, 1);
    // The sum must be taken before the thresholds, which overwrite the alphas with masks.
    ImageOps::add(*a1, *a2, *m);
    ImageOps::threshold(*a1, *a1, true, 0.001f);
    ImageOps::threshold(*a2, *a2, true, 0.001f);
    ImageOps::multiply(*m, *a1, *m);
    ImageOps::multiply(*m, *a2, *m);
    const ImagePtr eroded = newImage(processingDevice_, box, 1);
    // Shrinks the weighted area, so that gradients caused by the border of a view do not count as
    // mismatch.
    ImageOps::erode(*m, *eroded, 2, true, true, true, true);
    const ImagePtr e = newImage(processingDevice_, box, 1);
    ImageOps::absoluteDifference(*d1, *d2, *e);
    ImageOps::multiply(*e, *eroded, *e);
    const float se = ImageOps::reduceSum(*e)[0], sm = ImageOps::reduceSum(*eroded)[0];
    float score;
    // Without any weight there is nothing to divide by, and the score becomes the value that
    // averagePairScores leaves out. Otherwise a difference of 50 over a weight of 200 gives 0.25.
    if (!(sm > 0.f))
        score = FLT_MAX;
    else if (!(se > 0.f))
        score = 0.f;
    else
        score = se / sm;
    pair.setSecondScore(score);
    return true;
}

void Stitcher::averagePairScores(const CameraSet& cameras)
{
    for (int camera : cameras) {
        float sum = 0.f;
        int count = 0;
        for (const StitchCameraPair& p : pairs_)
            if (p.firstCamera() == camera && p.secondScore() < FLT_MAX) {
                sum += p.secondScore();
                ++count;
            }
        const float mean = count ? sum / static_cast<float>(count) : 0.f;
        for (StitchCameraPair& p : pairs_)
            if (p.firstCamera() == camera)
                p.setFirstScore(mean);
    }
    // Ordering 1 puts the best matches first, 2 the worst, and other values keep the order. Equal
    // means keep their sequence, so a camera's pairs do not swap among themselves. Positions in
    // pairs_ taken earlier no longer hold after a sort.
    if (pairOrdering_ == 1)
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const StitchCameraPair& a, const StitchCameraPair& b) {
            return a.firstScore() < b.firstScore();
        });
    else if (pairOrdering_ == 2)
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const StitchCameraPair& a, const StitchCameraPair& b) {
            return a.firstScore() > b.firstScore();
        });
}

} // namespace ImageStitcher
} // namespace Qir
