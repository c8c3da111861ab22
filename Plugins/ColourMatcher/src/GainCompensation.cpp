/*
 * Finds one gain per camera, or one per camera and colour channel, that brings overlapping images
 * to a common level. Samples of the same spot seen by several cameras are added up as pair sums,
 * and a small linear system built from those sums yields the gains. The solver first solves on
 * luminance, then uses that result as the starting point for each channel, unless a single gain is
 * wanted. Calls must come in order: channel count, camera count, samples, then solve(), which
 * rescales the sums in place.
 */
#include <ColourMatcher/GainCompensation.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <vnl/algo/vnl_svd.h>

namespace Quennel {
namespace Research {

// The weights add up to 1, so a grey pixel keeps its value: 0.5 in all three channels gives 0.5.
float luma(float r, float g, float b) { return static_cast<float>(0.2126 * r + 0.7152 * g + 0.0722 * b); }

GainCompensationProblem::GainCompensationProblem() : error_(FLT_MAX) {}

// Starts a new problem: sums at zero, gains at 1. The huge error makes the solver's threshold
// tests pass, so that a first step is taken.
void GainCompensationProblem::setCameraCount(std::uint64_t n)
{
    cameraCount_ = n;
    const auto u = static_cast<unsigned>(n);
    A_.set_size(u, u);
    A_.fill(0.0f);
    N_.set_size(u);
    N_.fill(0.0f);
    gains_.set_size(u);
    gains_.fill(1.0f);
    C_.set_size(u, u);
    C_.fill(0);
    error_ = FLT_MAX;
}

// Leaves the problem without a size. Until setCameraCount() is called again, addSample() rejects
// every camera index.
void GainCompensationProblem::reset()
{
    cameraCount_ = 0;
    A_.clear();
    N_.clear();
    gains_.clear();
    alpha_ = 0.05f;
    beta_ = 0.01f;
}

void GainCompensationProblem::setSigmas(float alpha, float beta)
{
    alpha_ = alpha;
    beta_ = beta;
}

// Adds every pair of entries once. Three cameras make three pairs, so each camera's own value and
// its count in N_ go in twice; a sample with a single entry adds nothing.
void GainCompensationProblem::addSample(const std::vector<Value>& entries)
{
    const auto n = static_cast<std::int64_t>(cameraCount_);
    for (std::size_t p = 0; p < entries.size(); ++p) {
        for (std::size_t q = p + 1; q < entries.size(); ++q) {
            const std::int64_t a = entries[p].camera, b = entries[q].camera;
            if (a < 0 || b < 0 || a >= n || b >= n)
                continue; // a camera the problem was not sized for
            const auto ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
            const float product = entries[p].value * entries[q].value;
            A_(ua, ub) += product;
            A_(ub, ua) += product;
            A_(ua, ua) += entries[p].value;
            A_(ub, ub) += entries[q].value;
            N_[ua] += 1.0f;
            N_[ub] += 1.0f;
            C_(ua, ub) += 1;
            C_(ub, ua) += 1;
        }
    }
}

void GainCompensationProblem::addLumaSample(const OverlapSample& sample)
{
    std::vector<Value> values;
    for (const auto& e : sample.entries())
        values.push_back({e.camera, luma(e.rgb[0], e.rgb[1], e.rgb[2])});
    addSample(values);
}

// Adds a whole overlap at once, as if each of its samples had the mean values. A count of 100 with
// means 0.5 and 0.25 adds 12.5 to the cross terms, 50 and 25 to the diagonal and 100 to both
// counts. Both indices must lie below the camera count.
void GainCompensationProblem::addPairStatistics(int i, int j, int count, float meanI, float meanJ)
{
    const auto ui = static_cast<unsigned>(i), uj = static_cast<unsigned>(j);
    const float c = static_cast<float>(count);
    A_(ui, uj) += c * meanI * meanJ;
    A_(uj, ui) += c * meanI * meanJ;
    A_(ui, ui) += c * meanI;
    A_(uj, uj) += c * meanJ;
    N_[ui] += c;
    N_[uj] += c;
    C_(ui, uj) += count;
    C_(uj, ui) += count;
}

// The empty test is needed because an empty matrix has no maximum.
int GainCompensationProblem::maxPairCount() const { return C_.empty() ? 0 : C_.max_value(); }

// Rewrites the sums as if the samples had been multiplied by w. Diagonal terms are sums of single
// values and take one factor; cross terms are sums of products and take two. The gains gather the
// same factors, so they stay in step with the sums.
void GainCompensationProblem::scale(const vnl_vector<float>& w)
{
    const unsigned n = static_cast<unsigned>(cameraCount_);
    for (unsigned i = 0; i < n; ++i) {
        for (unsigned j = 0; j < n; ++j)
            A_(i, j) *= (i == j) ? w[i] : w[i] * w[j];
        gains_[i] *= w[i];
    }
}

void GainCompensationProblem::applyInitialGains(const vnl_vector<float>& g)
{
    if (g.size() != cameraCount_)
        return;
    scale(g);
}

// Takes one step: solves for a correction w, then applies it to sums and gains. Take both sigmas
// at 0.01 and one sample with values 0.5 and 0.25. The matrix is 20000 and 15000 on the diagonal
// with -2500 beside it, and the right side is 10000 twice. This gives w of about 0.596 and 0.766,
// or 0.778 and 1 once normalised: the darker camera keeps more.
void GainCompensationProblem::iterate(bool normalise, float alphaFactor)
{
    const unsigned n = static_cast<unsigned>(cameraCount_);
    if (n == 0)
        return;
    const float a = 1.0f / (alpha_ * alpha_);
    const float b = 1.0f / (beta_ * beta_);
    vnl_vector<float> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = N_[i] * a;

    vnl_matrix<float> M(n, n);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned j = 0; j < n; ++j)
            M(i, j) =
                (i == j) ? static_cast<float>((static_cast<double>(v[i]) + 2.0 * b * A_(i, i)) * 0.5) : -b * A_(i, j);
    // Adding the transpose doubles each term, which is why the diagonal was halved above.
    const vnl_matrix<float> S = M + M.transpose();
    // Sums that overflowed (or a NaN that reached them) have no solution, and
    // the decomposition would abort the process on them: no step, as for a
    // negative one.
    if (!S.is_finite() || !v.is_finite()) {
        error_ = 0.0f;
        return;
    }
    // The pseudo-inverse copes with a singular matrix, such as one with a zero row.
    vnl_svd<float> svd(S, 0.0);
    vnl_vector<float> w = svd.pinverse() * v;

