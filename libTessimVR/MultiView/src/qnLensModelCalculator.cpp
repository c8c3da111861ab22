/*
 * Estimates lens distortion coefficients, and optionally the distortion centre, from matched image
 * features alone. A coarse and then a finer search over k1 undistorts the features with each
 * candidate, fits one matrix per image pair and keeps the cheapest candidate; the optional
 * alternations then improve matrices and lens in turn. The search and alternation templates are
 * written once and take a Form type that supplies either homographies or fundamental matrices. All
 * stages share the feature objects themselves: their positions are overwritten during trials, so
 * each stage holds a SavedPositions while it runs. The image frame must be checked with hasFrame
 * before anything reads it.
 */
#include "qnLensModelCalculator.h"
#include "libTessimVR/MultiView/qnCameraPair.h"
#include "qnEpipolarGeometry.h"
#include "libTessimVR/MultiView/qnFundamentalMatrixCalculator.h"
#include "qnHomographyCalculator.h"

#include <vnl/algo/vnl_levenberg_marquardt.h>
#include <vnl/algo/vnl_svd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Quennel {
namespace MultiView {

namespace {

// Starting value for the lowest cost in searchCoefficient. A pair without inliers makes a
// candidate's cost infinite, which fails this test too.
const double kNoCandidate = 1000.0; // a candidate must cost less to be taken

// Positions of both features of every match, written back on every exit.
class SavedPositions {
public:
    // Must be built while the features still hold their measured positions. A feature used by
    // several matches gets several entries, all with the same saved value because nothing is
    // written during construction, so the order of writing back does not matter.
    explicit SavedPositions(const LensPairList& pairs)
    {
        for (const MatchList& pair : pairs)
            for (const FeatureMatch* m : pair) {
                entries_.push_back({m->first, m->first->getPosition()});
                entries_.push_back({m->second, m->second->getPosition()});
            }
    }
    // A copy would write the positions back a second time when it ended, over whatever had been
    // set since.
    SavedPositions(const SavedPositions&) = delete;
    SavedPositions& operator=(const SavedPositions&) = delete;
    ~SavedPositions() { restore(); }

