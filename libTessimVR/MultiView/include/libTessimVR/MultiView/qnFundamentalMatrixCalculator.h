#pragma once
// Robust fundamental matrix of two cameras from feature matches: seven-match samples solved
// by the seven-point method on all workers, hypotheses ranked by satisfied user-track
// matches and then by truncated Sampson cost; the winner splits the matches by the Sampson
// error and is refined over the inliers (nine entries, then a rank-2 seven-parameter fit).
#include "libTessimVR/MultiView/qnFundamentalLeastSquares.h"

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnMultiThreader.h>

#include <vnl/vnl_matrix.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class GetEpipolarLine {};

// det(a A + (1 - a) B) = c0 a^3 + c1 a^2 + c2 a + c3.
void fundamentalCubicCoefficients(const Matrix33& A, const Matrix33& B, double coefficients[4]);

class FundamentalMatrixCalculator : public FeatureMatchErrorFinder,
                                    public QnInterruptible,
                                    public Quennel::Thread::Forker<FundamentalMatrixCalculator>,
                                    public GetEpipolarLine {
public:
    const MatchList* matches = nullptr;
    MatchList userMatches; // records not owned
    MatchList* inliers = nullptr;
    MatchList* outliers = nullptr;
    int numSamples;
    double threshold;

    FundamentalMatrixCalculator(int samples, double inlierThreshold);
    ~FundamentalMatrixCalculator() override = default;

    // Keeps the list and collects the matches that involve a user track.
    void setMatches(const MatchList* list);
    // False with fewer than 7 matches (nothing touched) or when interrupted before the
    // refinement (F and the lists as the robust stage left them).
    bool calculate(Matrix33& F);
    bool calculateRobust(Matrix33& F);
    // Over the current inliers; false with fewer than 7.
    bool refine(Matrix33& F);
    void robustEstimate(Matrix33& F);
    void findInliers(const Matrix33& F);
    double computeGRIC(const Matrix33& F) const;
    double computeRobustResidual(const Matrix33& F) const;
    // Eight-point linear solution made rank 2; false with fewer than 8 matches.
    bool computeLinear(const MatchList& list, Matrix33& F) const;

    // The rank-2 parameterisation of F: the first entry of largest magnitude (row-major) is
    // the anchor; of the other two columns the one less aligned with the anchor's is free.
    struct ConstrainedLayout {
        int row = 0, column = 0, freeColumn = 1, dependentColumn = 2;
        double value = 1.0;
    };
    static ConstrainedLayout constrainedLayout(const Matrix33& F);

    void refineUnconstrained(Matrix33& F);
    static void enforceRank2(Matrix33& F);
    void refineConstrained(Matrix33& F);

    virtual int computeHypotheses(const FeatureMatch* const* sample);
    virtual double computeCost(const Matrix33& F, double bound) const;
    virtual int countUserInliers(const Matrix33& F) const;
    virtual void allocateWorkerBuffers(int hypothesesPerSample);
    virtual int getSampleSize() const { return 7; }

    struct Candidate {
        Matrix33 F;
        bool present = false;
    };
    void runWorker(std::vector<Candidate>& candidates);

    // The hypotheses of the last sample of worker i.
    const std::vector<Matrix33>& getWorkerHypotheses(int i) const
    {
        return workerHypotheses_[static_cast<std::size_t>(i)];
    }

private:
    std::vector<vnl_matrix<double>> workerRows_;
    std::vector<std::vector<Matrix33>> workerHypotheses_;
};

} // namespace MultiView
} // namespace Quennel
