#pragma once
// Sparse bundle adjustment of cameras' normalised matrices and the homogeneous points they
// see: Levenberg-Marquardt with the point blocks eliminated through the Schur complement, a
// dense reduced camera system (Cholesky, QR and SVD as fallbacks). Subclasses choose how a
// camera (and, for turning cameras, a point) becomes parameters and back, and may give the
// derivatives of that map; without them the adjuster takes forward differences.
#include "libTessimVR/MultiView/qnCameraMatrix.h"
#include "libTessimVR/MultiView/qnFeatures.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include <vnl/vnl_vector.h>

#include <memory>
#include <vector>

namespace Quennel {
namespace MultiView {

class Camera;
class Sequence;

class BundleAdjuster {
public:
    // The first freeCameraCount cameras and freePointCount points move; the rest are held.
    Sequence* sequence = nullptr;
    int focalMode = 0;
    const std::vector<Camera*>* cameras = nullptr;
    const std::vector<Point3D*>* points = nullptr;
    unsigned parametersPerCamera = 0;
    unsigned cameraCount = 0;
    unsigned pointCount = 0;
    unsigned freeCameraCount = 0;
    unsigned freePointCount = 0;

    BundleAdjuster(int parametersPerCamera, int focalMode);
    BundleAdjuster(const BundleAdjuster&) = delete;
    BundleAdjuster& operator=(const BundleAdjuster&) = delete;
    virtual ~BundleAdjuster();

    void setProblem(Sequence* sequence, const std::vector<Camera*>* cameras, const std::vector<Point3D*>* points,
                    unsigned freeCameraCount, unsigned freePointCount);
    // Skipped without a sequence, a free camera or a point.
    void adjust();

    virtual int packPoint(double params[3], double& scale, int& tag, const HomogeneousPoint& X) const;
    virtual HomogeneousPoint unpackPoint(const double params[3], int tag, double scale) const;
    virtual void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const = 0;
    virtual Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const = 0;
    // d(unpackCamera)/d(params[k]) into dP[k] for every camera parameter, each up to a multiple
    // of the unpacked matrix itself (which moves no projection). A subclass that overrides
    // unpackCamera overrides this too; false (the default) means forward differences.
    virtual bool cameraDerivatives(unsigned j, const double* params, int tag, double scale, Matrix34* dP) const;
    // d(unpackPoint)/d(params[k]) as homogeneous 4-vectors, k = 0, 1, 2; overridden together
    // with unpackPoint (false: forward differences).
    virtual bool pointDerivatives(const double params[3], int tag, double scale, double dX[3][4]) const;

    void allocateProblem();
    void minimise();
    void storeResults();
    void releaseProblem();
    // Robust RMS on the reporting scale at the parameters plus the current increments.
    double computeCost();

    double getCost() const { return cost_; }
    // Accepted steps + 1.
    unsigned getIterationCounter() const { return iteration_; }
    double getDamping() const { return lambda_; }
    // Outer iterations run (each builds the normal equations once).
    unsigned getPassCount() const { return passes_; }
    // Workers for the accumulation and the elimination; 0 takes one per 16384 observations,
    // up to the machine's cores. Every sum runs in a fixed order, so the result does not
    // depend on the count.
    void setThreadCount(unsigned count) { threadCount_ = count; }
    // Reduced systems solved by their Cholesky factor (the rest fell back to QR or SVD).
    unsigned getCholeskySolves() const { return choleskySolves_; }

