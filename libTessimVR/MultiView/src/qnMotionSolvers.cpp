// The nodal model builds cameras [M | 0] from homographies and keeps points as directions;
// the free model reconstructs projectively from the fundamental matrix (or three views) and
// then normalises the frame of the reconstruction.
#include "libTessimVR/MultiView/qnCameraMotionSolver.h"
#include "qnEpipolarGeometry.h"
#include "qnHomographyCalculator.h"
#include "qnMultiViewConstants.h"
#include "libTessimVR/MultiView/qnSequence.h"
#include "qnThreeViewCalculator.h"
#include <libTessimVR/Base/qnDiagnostics.h>

#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace Quennel {
namespace MultiView {

namespace {

// Cast to int so that the frame matches the %d conversions in the diagnostics.
int frameOf(const Camera* camera) { return static_cast<int>(camera->frame); }

void clearMatrices(Camera* camera)
{
    camera->pixelMatrix.clear();
    camera->normalisedMatrix.clear();
}

// A camera matrix is only defined up to scale, so fixing its Frobenius norm at 1 changes no
// projection and keeps matrices from different sources comparable in size. P must not be all zero,
// because its norm is the divisor.
Matrix34 normalised(Matrix34 P)
{
    P /= P.frobenius_norm();
    return P;
}

// [D | 0] with D = diag(1, 1, -1), normalised.
Matrix34 canonicalCamera()
{
    // The three non-zero entries end up as plus or minus 1/sqrt(3), about 0.577. With the negated
    // third entry the camera looks along negative Z: the point (0.2, 0.1, -1) projects to a
    // multiple of (0.2, 0.1, 1).
    Matrix34 P(0.0);
    P(0, 0) = P(1, 1) = 1.0;
    P(2, 2) = -1.0;
    return normalised(P);
}

// [H D | 0]: H's columns with the third negated and a zero fourth column, normalised.
Matrix34 nodalCamera(const vnl_matrix<double>& H)
{
    // H maps first-camera image points to this camera. The first camera sees a direction X at D X,
    // so this one must see it at H D X. The identity therefore gives exactly canonicalCamera().
    Matrix34 P(0.0);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned c = 0; c < 3; ++c)
            P(r, c) = c == 2 ? -H(r, c) : H(r, c);
    return normalised(P);
}

using OwnedMatches = std::vector<std::unique_ptr<FeatureMatch>>;

// The list only borrows: the owning vector must outlive each use of it, including any calculator
// that was handed its address.
MatchList pointers(const OwnedMatches& owned)
{
    MatchList out;
    for (const auto& m : owned)
        out.push_back(m.get());
    return out;
}

// Transfer errors of the tracked matches under the pair's homography, normalised units.
std::vector<double> homographyErrors(const CameraPair& pair)
{
    // An empty result means that the pair has no 3x3 homography or no tracked match. Both
    // scorePair methods turn that into -1.
    std::vector<double> errors;
    const vnl_matrix<double>& H = pair.homography;
    if (H.rows() != 3 || H.cols() != 3)
        return errors;
    for (const FeatureMatch* m : pair.matches) {
        if (!m->first->hasTrack())
            continue;
        const FeaturePosition a = m->first->getNormalisedPosition(), b = m->second->getNormalisedPosition();
        const double x = a.x, y = a.y;
        const double u = H(0, 0) * x + H(0, 1) * y + H(0, 2);
        const double v = H(1, 0) * x + H(1, 1) * y + H(1, 2);
        const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
        errors.push_back(std::hypot(static_cast<double>(b.x) - u / w, static_cast<double>(b.y) - v / w));
    }
    return errors;
}

HomogeneousPoint homogeneous(const TriangulationResult& r) { return {r.point[0], r.point[1], r.point[2], r.point[3]}; }

// Takes the values by copy because nth_element reorders them. The rank must be below the size, so
// callers return early on an empty list; n / 2 and 0.9 n rounded down then stay in range.
double rankValue(std::vector<double> values, std::size_t rank)
{
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank];
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Nodal motion

bool NodalMotionSolver::triangulatePoint(TriangulationResult& result, Feature* feature, bool forceNew)
{
    // An existing valid point is refined unless forceNew is set; otherwise a new direction is
    // built from this one view. Either way the fourth coordinate is forced to zero, since cameras
    // of the form [M | 0] ignore it and cannot tell depth.
    Camera* camera = feature->getCamera();
    const Matrix34& P = camera->normalisedMatrix.P;
    const Point3D* existing = feature->getPoint3D();
    bool ok;
    if (existing && existing->isValid() && !forceNew) {
        ok = refineTrackPoint(result, *feature, P, false);
        result.point[3] = 0.0f;
    } else {
        vnl_matrix<double> M(3, 3);
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned c = 0; c < 3; ++c)
                M(r, c) = P(r, c);
        const FeaturePosition n = feature->getNormalisedPosition();
        vnl_vector<double> x(3);
        x[0] = n.x;
        x[1] = n.y;
        x[2] = 1.0;
        // Back-projects the image point through M. For the canonical camera and the point (0.3,
        // 0.4) this gives a multiple of (0.3, 0.4, -1), which becomes (0.268, 0.358, -0.894) at
        // unit length. The pseudo-inverse also yields a result when M is singular.
        const vnl_vector<double> d = vnl_svd<double>(M).pinverse() * x;
        float direction[4] = {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2]), 0.0f};
        const float length =
            std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
        for (int i = 0; i < 3; ++i)
            direction[i] /= length;
        // When refinement fails, the unrefined direction is evaluated instead, so this branch
        // reports success in both cases.
        if (!refinePointForTrack(result, direction, *feature, P, false))
            evaluatePointForTrack(result, direction, *feature, P, false);
        result.point[3] = 0.0f;
        ok = true;
    }
    // A direction and its negative project to the same image point, so flipping the sign puts the
    // point in front of the camera without altering its reprojection.
    if (ok && camera->isPointBehind(homogeneous(result)))
        for (int i = 0; i < 4; ++i)
            result.point[i] = -result.point[i];
    return ok;
}

