/*
 * Triangulates 3D points from feature tracks and measures how far they reproject from the observed
 * features. The constructor fixes where the residuals of a track go; triangulate and
 * computeResiduals rebuild the camera transforms and then pass a worker method to run, with chunk
 * giving each thread its own range of tracks. Triangulation fills points_ and errors_ and the
 * residual pass reads both, so triangulate has to come first whenever the points should follow new
 * cameras.
 */
#include "libTessimVR/Rig/qnRigTrackTriangulator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Quennel {
namespace Research {

RigTrackTriangulator::RigTrackTriangulator(const std::vector<FeatureTrack*>* tracks, bool nodal,
                                           std::size_t numberCameras)
    : Forker<RigTrackTriangulator>(this), nodal_(nodal), numberCameras_(numberCameras), tracks_(tracks)
{
    const std::size_t n = tracks_ ? tracks_->size() : 0;
    firstObservation_.resize(n);
    // A running total gives each track its first residual slot, so threads need no shared counter.
    // Starting from 0, tracks with 3, 2 and 4 counted observations get the slots 0, 3 and 5.
    for (std::size_t i = 0; i < n; ++i) {
        firstObservation_[i] = observations_;
        for (const auto& entry : (*tracks_)[i]->getFeatures())
            if (counts(entry.first))
                ++observations_;
    }
    points_.assign(n, vnl_double_3(0.0, 0.0, 0.0));
    errors_.assign(n, 0.0);
}

void RigTrackTriangulator::setRig(const std::vector<CameraDefinition>& cameras)
{
    transforms_.clear();
    transforms_.reserve(cameras.size());
    for (const CameraDefinition& c : cameras) {
        transforms_.emplace_back(c);
        transforms_.back().setConvergenceDepth(100.0f);
        transforms_.back().setOutputImageSize(4096.0f, 2048.0f);
    }
}

void RigTrackTriangulator::chunk(std::size_t& begin, std::size_t& end) const
{
    const std::size_t n = points_.size();
    const std::size_t workers = static_cast<std::size_t>(std::max(1, getNumThreads()));
    const std::size_t t = static_cast<std::size_t>(std::max(0, getThreadIndex()));
    // Rounding up makes sure the last tracks are covered, and the clamps below shorten or empty
    // the final ranges. With n = 10 and 4 workers, size is 3 and the ranges are 0-3, 3-6, 6-9 and
    // 9-10.
    const std::size_t size = (n + workers - 1) / workers;
    begin = std::min(n, t * size);
    end = std::min(n, (t + 1) * size);
}

void RigTrackTriangulator::triangulate(const std::vector<CameraDefinition>& cameras)
{
    if (points_.empty())
        return;
    setRig(cameras);
    run(&RigTrackTriangulator::triangulateTracks);
}

void RigTrackTriangulator::computeResiduals(vnl_vector<double>& fx, const std::vector<CameraDefinition>& cameras)
{
    setRig(cameras);
    if (fx.size() != getNumberResiduals())
        fx.set_size(getNumberResiduals());
    if (points_.empty())
        return;
    run(&RigTrackTriangulator::computeTrackResiduals, fx);
}

double RigTrackTriangulator::computeRMSError(const std::vector<CameraDefinition>& cameras)
{
    vnl_vector<double> fx(getNumberResiduals(), 0.0);
    computeResiduals(fx, cameras);
    if (observations_ == 0)
        return 0.0;
    // Dividing by observations, not by the two residuals each one has, gives a distance: residuals
    // 3 and 4 from a single observation yield 5.
    return std::sqrt(fx.squared_magnitude() / static_cast<double>(observations_));
}

double RigTrackTriangulator::getRMSPointError() const
{
    double sum = 0.0;
    std::size_t count = 0;
    for (double e : errors_)
        if (e < kMaxTrackError) {
            sum += e * e;
            ++count;
        }
    return count ? std::sqrt(sum / static_cast<double>(count)) : FLT_MAX;
}

double RigTrackTriangulator::computePointError(const vnl_double_3& point, const FeatureTrack& track) const
{
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& entry : track.getFeatures()) {
        if (!counts(entry.first) || !hasTransform(entry.first))
            continue;
        const SphericalTransform& T = transforms_[entry.first];
        vnl_double_2 q;
        T.ProjectFromWorld(q, point);
        // Both axes are divided by the width, so the error keeps the image's proportions and does
        // not grow with its resolution.
        const vnl_double_2 r = (entry.second.getPosition() - q) / T.getInputWidth();
        sum += r.squared_magnitude();
        ++count;
    }
    return count ? sum / static_cast<double>(count) : FLT_MAX;
}