    // Starts from the saved positions and not from the current ones, so calls with one lens after
    // another do not compound, and duplicate entries of a feature receive the same result.
    void undistort(const LensDistortion& lens) const
    {
        for (const Entry& e : entries_) {
            LensPoint p{e.saved.x, e.saved.y};
            lens.undistortPointInPlace(p);
            e.feature->setPosition(p.x, p.y);
        }
    }
    // Can be called any number of times; the destructor repeats it, which changes nothing if the
    // positions are already back.
    void restore() const
    {
        for (const Entry& e : entries_)
            e.feature->setPosition(e.saved.x, e.saved.y);
    }

private:
    struct Entry {
        // Borrowed: the features must outlive this object, since the destructor still writes to
        // them.
        Feature* feature;
        FeaturePosition saved;
    };
    std::vector<Entry> entries_;
};

void reportTo(QnProgressSink* sink, float value)
{
    if (sink)
        sink->progress(value);
}

// Takes squared errors and returns the root of their median, reordering the vector on the way. The
// list must not be empty. For an even count the upper of the two middle values is taken: {1, 4, 9,
// 16} gives h = 2, the value 9 and the result 3.
float medianRoot(std::vector<float>& errors)
{
    const std::size_t h = errors.size() / 2;
    std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(h), errors.end());
    return std::sqrt(errors[h]);
}

// Levenberg-Marquardt with the library's settings; returns the rms improvement.
double minimise(vnl_least_squares_function& objective, vnl_vector<double>& x)
{
    // The minimiser needs at least as many residuals as unknowns. Returning 0 leaves x as it was
    // and counts as no gain in the caller's convergence test.
    if (objective.get_number_of_residuals() < objective.get_number_of_unknowns() ||
        objective.get_number_of_unknowns() == 0)
        return 0.0;
    // Measured before the run because x is overwritten in place; a positive difference means the
    // fit got better.
    const double before = objective.rms(x);
    vnl_levenberg_marquardt lm(objective);
    lm.minimize_without_gradient(x);
    return before - objective.rms(x);
}

unsigned totalMatches(const LensPairList& pairs)
{
    std::size_t m = 0;
    for (const MatchList& pair : pairs)
        m += pair.size();
    return static_cast<unsigned>(m);
}

// Fits the lens with the pair matrices held fixed. The unknowns are laid out as centre x, centre y
// (if variable) and then the coefficients, so with two coefficients x is [cx, cy, k1, k2] and
// fewer than four matches leave the model untouched. The gain is measured on the doubles, before
// the results are narrowed to float for the model.
template <class Objective, class Matrices>
double optimiseLens(const LensPairList& pairs, const Matrices& matrices, LensModel& model, const LensImageFrame& frame,
                    bool variable)
{
    const unsigned n = static_cast<unsigned>(model.coefficients.size());
    const unsigned first = variable ? 2 : 0;
    vnl_vector<double> x(n + first);
    if (variable) {
        x[0] = model.centreX;
        x[1] = model.centreY;
    }
    for (unsigned i = 0; i < n; ++i)
        x[first + i] = model.coefficients[i];
    // Tested before the objective is built, so a model without coefficients or with too few
    // matches never reaches the minimiser.
    if (n == 0 || totalMatches(pairs) < n + first)
        return 0.0; // the minimiser would refuse to run
    Objective objective(&pairs, &matrices, n + first, totalMatches(pairs), model, frame);
    const double gain = minimise(objective, x);
    if (variable) {
        model.centreX = static_cast<float>(x[0]);
        model.centreY = static_cast<float>(x[1]);
    }
    for (unsigned i = 0; i < n; ++i)
        model.setCoefficient(static_cast<int>(i), static_cast<float>(x[first + i]));
    return gain;
}

// Supplies the homography versions of the steps that the templates below call by name.
// FundamentalForm offers the same set of names, so a step added to one must be added to the other
// if a template is to use it.
struct HomographyForm {
    using Matrices = HomographyList;
    // A default-constructed matrix has no rows, and filling it with zeros keeps it that way, so
    // the shape alone tells whether a search stored a result.
    static bool isSet(const vnl_matrix<double>& H) { return H.rows() == 3 && H.cols() == 3; }
    // The robust estimate on the pair, refined on its inliers; cost error / inliers.
    static double score(const MatchList& matches, vnl_matrix<double>& out, const LensImageFrame& frame)
    {
        HomographyCalculator calculator;
        MatchList inliers;
        calculator.setMatches(&matches);
        // The calculator is handed a pointer to this local list, which therefore has to live until
        // the calculation is over.
        calculator.inliers = &inliers;
        calculator.numSamples = LensModelCalculator::searchSampleCount(4);
        calculator.threshold = 4.0 * HomographyCalculator::kDefaultThreshold;
        calculator.calculate();
        // Width and height of the image box; the conversion to pixels below gets the last column
        // and row, W - 1 and H - 1, as its far corner.
        const int W = static_cast<int>(frame.boxX1 - frame.boxX0), H = static_cast<int>(frame.boxY1 - frame.boxY0);
        out = calculator.getPixelHomography(0, 0, W - 1, H - 1);
        LensModelCalculator::refineHMatrix(inliers, out);
        // Dividing the median error by the inlier count favours candidates that explain more
        // matches: a median of 0.5 costs 0.005 with 100 inliers but 0.01 with 50. With no inliers
        // FLT_MAX is divided by 0.0, giving infinity, so the candidate cannot be taken.
        return LensModelCalculator::hMatrixError(inliers, out) / static_cast<double>(inliers.size());
    }
    static double refine(const MatchList& matches, vnl_matrix<double>& H)
    {
        return LensModelCalculator::refineHMatrix(matches, H);
    }
    static double optimiseMulti(const LensPairList& p, const Matrices& x, LensModel& m, const LensImageFrame& f)
    {
        return LensModelCalculator::optimiseMultiH(p, x, m, f);
    }
    static double optimiseVariable(const LensPairList& p, const Matrices& x, LensModel& m, const LensImageFrame& f)
    {
        return LensModelCalculator::optimiseVariableH(p, x, m, f);
    }
    static int search(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                      const std::vector<double>& candidates, Matrices& matrices, QnInterruptHook* hook, float start,
                      float end, QnProgressSink* sink)
    {
        return LensModelCalculator::searchCoefficientH(pairs, model, frame, candidates, matrices, hook, start, end,
                                                       sink);
    }
    static void alternateMulti(const LensPairList& p, LensModel& m, const LensImageFrame& f, Matrices& x)
    {
        LensModelCalculator::alternateMultiH(p, m, f, x);
    }
    static void alternateVariable(const LensPairList& p, LensModel& m, const LensImageFrame& f, Matrices& x)
    {
        LensModelCalculator::alternateVariableH(p, m, f, x);
    }
};

// The fundamental-matrix counterpart of HomographyForm, with the same function names and the same
// cost of median error over inlier count.
struct FundamentalForm {
    using Matrices = FundamentalList;
    // Matrix33 has a fixed size, so an unset matrix has to be recognised by its zeros. This
    // depends on searchCoefficient filling the list with zeros before it tries any candidate.
    static bool isSet(const Matrix33& F) { return !F.is_zero(); }
    static double score(const MatchList& matches, Matrix33& out, const LensImageFrame& frame)
    {
        FundamentalMatrixCalculator calculator(2000, CameraPair::kInlierThreshold);
        MatchList inliers;
        calculator.setMatches(&matches);
        calculator.inliers = &inliers;
        // The sample count and the threshold set here replace the ones given to the constructor.
        calculator.numSamples = LensModelCalculator::searchSampleCount(calculator.getSampleSize());
        calculator.threshold = 4.0 * CameraPair::kInlierThreshold;
        Matrix33 F(0.0);
        calculator.calculate(F);
        const int W = static_cast<int>(frame.boxX1 - frame.boxX0), H = static_cast<int>(frame.boxY1 - frame.boxY0);
        // The estimate is converted to pixel coordinates before refinement, because refineFMatrix
        // and fMatrixError work with the features' pixel positions.
        fundamentalToPixel(out, F, 0, 0, W - 1, H - 1);
        LensModelCalculator::refineFMatrix(inliers, out);
        return LensModelCalculator::fMatrixError(inliers, out) / static_cast<double>(inliers.size());
    }
    static double refine(const MatchList& matches, Matrix33& F)
    {
        return LensModelCalculator::refineFMatrix(matches, F);
    }
    static double optimiseMulti(const LensPairList& p, const Matrices& x, LensModel& m, const LensImageFrame& f)
    {
        return LensModelCalculator::optimiseMultiF(p, x, m, f);
    }
    static double optimiseVariable(const LensPairList& p, const Matrices& x, LensModel& m, const LensImageFrame& f)
    {
        return LensModelCalculator::optimiseVariableF(p, x, m, f);
    }
    static int search(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                      const std::vector<double>& candidates, Matrices& matrices, QnInterruptHook* hook, float start,
                      float end, QnProgressSink* sink)
    {
        return LensModelCalculator::searchCoefficientF(pairs, model, frame, candidates, matrices, hook, start, end,
                                                       sink);
    }
    static void alternateMulti(const LensPairList& p, LensModel& m, const LensImageFrame& f, Matrices& x)
    {
        LensModelCalculator::alternateMultiF(p, m, f, x);
    }
    static void alternateVariable(const LensPairList& p, LensModel& m, const LensImageFrame& f, Matrices& x)
    {
        LensModelCalculator::alternateVariableF(p, m, f, x);
    }
};

// Tries every candidate k1: undistorts the saved positions with it, scores each pair and adds up
// the costs. The lowest sum wins, and on a tie the earlier candidate stays. The winner's matrices
// are kept with it, so refinement can start from them without estimating again.
template <class Form>
int searchCoefficient(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                      const std::vector<double>& candidates, typename Form::Matrices& matrices, QnInterruptHook* hook,
                      float start, float end, QnProgressSink* sink)
{
    const std::size_t n = candidates.size();
    // Clears whatever the caller passed in. If no candidate is taken the matrices stay unset,
    // which is what the isSet checks in calculateWith and refineWith look for.
    matrices.assign(pairs.size(), typename Form::Matrices::value_type());
    for (auto& m : matrices)
        m.fill(0.0);
    std::vector<double> costs(n, 0.0);
    double bestCost = kNoCandidate, bestK1 = 0.0;
    int bestIndex = -1;
    SavedPositions saved(pairs);
    typename Form::Matrices trial(pairs.size());
    for (std::size_t j = 0; j < n; ++j) {
        // Spreads the candidates evenly over the caller's share of the progress range: with start
        // 0, end 0.5 and ten candidates, j = 5 reports 0.25.
        reportTo(sink, start + static_cast<float>(j) * (end - start) / static_cast<float>(n));
        if (qnPollInterrupt(hook))
            return 0; // the saved positions go back as `saved` ends; k1 stays as it was
        // A fresh copy for every candidate, so that only coefficient 0 varies while the centre and
        // any further coefficients keep the model's values.
        LensModel lens(model);
        lens.setCoefficient(0, static_cast<float>(candidates[j]));
        saved.undistort(LensDistortion(lens, frame));
        double cost = 0.0;
        for (std::size_t p = 0; p < pairs.size(); ++p)
            cost += Form::score(pairs[p], trial[p], frame);
        costs[j] = cost;
        // Strictly less, so an infinite or NaN cost is passed over.
        if (cost < bestCost) {
            bestCost = cost;
            bestK1 = candidates[j];
            // Copied, because the next candidate overwrites trial.
            matrices = trial;
            bestIndex = static_cast<int>(j);
        }
    }
    reportTo(sink, end);
    saved.restore();
    // Also runs when no candidate was taken, and then writes the initial 0.
    model.setCoefficient(0, static_cast<float>(bestK1));
    return LensModelCalculator::bracketDirection(costs, bestIndex);
}

// Each pass first improves the pair matrices with the lens fixed, then the lens with the matrices
// fixed. Both steps report their rms improvement, and the sum decides whether another pass is
// worthwhile. Matrices and model are updated in place, so leaving early keeps what has been
// gained. The hook is not polled in here; callers do that between stages.
template <class Form>
void alternate(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
               typename Form::Matrices& matrices, int passes, bool variable)
{
    SavedPositions saved(pairs);
    // Built once: every pass undistorts the saved positions with the starting model.
    const LensDistortion lens(model, frame);
    for (int pass = 0; pass < passes; ++pass) {
        saved.undistort(lens);
        double gain = 0.0;
        for (std::size_t p = 0; p < pairs.size(); ++p)
            gain += Form::refine(pairs[p], matrices[p]);
        // The matrix refinement above reads undistorted positions, while the lens fit below is
        // given the measured ones together with the lens model. Without this step the fit would
        // start from positions already corrected.
        saved.restore();
        gain += variable ? Form::optimiseVariable(pairs, matrices, model, frame)
                         : Form::optimiseMulti(pairs, matrices, model, frame);
        // Gains of all pairs and of the lens fit are summed. Fits refused for lack of matches add
        // 0, so a set that is too small ends after one pass.
        if (gain < 1e-6)
            break;
    }
}

// Checks exactly the chain of pointers that imageFrame follows: first pair, first match, first
// feature, camera. Later matches are not examined.
bool hasFrame(const LensPairList& pairs)
{
    if (pairs.empty() || pairs.front().empty())
        return false;
    const FeatureMatch* m = pairs.front().front();
    return m && m->first && m->first->getCamera();
}

} // namespace