// The score is the match count divided by the median transfer error, so it grows with more matches
// and with a better homography fit, as suits pure rotation. For example, 100 matches with a median
// error of 0.01 score 10000. No usable errors give -1.
double NodalMotionSolver::scorePair(CameraPair& pair)
{
    const std::vector<double> errors = homographyErrors(pair);
    if (errors.empty())
        return -1.0;
    const std::size_t n = errors.size();
    return static_cast<double>(n) / rankValue(errors, n / 2);
}

// Sets both cameras before any point is triangulated, because triangulatePoint reads the matrix of
// the feature's own camera. Only enabled tracks seen in both frames contribute matches.
void NodalMotionSolver::initialiseFromTwoFrames(Camera* first, Camera* second)
{
    clearMatrices(first);
    clearMatrices(second);
    OwnedMatches owned;
    for (Feature* fa : first->features) {
        const Track* t = fa->getTrack();
        Feature* fb = t && t->isEnabled() ? t->findFeature(second) : nullptr;
        if (fb)
            owned.push_back(std::make_unique<FeatureMatch>(fa, fb, 0.0f));
    }
    if (options->printDetails)
        qnDiagnostic("SfM Initialisation: %d, %d num matches = %d\n", frameOf(first), frameOf(second),
                     static_cast<int>(owned.size()));
    else if (options->printDiagnostics)
        qnDiagnostic("Initialize solve with frames: %d %d\n", frameOf(first), frameOf(second));
    // The calculator works through raw pointers into owned, so both lists have to stay alive until
    // calculate() has returned.
    const MatchList matches = pointers(owned);
    HomographyCalculator calculator;
    calculator.setMatches(&matches);
    calculator.calculate(); // on failure the identity stays
    first->setNormalisedProjection(canonicalCamera());
    second->setNormalisedProjection(nodalCamera(calculator.homography));
    triangulateCameraPoints(first, false);
    // A nodal point needs one solved view, so the second camera's own tracks get their points
    // now; otherwise its neighbours could only be resected through the first camera's tracks.
    triangulateCameraPoints(second, false);
}