vnl_double_3 RigTrackTriangulator::intersectRays(const vnl_double_3* o, const vnl_double_3* d, std::size_t count,
                                                 double distance) const
{
    vnl_double_3 mean(0.0, 0.0, 0.0);
    for (std::size_t i = 0; i < count; ++i)
        mean += o[i] + distance * d[i];
    mean /= static_cast<double>(count);
    if (nodal_)
        return mean;
    // Closest approach of the first two rays, whose directions must be unit length. f is the
    // squared sine of the angle between them and vanishes when they are parallel. From (0,0,0)
    // along +x and (2,0,-3) along +z, e is 0, t0 is 2, t1 is 3 and both rays reach (2,0,0).
    const double e = dot_product(d[0], d[1]);
    const double f = 1.0 - e * e;
    if (std::abs(f) < FLT_MIN)
        return mean;
    const vnl_double_3 w = o[1] - o[0];
    const double t0 = dot_product(w, d[0] - e * d[1]) / f;
    const double t1 = dot_product(w, e * d[0] - d[1]) / f;
    // The rays come closest behind at least one camera, so the mean at the given distance is used
    // instead.
    if (t0 <= 0.0 || t1 <= 0.0)
        return mean;
    return 0.5 * ((o[0] + t0 * d[0]) + (o[1] + t1 * d[1]));
}

// Tries spheres around the world origin, from at most twice the point's distance down to half of
// it, and averages where the rays leave each one. The starting point stays unless a candidate
// reprojects better.
void RigTrackTriangulator::searchPointDistance(vnl_double_3& point, const vnl_double_3* o, const vnl_double_3* d,
                                               const FeatureTrack& track, std::size_t count, double distance) const
{
    const double m = point.magnitude();
    double r = std::min(distance, 2.0 * m);
    double best = computePointError(point, track);
    // With m at zero, r would be zero too and the loop condition would hold for ever.
    if (m == 0.0)
        return;
    while (r >= 0.5 * m) {
        vnl_double_3 candidate(0.0, 0.0, 0.0);
        for (std::size_t i = 0; i < count; ++i) {
            const double a = d[i].squared_magnitude(), b = 2.0 * dot_product(o[i], d[i]);
            const double c = o[i].squared_magnitude() - r * r;
            const double L = (std::sqrt(b * b - 4.0 * a * c) - b) / (2.0 * a);
            candidate += o[i] + L * d[i];
        }
        candidate /= static_cast<double>(count);
        // A sphere a ray misses gives NaN, which never compares below the best.
        const double error = computePointError(candidate, track);
        if (error < best) {
            point = candidate;
            best = error;
        }
        r *= 0.85;
    }
}

void RigTrackTriangulator::triangulateTracks()
{
    std::size_t begin, end;
    chunk(begin, end);
    const double D = radius_ / 0.1 * 100.0;
    std::vector<vnl_double_3> origins(kMaxRays), directions(kMaxRays);
    for (std::size_t i = begin; i < end; ++i) {
        const FeatureTrack& track = *(*tracks_)[i];
        std::size_t count = 0;
        bool any = false;
        for (const auto& entry : track.getFeatures()) {
            if (!counts(entry.first) || !hasTransform(entry.first))
                continue;
            any = true;
            // Rays past kMaxRays do not shape the point, though computePointError still measures
            // their observations.
            if (count == kMaxRays)
                continue;
            const SphericalTransform& T = transforms_[entry.first];
            const vnl_double_3 o = T.getPositionInWorld();
            vnl_double_3 p;
            T.ProjectToWorld(p, entry.second.getPosition());
            origins[count] = o;
            directions[count] = (p - o) / (p - o).magnitude();
            ++count;
        }
        if (!any || count < 2) {
            // points_[i] keeps its previous value here, so errors_[i] has to be checked before the
            // point is used.
            errors_[i] = FLT_MAX;
            continue;
        }
        vnl_double_3 point = intersectRays(origins.data(), directions.data(), count, D);
        if (!nodal_)
            searchPointDistance(point, origins.data(), directions.data(), track, count, D);
        points_[i] = point;
        // Turns the mean squared error, in fractions of the width, into a distance on an image
        // 2048 wide.
        errors_[i] = std::sqrt(computePointError(point, track)) * 2048.0;
    }
}

void RigTrackTriangulator::computeTrackResiduals(vnl_vector<double>& fx)
{
    std::size_t begin, end;
    chunk(begin, end);
    for (std::size_t i = begin; i < end; ++i) {
        const FeatureTrack& track = *(*tracks_)[i];
        const double weight = track.getIsUserTrack() ? 100.0 : 1.0;
        std::size_t k = firstObservation_[i];
        for (const auto& entry : track.getFeatures()) {
            if (!counts(entry.first))
                continue;
            // Rejected tracks and cameras without a transform still write zeros and advance k, so
            // the layout of fx is the same whatever errors_ holds.
            double rx = 0.0, ry = 0.0;
            if (!(errors_[i] > kMaxTrackError) && hasTransform(entry.first)) {
                const SphericalTransform& T = transforms_[entry.first];
                vnl_double_2 q;
                T.ProjectFromWorld(q, points_[i]);
                const vnl_double_2 r = (entry.second.getPosition() - q) / T.getInputWidth() * weight;
                rx = 2048.0 * r[0];
                ry = 2048.0 * r[1];
            }
            fx[static_cast<unsigned>(2 * k)] = rx;
            fx[static_cast<unsigned>(2 * k + 1)] = ry;
            ++k;
        }
    }
}

} // namespace Research
} // namespace Quennel