// Follows the pointers unchecked, so hasFrame must have returned true for these pairs.
LensImageFrame LensModelCalculator::imageFrame(const LensPairList& pairs)
{
    const Camera* camera = pairs.front().front()->first->getCamera();
    return LensImageFrame(camera->box.x0, camera->box.y0, camera->box.x1, camera->box.y1, camera->pixelAspect);
}

int LensModelCalculator::searchSampleCount(int sampleSize) { return CameraPair::sampleCount(sampleSize, 0.5f, 1); }

// Tells on which side of the best candidate the fine search should look: the side whose neighbour
// costs less. Costs {5, 2, 3} with b = 1 give +1, because 3 is below 5. At either end of the list
// the answer points outwards, beyond the range already searched. No candidate taken, or equal
// neighbours, gives 0.
int LensModelCalculator::bracketDirection(const std::vector<double>& costs, int b)
{
    const int n = static_cast<int>(costs.size());
    if (b < 0)
        return 0;
    // Tested before the upper end, so a list with a single candidate gives -1.
    if (b == 0)
        return -1;
    if (b == n - 1)
        return +1;
    // Both neighbours exist here, since the first and the last index have returned above.
    const double below = costs[static_cast<std::size_t>(b - 1)], above = costs[static_cast<std::size_t>(b + 1)];
    if (below < above)
        return -1;
    if (above < below)
        return +1;
    return 0;
}