// Uses only enabled tracks seen in all three frames, so entry i of ab and entry i of bc share the
// same middle feature. The two homographies are then chained to express the third camera relative
// to the first.
void NodalMotionSolver::initialiseFromThreeFrames(Camera* first, Camera* second, Camera* third)
{
    clearMatrices(first);
    clearMatrices(second);
    clearMatrices(third);
    OwnedMatches ab, bc;
    for (Feature* fa : first->features) {
        const Track* t = fa->getTrack();
        if (!t || !t->isEnabled())
            continue;
        Feature* fb = t->findFeature(second);
        Feature* fc = t->findFeature(third);
        if (!fb || !fc)
            continue;
        ab.push_back(std::make_unique<FeatureMatch>(fa, fb, 0.0f));
        bc.push_back(std::make_unique<FeatureMatch>(fb, fc, 0.0f));
    }
    if (options->printDetails)
        qnDiagnostic("SfM Initialisation: %d, %d, %d num matches = %d %d\n", frameOf(first), frameOf(second),
                     frameOf(third), static_cast<int>(ab.size()), static_cast<int>(bc.size()));
    else if (options->printDiagnostics)
        qnDiagnostic("Initializing solve with frames: %d %d %d\n", frameOf(first), frameOf(second), frameOf(third));
    const MatchList abList = pointers(ab), bcList = pointers(bc);
    HomographyCalculator calculator;
    calculator.setMatches(&abList);
    calculator.calculate();
    // Copied by value, because the second run writes its result into the same calculator member.
    const vnl_matrix<double> Hab = calculator.homography;
    calculator.setMatches(&bcList);
    // The calculator is reused and still marked as done from the first pair, so the flag is reset
    // before it runs on the second list.
    calculator.calculated = false;
    calculator.calculate();
    const vnl_matrix<double> Hbc = calculator.homography;
    first->setNormalisedProjection(canonicalCamera());
    second->setNormalisedProjection(nodalCamera(Hab));
    // Hab is applied first, taking points from the first view to the second, and Hbc then takes
    // them to the third. Swapping the factors would chain the wrong views.
    third->setNormalisedProjection(nodalCamera(Hbc * Hab));
    triangulateCameraPoints(first, false);
}

// Both solvers share fitSurvey and differ only in the flag: true here, false for free motion.
bool NodalMotionSolver::fitSurveyTransform() { return fitSurvey(true); }

// ---------------------------------------------------------------------------------------------
// Free motion

bool FreeMotionSolver::triangulatePoint(TriangulationResult& result, Feature* feature, bool forceNew)
{
    // Refines an existing valid point, or triangulates the track anew when there is none or
    // forceNew is set. Unlike the nodal version it can fail, and the caller must then not rely on
    // the result.
    Camera* camera = feature->getCamera();
    const Matrix34& P = camera->normalisedMatrix.P;
    const Point3D* existing = feature->getPoint3D();
    bool ok;
    if (existing && existing->isValid() && !forceNew) {
        ok = refineTrackPoint(result, *feature, P, false);
    } else {
        ok = triangulateTrack(result, *feature, P, false);
        // Nearly parallel rays leave the depth undetermined, so a new point must exceed this
        // conditioning limit. User tracks are exempt, and so are points that are merely refined.
        if (ok && !feature->isUserTrack())
            ok = triangulationConditioning(result, *feature, P, false) > 0.001f;
    }
    // In front and behind carry meaning only once the frame is metric, so a projective solve skips
    // the test. The point is rejected rather than flipped, because here it is a position and not a
    // mere direction.
    if (ok && options->metric && camera->isPointBehind(homogeneous(result)))
        ok = false;
    return ok;
}