    // max(1e-8, |1e-4 v|).
    static double derivativeStep(double v);
    // A pair's share of the cost: Huber above the threshold for free points, 100 g for held ones.
    static float costContribution(float g, bool freePoint);

private:
    struct Work;
    struct Seen;
    void observe(unsigned i, unsigned j, Seen& seen) const;
    // Rows of d(projection)/d(camera j's parameters) at point i, weighted: from the camera's
    // derivatives, or forward differences over the matrices cached by cacheCameraMatrices.
    void computeCameraJacobian(unsigned i, unsigned j, const Seen& seen, double* A);
    // The same by point i's parameters (2 rows of 3).
    void computePointJacobian(unsigned i, unsigned j, const Seen& seen, double* B);
    // Camera j unpacked at its parameters and at each forward-difference step.
    void cacheCameraMatrices(unsigned j);
    void accumulate();
    void reduce();
    bool solveReduced(vnl_vector<double>& x);
    unsigned workerCount() const;
    template <class Fn> void forEach(unsigned count, const Fn& fn) const;
    std::unique_ptr<Work> work_;
    double cost_ = 0.0;
    unsigned iteration_ = 0;
    unsigned passes_ = 0;
    unsigned threadCount_ = 0;
    unsigned choleskySolves_ = 0;
    double lambda_ = 0.001;
};

// Takes the largest magnitude of the given entries (a later one wins a tie).
int largestEntryIndex(const double* values, int count);
// d(point)/d(params) of a point whose first `components` components are the parameters times
// the scale, the tagged one the scale itself; the rest (and any unused parameter) zero.
void componentDerivatives(int components, int tag, double scale, double dX[3][4]);

// 11 parameters: the matrix without its largest entry, over that entry.
class ProjectiveBundleAdjuster : public BundleAdjuster {
public:
    ProjectiveBundleAdjuster(int parametersPerCamera, int focalMode) : BundleAdjuster(parametersPerCamera, focalMode) {}
    void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const override;
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override;
    bool cameraDerivatives(unsigned j, const double* params, int tag, double scale, Matrix34* dP) const override;
};

// Points become directions (W = 0); the third point parameter never reaches a projection,
// so the points keep their place.
class NodalBundleAdjuster : public BundleAdjuster {
public:
    NodalBundleAdjuster(int parametersPerCamera, int focalMode) : BundleAdjuster(parametersPerCamera, focalMode) {}
    int packPoint(double params[3], double& scale, int& tag, const HomogeneousPoint& X) const override;
    HomogeneousPoint unpackPoint(const double params[3], int tag, double scale) const override;
    bool pointDerivatives(const double params[3], int tag, double scale, double dX[3][4]) const override;
};

// 8 parameters over the left 3 x 3 block; the centre stays at the origin.
class NodalProjectiveBundleAdjuster : public NodalBundleAdjuster {
public:
    NodalProjectiveBundleAdjuster(int parametersPerCamera, int focalMode)
        : NodalBundleAdjuster(parametersPerCamera, focalMode)
    {}
    void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const override;
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override;
    bool cameraDerivatives(unsigned j, const double* params, int tag, double scale, Matrix34* dP) const override;
};

// [focal when focalMode is 0], rotation vector, centre.
class MetricBundleAdjuster : public BundleAdjuster {
public:
    MetricBundleAdjuster(int parametersPerCamera, int focalMode) : BundleAdjuster(parametersPerCamera, focalMode) {}
    void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const override;
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override;
    bool cameraDerivatives(unsigned j, const double* params, int tag, double scale, Matrix34* dP) const override;
};

// [focal when focalMode is 0], rotation vector; the centre at the origin.
class NodalMetricBundleAdjuster : public NodalBundleAdjuster {
public:
    NodalMetricBundleAdjuster(int parametersPerCamera, int focalMode)
        : NodalBundleAdjuster(parametersPerCamera, focalMode)
    {}
    void packCamera(unsigned j, const Matrix34& P, double* params, double& scale, int& tag) const override;
    Matrix34 unpackCamera(unsigned j, const double* params, int tag, double scale) const override;
    bool cameraDerivatives(unsigned j, const double* params, int tag, double scale, Matrix34* dP) const override;
};

// Focal mode 2 (each camera's own) when fixEachFocalLength, else 3 (known), 1 (root's), 0.
std::unique_ptr<BundleAdjuster> createBundleAdjuster(const StructureAndMotionOptions& options, bool fixEachFocalLength);

} // namespace MultiView
} // namespace Quennel
