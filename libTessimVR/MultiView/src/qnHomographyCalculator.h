#pragma once
// Robust homography from the first to the second feature of each match, in normalised
// coordinates: random four-match samples solved exactly on all workers, hypotheses ranked
// by satisfied user-track matches and then by truncated transfer error, the winner split
// into inliers and outliers and refined by Levenberg-Marquardt over the inliers.
#include "qnHomographyLeastSquares.h"

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnMultiThreader.h>

#include <vnl/vnl_matrix.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class HomographyCalculator : public HomographyFeatureMatchErrorFinder,
                             public QnInterruptible,
                             public Quennel::Thread::Forker<HomographyCalculator> {
public:
    static constexpr int kDefaultSamples = 400;
    static const double kDefaultThreshold; // 3 / 414720 in single precision

    bool calculated = false;
    const MatchList* matches = nullptr;
    MatchList userMatches; // records not owned
    MatchList* inliers = nullptr;
    MatchList* outliers = nullptr;
    int numSamples = kDefaultSamples;
    double threshold = kDefaultThreshold;
    vnl_matrix<double> homography;

    // The defaults unless a caller builds it with its own count and threshold.
    explicit HomographyCalculator(int samples = kDefaultSamples, double inlierThreshold = kDefaultThreshold);
    ~HomographyCalculator() override = default;

    void setMatches(const MatchList* list);
    // Returns at once while `calculated` is set; false with fewer than 4 matches or when
    // interrupted, the previous result then kept.
    bool calculate();
    void setHomography(const vnl_matrix<double>& H);
    bool refine();
    // The model-choice score; calculates first when no result is present.
    double computeGRIC();
    vnl_matrix<double> getPixelHomography(int x0, int y0, int x1, int y1) const;
    static vnl_matrix<double> toPixelHomography(const vnl_matrix<double>& H, int x0, int y0, int x1, int y1);

    // Steps, public for their callers and tests.
    void robustEstimate();
    void findInliers();
    void refineInliers();
    int countUserInliers(const double h[9]) const;
    double computeCost(const double h[9], double bound) const;
    // False, and h untouched, when the sample determines no homography.
    static bool computeFromSample(const FeatureMatch* const sample[4], double h[9]);

    struct Slot {
        std::vector<double> h; // empty when the worker evaluated no sample
        double cost = 0.0;
    };
    void runWorker(std::vector<Slot>& slots);
};

} // namespace MultiView
} // namespace Quennel