// The count multiplies the error here, where the nodal score divides by it: a poor homography fit
// indicates parallax, which free motion needs. With ten errors 0.01, 0.02 up to 0.10, k is 9 and b
// is 0.10; the nine smaller ones average 0.05, and the score is 0.5. Cutting the top tenth limits
// the pull of outliers.
double FreeMotionSolver::scorePair(CameraPair& pair)
{
    const std::vector<double> errors = homographyErrors(pair);
    if (errors.empty())
        return -1.0;
    const std::size_t n = errors.size();
    const std::size_t k = static_cast<std::size_t>(0.9 * static_cast<double>(n));
    // One match leaves no error below the cut: no score rather than 0 / 0.
    if (k == 0)
        return -1.0;
    const double b = rankValue(errors, k);
    double s = 0.0;
    for (double e : errors)
        if (e < b)
            s += e;
    return static_cast<double>(n) * (s / static_cast<double>(k));
}

void FreeMotionSolver::initialiseFromTwoFrames(Camera* first, Camera* second)
{
    clearMatrices(first);
    clearMatrices(second);
    CameraPair pair(first, second);
    pair.calculate(true, 0.5f);
    if (options->printDetails)
        qnDiagnostic("SfM Initialisation: %d, %d num matches = %d\n", frameOf(first), frameOf(second),
                     static_cast<int>(pair.matches.size()));
    else if (options->printDiagnostics)
        qnDiagnostic("Initializing solve with frames: %d %d\n", frameOf(first), frameOf(second));
    // Builds the standard projective pair for a fundamental matrix, [D | 0] and [[e2]x F D | e2].
    // The third column is negated below to match the D of the first camera.
    first->setNormalisedProjection(canonicalCamera());
    Vector3 e1, e2;
    epipolesFromFundamental(pair.fundamental, e1, e2);
    // Fixes the length of the fourth column, which the epipole, known only up to scale, leaves
    // open.
    e2.normalize();
    const Matrix33 M = crossProductMatrix(e2) * pair.fundamental;
    Matrix34 P;
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 3; ++c)
            P(r, c) = c == 2 ? -M(r, c) : M(r, c);
        P(r, 3) = e2[r];
    }
    second->setNormalisedProjection(normalised(P));
    // Points come before the frame: setProjectiveFrame takes its centre and scale from the valid
    // points.
    triangulateCameraPoints(second, diagnostics());
    setProjectiveFrame();
}

void FreeMotionSolver::initialiseFromThreeFrames(Camera* first, Camera* second, Camera* third)
{
    Camera* cameras[3] = {first, second, third};
    for (Camera* c : cameras)
        clearMatrices(c);
    std::vector<FeatureTriplet> storage;
    for (Feature* fa : first->features) {
        const Track* t = fa->getTrack();
        if (!t || !t->isEnabled())
            continue;
        Feature* fb = t->findFeature(second);
        Feature* fc = t->findFeature(third);
        if (fb && fc)
            storage.push_back(FeatureTriplet{fa, fb, fc});
    }
    // Pointers are taken only after storage is complete, since a growing vector may move its
    // elements and leave earlier pointers dangling.
    std::vector<FeatureTriplet*> triplets;
    for (FeatureTriplet& t : storage)
        triplets.push_back(&t);
    if (options->printDetails)
        qnDiagnostic("SfM Initialisation: %d, %d, %d num triplets = %d\n", frameOf(first), frameOf(second),
                     frameOf(third), static_cast<int>(triplets.size()));
    else if (options->printDiagnostics)
        qnDiagnostic("Initialize solve with frames: %d %d %d\n", frameOf(first), frameOf(second), frameOf(third));
    // Four times the base squared error is about 8.68e-5, which is 6 units on the reporting scale,
    // squared.
    ThreeViewCalculator calculator(1000, static_cast<double>(4.0f * kBaseSquaredError));
    calculator.setMatches(&triplets);
    double out[36];
    // Too few triplets, or no valid hypothesis (all-zero cameras): the cameras stay cleared.
    if (!calculator.calculate(out) || std::all_of(out, out + 36, [](double v) { return v == 0.0; }))
        return;
    for (int v = 0; v < 3; ++v) {
        Matrix34 P;
        // The output holds three row-major 3x4 matrices one after another; for v = 1, r = 2, c = 3
        // the index is 12 + 8 + 3 = 23.
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned c = 0; c < 4; ++c)
                P(r, c) = out[12 * v + 4 * static_cast<int>(r) + static_cast<int>(c)];
        cameras[v]->setNormalisedProjection(normalised(P));
    }
    triangulateCameraPoints(second, false);
    setProjectiveFrame();
}