// Ties the template to homographies. HomographyForm::search comes through here, so the calculation
// and outside callers run the same search.
int LensModelCalculator::searchCoefficientH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                            const std::vector<double>& candidates, HomographyList& matrices,
                                            QnInterruptHook* hook, float start, float end, QnProgressSink* sink)
{
    return searchCoefficient<HomographyForm>(pairs, model, frame, candidates, matrices, hook, start, end, sink);
}

int LensModelCalculator::searchCoefficientF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                            const std::vector<double>& candidates, FundamentalList& matrices,
                                            QnInterruptHook* hook, float start, float end, QnProgressSink* sink)
{
    return searchCoefficient<FundamentalForm>(pairs, model, frame, candidates, matrices, hook, start, end, sink);
}

// The 1000 is a cap on the passes; alternate leaves earlier once a pass gains less than 1e-6.
void LensModelCalculator::alternateMultiH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                          HomographyList& matrices)
{
    alternate<HomographyForm>(pairs, model, frame, matrices, 1000, false);
}

void LensModelCalculator::alternateMultiF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                          FundamentalList& matrices)
{
    alternate<FundamentalForm>(pairs, model, frame, matrices, 1000, false);
}

// As alternateMultiH, but the distortion centre is fitted along with the coefficients and at most
// 50 passes are run.
void LensModelCalculator::alternateVariableH(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                             HomographyList& matrices)
{
    alternate<HomographyForm>(pairs, model, frame, matrices, 50, true);
}

