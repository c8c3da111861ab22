#pragma once
// The lens of footage from matches alone, before any 3-D structure: k1 by a coarse and a fine
// search, each candidate scored by robust pair matrices on undistorted matches, then optional
// alternations of pair-matrix refinement and Levenberg-Marquardt lens fits.
#include "qnLensDistortionObjectives.h"

#include <libTessimVR/Base/qnInterruptible.h>
#include <libTessimVR/Base/qnProgressible.h>

#include <vector>

namespace Quennel {
namespace MultiView {

class LensModelCalculator : public QnInterruptible {
public:
    QnInterruptHook* interruptHook = nullptr; // borrowed
    QnProgressSink* progressSink = nullptr;   // borrowed
    bool useHomographies = false;
    bool refineDistortion = false;
    bool estimateSecondCoefficient = false;
    bool estimateCentre = false;

    // Every feature position written here is put back before an operation returns.
    bool calculate(LensModel& model, const LensPairList& pairs, unsigned candidates, double k1Minimum,
                   double k1Maximum);
    bool refine(LensModel& model, const LensPairList& pairs);

    // Built from the camera of the first feature of the first match.
    static LensImageFrame imageFrame(const LensPairList& pairs);
    // Samples for a 0.999 chance of one clean sample at inlier ratio 0.5, in hundreds.
    static int searchSampleCount(int sampleSize);

    // Candidate searches: the best k1 (0 when none costs below 1000) into the model, the best
    // candidate's matrices into `matrices`, and the direction (-1, 0, +1) in which a finer
    // search should extend.
    static int searchCoefficientH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                  const std::vector<double>& candidates, HomographyList& matrices,
                                  QnInterruptHook* hook, float progressStart, float progressEnd, QnProgressSink* sink);
    static int searchCoefficientF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                  const std::vector<double>& candidates, FundamentalList& matrices,
                                  QnInterruptHook* hook, float progressStart, float progressEnd, QnProgressSink* sink);
    static int bracketDirection(const std::vector<double>& costs, int bestIndex);

    static void alternateMultiH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                HomographyList& matrices);
    static void alternateMultiF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                FundamentalList& matrices);
    static void alternateVariableH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                   HomographyList& matrices);
    static void alternateVariableF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                   FundamentalList& matrices);

    // Medians of the per-match errors on the current positions, in pixels; FLT_MAX for none.
    static double hMatrixError(const MatchList& matches, const vnl_matrix<double>& H);
    static double fMatrixError(const MatchList& matches, const Matrix33& F);

    // Minimisation steps: each returns rms(before) - rms(after) of its objective, and 0 without
    // running when there are fewer residuals than parameters.
    static double refineHMatrix(const MatchList& matches, vnl_matrix<double>& H);
    static double refineFMatrix(const MatchList& matches, Matrix33& F);
    static double optimiseMultiH(const LensPairList& pairs, const HomographyList& matrices, LensModel& model,
                                 const LensImageFrame& frame);
    static double optimiseMultiF(const LensPairList& pairs, const FundamentalList& matrices, LensModel& model,
                                 const LensImageFrame& frame);
    static double optimiseVariableH(const LensPairList& pairs, const HomographyList& matrices, LensModel& model,
                                    const LensImageFrame& frame);
    static double optimiseVariableF(const LensPairList& pairs, const FundamentalList& matrices, LensModel& model,
                                    const LensImageFrame& frame);

private:
    template <class Form>
    bool calculateWith(LensModel& model, const LensPairList& pairs, unsigned count, double minimum, double maximum);
    template <class Form> bool refineWith(LensModel& model, const LensPairList& pairs);
    void report(float value) const;
};

} // namespace MultiView
} // namespace Quennel