// Moves the median point to the origin and scales the median distance from it to 1, applying the
// change to cameras and points together. With fewer than six valid points or no spread it returns
// false and leaves everything as it was.
bool FreeMotionSolver::setProjectiveFrame()
{
    const bool diag = diagnostics();
    Sequence* sequence = options->sequence;
    std::vector<Point3D*> points;
    std::vector<float> X, Y, Z;
    for (Point3D* p : sequence->getPoints()) {
        if (!p->isValid())
            continue;
        const EuclideanPoint e = p->getEuclideanPosition();
        points.push_back(p);
        X.push_back(e.x);
        Y.push_back(e.y);
        Z.push_back(e.z);
    }
    const std::size_t N = points.size();
    if (N < 6) {
        if (diag)
            qnDiagnostic("Failed to set a projective coordinate frame with %d points", static_cast<int>(N));
        return false;
    }
    const std::size_t h = N / 2;
    // Works on a copy, so X, Y and Z keep matching indices for the distance loop. With an even
    // count it picks the upper middle value, for N = 6 the fourth smallest.
    auto rank = [h](std::vector<float> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
        return v[h];
    };
    const float mx = rank(X), my = rank(Y), mz = rank(Z);
    std::vector<float> distances;
    for (std::size_t i = 0; i < N; ++i) {
        const float dx = X[i] - mx, dy = Y[i] - my, dz = Z[i] - mz;
        distances.push_back(std::sqrt(dx * dx + dy * dy + dz * dz));
    }
    const float s = rank(distances);
    if (std::fabs(s) < 4.7683716e-07f) {
        if (diag)
            qnDiagnostic("Failed to set a projective coordinate frame, there is no scene structure");
        return false;
    }
    // T maps each coordinate to (x - median) / s. With a median of 2 and s = 4, the coordinate 6
    // becomes 0.25 * 6 - 0.5 = 1.
    const double a = 1.0 / static_cast<double>(s);
    Matrix44 T(0.0);
    T(0, 0) = T(1, 1) = T(2, 2) = a;
    T(0, 3) = static_cast<float>(-a * mx);
    T(1, 3) = static_cast<float>(-a * my);
    T(2, 3) = static_cast<float>(-a * mz);
    T(3, 3) = 1.0;
    // Cameras take the inverse of T and points take T itself, so P T^-1 T X = P X and the
    // reprojections stay the same. Changing only one side would break the reconstruction.
    const Matrix44 Tplus(vnl_svd<double>(T.as_ref()).pinverse());
    for (Camera* c : sequence->getCameras())
        if (c->pixelMatrix.valid)
            c->setNormalisedProjection(normalised(c->normalisedMatrix.P * Tplus));
    for (Point3D* p : points) {
        Vector4 Xp = T * p->getPositionDouble();
        // Homogeneous points may be rescaled freely; unit length keeps the coordinates bounded
        // before they are narrowed to float.
        Xp.normalize();
        p->setPosition(static_cast<float>(Xp[0]), static_cast<float>(Xp[1]), static_cast<float>(Xp[2]),
                       static_cast<float>(Xp[3]));
    }
    return true;
}

bool FreeMotionSolver::fitSurveyTransform() { return fitSurvey(false); }

} // namespace MultiView
} // namespace Quennel