void LensModelCalculator::alternateVariableF(const LensPairList& pairs, LensModel& model, const LensImageFrame& frame,
                                             FundamentalList& matrices)
{
    alternate<FundamentalForm>(pairs, model, frame, matrices, 50, true);
}

// Maps each match both ways, first to second through H and back through Hp, and takes the median
// of the combined errors. The cost therefore covers both images of the pair.
double LensModelCalculator::hMatrixError(const MatchList& matches, const vnl_matrix<double>& H)
{
    if (matches.empty())
        return FLT_MAX;
    // The pseudo-inverse exists even for a singular H, where a plain inverse does not.
    const vnl_matrix<double> Hp = vnl_svd<double>(H).pinverse();
    std::vector<float> errors;
    errors.reserve(matches.size());
    for (const FeatureMatch* m : matches) {
        const FeaturePosition a = m->first->getPosition(), b = m->second->getPosition();
        double t[4];
        homographyTransfer(H, Hp, a, b, t);
        // The errors of both directions are added per axis before squaring: 1 pixel off in x each
        // way and none in y gives ex = 2 and an error of 2 for the match, not the root of 2.
        const float ex = static_cast<float>(std::fabs(t[0] - b.x) + std::fabs(t[2] - a.x));
        const float ey = static_cast<float>(std::fabs(t[1] - b.y) + std::fabs(t[3] - a.y));
        errors.push_back(ex * ex + ey * ey);
    }
    return medianRoot(errors);
}

// Combines two epipolar distances per match, one from F and one from its transposed use, as the
// root of the sum of squares: 3 and 4 pixels make 5. The median keeps a minority of bad matches
// from dominating.
double LensModelCalculator::fMatrixError(const MatchList& matches, const Matrix33& F)
{
    if (matches.empty())
        return FLT_MAX;
    std::vector<float> errors;
    errors.reserve(matches.size());
    for (const FeatureMatch* m : matches) {
        const float d1 =
            static_cast<float>(epipolarDistanceTransposed(F, m->first->getPosition(), m->second->getPosition()));
        const float d2 = static_cast<float>(epipolarDistance(F, m->first->getPosition(), m->second->getPosition()));
        errors.push_back(d1 * d1 + d2 * d2);
    }
    return medianRoot(errors);
}