    // A camera in no sample has a zero row and column, so its component is
    // 0, which would zero its gain (a black camera): it keeps its gain.
    for (unsigned i = 0; i < n; ++i)
        if (N_[i] == 0.0f)
            w[i] = 1.0f;

    // A negative gain is no usable answer. The zero error ends the solver's loop and the gains
    // stay as they were.
    if (w.min_value() < 0.0f) {
        error_ = 0.0f;
        return;
    }
    if (normalise)
        w /= w.max_value();
    float sum = 0.0f, sumSquares = 0.0f;
    for (unsigned i = 0; i < n; ++i) {
        sum += w[i];
        sumSquares += w[i] * w[i];
    }
    const float mean = sum / static_cast<float>(n);
    // The error is the variance of the step, so it nears 0 as all cameras get the same factor. For
    // 0.778 and 1 it is about 0.012.
    error_ = sumSquares / static_cast<float>(n) - mean * mean;
    scale(w);
    // Brings the largest gain back to 1, so that repeated steps do not let the overall level
    // drift.
    const float s = 1.0f / gains_.max_value();
    scale(vnl_vector<float>(n, s));
    if (static_cast<double>(alpha_) > 0.001)
        alpha_ *= alphaFactor;
}

GainCompensationSolver::GainCompensationSolver() : channels_(3) {}

void GainCompensationSolver::reset()
{
    cameraCount_ = 0;
    luminance_.reset();
    for (auto& c : channels_)
        c.reset();
}

void GainCompensationSolver::setCameraCount(std::uint64_t n)
{
    cameraCount_ = n;
    luminance_.setCameraCount(n);
    for (auto& c : channels_)
        c.setCameraCount(n);
}

// Channels added here have no size yet, so setCameraCount() must follow before samples are added.
void GainCompensationSolver::setChannelCount(std::uint64_t k)
{
    channels_.resize(static_cast<std::size_t>(k));
    channelCount_ = k;
}

void GainCompensationSolver::addSample(const OverlapSample& sample)
{
    // Luminance is always collected, as both modes of solve() begin with it.
    luminance_.addLumaSample(sample);
    if (singleGain_)
        return;
    for (std::size_t c = 0; c < channels_.size() && c < 3; ++c) {
        std::vector<GainCompensationProblem::Value> values;
        for (const auto& e : sample.entries())
            values.push_back({e.camera, e.rgb[c]});
        channels_[c].addSample(values);
    }
}

GainCompensationSolver::Gains GainCompensationSolver::solve()
{
    const auto n = static_cast<std::size_t>(cameraCount_);
    // Without samples the step is 0 and its normalisation divides by 0.
    if (n == 0 || luminance_.maxPairCount() == 0)
        return {};
    Gains result(n, {1.0f, 1.0f, 1.0f});
    luminance_.setSigmas(0.01f, 0.01f);
    if (std::fabs(luminance_.error()) > 1e-8f)
        luminance_.iterate(true, 1.0f);
    const vnl_vector<float> g = luminance_.gains();
    // Dividing by the mean makes the gains average 1 over the cameras: 0.778 and 1 become 0.875
    // and 1.125.
    const float mean = g.sum() / static_cast<float>(n);
    if (singleGain_) {
        for (std::size_t k = 0; k < n; ++k) {
            const float gk = g[static_cast<unsigned>(k)] / mean;
            result[k] = {gk, gk, gk};
        }
        return result;
    }
    for (std::size_t c = 0; c < channels_.size() && c < 3; ++c) {
        GainCompensationProblem& p = channels_[c];
        p.setSigmas(0.01f, 0.01f);
        // Starts the channel from the luminance gains, so its own steps only have to correct the
        // remaining colour difference.
        p.applyInitialGains(g);
        for (int step = 0; step < 2 && std::fabs(p.error()) > 1e-6f; ++step)
            p.iterate(true, 1.0f);
        // Uses the luminance mean for all channels. A mean per channel would cancel differences in
        // level between them.
        for (std::size_t k = 0; k < n; ++k)
            result[k][c] = p.gains()[static_cast<unsigned>(k)] / mean;
    }
    return result;
}

} // namespace Research
} // namespace Quennel