// A homography has nine entries but no fixed scale. The entry of largest magnitude is scaled to 1
// and held there, and the other eight are optimised. If H(2, 2) is the largest, v is 8 and x holds
// entries 0 to 7 in row order. H comes back in this scaling even when the minimiser did not run.
double LensModelCalculator::refineHMatrix(const MatchList& matches, vnl_matrix<double>& H)
{
    int v = 0;
    for (int i = 1; i < 9; ++i)
        if (std::fabs(H(static_cast<unsigned>(i / 3), static_cast<unsigned>(i % 3))) >
            std::fabs(H(static_cast<unsigned>(v / 3), static_cast<unsigned>(v % 3))))
            v = i;
    // Choosing the largest entry keeps the divisor as far from zero as the matrix allows.
    H /= H(static_cast<unsigned>(v / 3), static_cast<unsigned>(v % 3));
    vnl_vector<double> x(8);
    for (int i = 0, k = 0; i < 9; ++i)
        if (i != v)
            x[static_cast<unsigned>(k++)] = H(static_cast<unsigned>(i / 3), static_cast<unsigned>(i % 3));
    double gain = 0.0;
    // Four matches, at two values each, are the least that can determine the eight unknowns.
    if (2 * matches.size() >= 8) {
        LensDistortionHMatrixObjective objective(&matches, v);
        gain = minimise(objective, x);
    }
    // Walks the entries in the same order as the packing loop above; the two must stay in step, or
    // the values land in the wrong cells.
    for (int i = 0, k = 0; i < 9; ++i)
        H(static_cast<unsigned>(i / 3), static_cast<unsigned>(i % 3)) = i == v ? 1.0 : x[static_cast<unsigned>(k++)];
    return gain;
}

// Optimises all nine entries, in contrast to refineHMatrix, and handles the free scale by bringing
// the vector to unit length before and after. With fewer than nine matches F is merely rescaled.
double LensModelCalculator::refineFMatrix(const MatchList& matches, Matrix33& F)
{
    vnl_vector<double> x(9);
    for (unsigned i = 0; i < 9; ++i)
        x[i] = F(i / 3, i % 3);
    x.normalize();
    double gain = 0.0;
    if (matches.size() >= 9) {
        LensDistortionFMatrixObjective objective(&matches);
        gain = minimise(objective, x);
    }
    // The minimiser may have changed the length of x, which has no meaning for F.
    x.normalize();
    for (unsigned i = 0; i < 9; ++i)
        F(i / 3, i % 3) = x[i];
    return gain;
}

double LensModelCalculator::optimiseMultiH(const LensPairList& pairs, const HomographyList& matrices, LensModel& model,
                                           const LensImageFrame& frame)
{
    return optimiseLens<LensDistortionObjectiveHMulti>(pairs, matrices, model, frame, false);
}

double LensModelCalculator::optimiseMultiF(const LensPairList& pairs, const FundamentalList& matrices, LensModel& model,
                                           const LensImageFrame& frame)
{
    return optimiseLens<LensDistortionObjectiveFMulti>(pairs, matrices, model, frame, false);
}

double LensModelCalculator::optimiseVariableH(const LensPairList& pairs, const HomographyList& matrices,
                                              LensModel& model, const LensImageFrame& frame)
{
    return optimiseLens<LensDistortionObjectiveHVariable>(pairs, matrices, model, frame, true);
}

double LensModelCalculator::optimiseVariableF(const LensPairList& pairs, const FundamentalList& matrices,
                                              LensModel& model, const LensImageFrame& frame)
{
    return optimiseLens<LensDistortionObjectiveFVariable>(pairs, matrices, model, frame, true);
}

void LensModelCalculator::report(float value) const { reportTo(progressSink, value); }

// Runs the whole estimation for one Form: coarse search, fine search, then the refinements the
// flags ask for, each starting from the model and matrices the previous one left. Returns false if
// interrupted, in which case the model keeps what the finished stages wrote.
template <class Form>
bool LensModelCalculator::calculateWith(LensModel& model, const LensPairList& pairs, unsigned count, double minimum,
                                        double maximum)
{
    // Both extras depend on refineDistortion; without it the flags have no effect and the search
    // result is final.
    const bool second = estimateSecondCoefficient && refineDistortion;
    const bool centre = estimateCentre && refineDistortion;
    // Values the caller had in the model are dropped: the search starts with a single coefficient
    // and the centre at 0.
    model.coefficients.assign(1, 0.0f);
    model.centreX = model.centreY = 0.0f;
    const LensImageFrame frame = imageFrame(pairs);
    // Needs at least two candidates, which calculate has checked. A range of -0.5 to 0.5 with 11
    // candidates gives a step of 0.1.
    const double step = (maximum - minimum) / static_cast<double>(count - 1);
    std::vector<double> candidates(count);
    for (unsigned i = 0; i < count; ++i)
        candidates[i] = minimum + static_cast<double>(i) * step;

    const float firstEnd = second && centre ? 0.3f : 0.5f;
    report(0.0f);
    typename Form::Matrices matrices;
    const int t = Form::search(pairs, model, frame, candidates, matrices, interruptHook, 0.0f, firstEnd, progressSink);
    // An interrupted search returns 0 just like an undecided one, so the hook is polled again to
    // tell them apart.
    if (qnPollInterrupt(interruptHook))
        return false;
    if (t != 0) {
        const float fineEnd = !centre ? 1.0f : (second ? 0.5f : 0.8f);
        const double k0 = model.coefficient(0);
        // Covers one coarse step on the chosen side, in ascending order. With k0 = 0.2, step 0.1
        // and t = -1 this is 0.1 to 0.2, which the eleven points below divide into steps of 0.01.
        // Both ends are included, so k0 itself is scored again.
        const double from = t > 0 ? k0 : k0 + t * step, to = t > 0 ? k0 + t * step : k0;
        std::vector<double> fine(11);
        for (int j = 0; j <= 10; ++j)
            fine[static_cast<std::size_t>(j)] = from + j * (to - from) / 10.0;
        report(0.3f);
        matrices.clear();
        Form::search(pairs, model, frame, fine, matrices, interruptHook, firstEnd, fineEnd, progressSink);
        if (qnPollInterrupt(interruptHook))
            return false;
    }
    // Without a matrix for every pair (no candidate was taken) there is nothing to refine.
    for (const auto& m : matrices)
        if (!Form::isSet(m))
            return true;
    if (refineDistortion) {
        Form::alternateMulti(pairs, model, frame, matrices);
        if (qnPollInterrupt(interruptHook))
            return false;
    }
    // The second coefficient enters at 0, so this fit continues from the k1 just refined and then
    // moves both together.
    if (second) {
        model.setCoefficient(1, 0.0f);
        report(0.5f);
        Form::alternateMulti(pairs, model, frame, matrices);
        if (qnPollInterrupt(interruptHook))
            return false;
    }
    // The centre comes last, when the coefficients are already close; it starts from the 0 set at
    // the top.
    if (centre) {
        report(0.8f);
        Form::alternateVariable(pairs, model, frame, matrices);
        if (qnPollInterrupt(interruptHook))
            return false;
    }
    return true;
}

// Improves an existing model without resetting it. A search with the current k1 as its sole
// candidate serves to obtain the pair matrices for that lens; its direction is ignored. If that
// candidate is not taken, k1 becomes 0 and the function returns true without refining.
template <class Form> bool LensModelCalculator::refineWith(LensModel& model, const LensPairList& pairs)
{
    const LensImageFrame frame = imageFrame(pairs);
    const std::vector<double> single{static_cast<double>(model.coefficient(0))};
    report(0.0f);
    typename Form::Matrices matrices;
    Form::search(pairs, model, frame, single, matrices, interruptHook, 0.0f, 0.5f, progressSink);
    if (qnPollInterrupt(interruptHook))
        return false;
    for (const auto& m : matrices)
        if (!Form::isSet(m))
            return true;
    report(0.5f);
    Form::alternateMulti(pairs, model, frame, matrices);
    if (qnPollInterrupt(interruptHook))
        return false;
    if (estimateCentre) {
        report(0.8f);
        Form::alternateVariable(pairs, model, frame, matrices);
    }
    return true;
}

// False means unusable input or an interrupt. True does not promise that a lens was found: if no
// candidate was taken, it is returned with k1 at 0.
bool LensModelCalculator::calculate(LensModel& model, const LensPairList& pairs, unsigned candidates, double k1Minimum,
                                    double k1Maximum)
{
    // Two candidates at least make a step; the image frame comes from the first match's camera.
    if (!hasFrame(pairs) || candidates < 2)
        return false;
    return useHomographies ? calculateWith<HomographyForm>(model, pairs, candidates, k1Minimum, k1Maximum)
                           : calculateWith<FundamentalForm>(model, pairs, candidates, k1Minimum, k1Maximum);
}

bool LensModelCalculator::refine(LensModel& model, const LensPairList& pairs)
{
    if (!hasFrame(pairs))
        return false;
    return useHomographies ? refineWith<HomographyForm>(model, pairs) : refineWith<FundamentalForm>(model, pairs);
}

} // namespace MultiView
} // namespace Quennel
