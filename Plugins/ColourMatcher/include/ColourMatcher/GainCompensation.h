#pragma once
// Per-camera gains from overlap samples: pairwise statistics of the sample
// values, a regularised least-squares step solved with a pseudo-inverse, and
// the solver that runs one problem on luma and, for colour matching, one per
// channel. Single precision throughout.
#include <array>
#include <cstdint>
#include <vector>

#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

namespace Quennel {
namespace Research {

// Window means of the cameras that see one scene point.
class OverlapSample {
public:
    struct Entry {
        std::int64_t camera;
        std::array<float, 3> rgb;
    };
    void add(std::int64_t camera, float r, float g, float b) { entries_.push_back({camera, {r, g, b}}); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// 0.2126 R + 0.7152 G + 0.0722 B, in double, stored as float.
float luma(float r, float g, float b);

class GainCompensationProblem {
public:
    struct Value {
        std::int64_t camera;
        float value;
    };
    GainCompensationProblem();
    void setCameraCount(std::uint64_t n);
    // Empties the statistics; the pair counts and the error stay.
    void reset();
    void setSigmas(float alpha, float beta);
    void addSample(const std::vector<Value>& entries);
    void addLumaSample(const OverlapSample& sample);
    void addPairStatistics(int i, int j, int count, float meanI, float meanJ);
    void applyInitialGains(const vnl_vector<float>& g);
    void iterate(bool normalise, float alphaFactor);

    std::uint64_t cameraCount() const { return cameraCount_; }
    const vnl_vector<float>& gains() const { return gains_; }
    float error() const { return error_; }
    float alpha() const { return alpha_; }
    int pairCount(int i, int j) const { return C_(static_cast<unsigned>(i), static_cast<unsigned>(j)); }
    int maxPairCount() const;

private:
    void scale(const vnl_vector<float>& w);

    std::uint64_t cameraCount_ = 0;
    float alpha_ = 0.05f;
    float beta_ = 0.01f;
    vnl_matrix<float> A_;
    vnl_vector<float> N_;
    vnl_vector<float> gains_;
    vnl_matrix<int> C_;
    float error_;
};

class GainCompensationSolver {
public:
    using Gains = std::vector<std::array<float, 3>>;
    GainCompensationSolver();
    void reset();
    void setCameraCount(std::uint64_t n);
    void setChannelCount(std::uint64_t k);
    void setSingleGain(bool on) { singleGain_ = on; }
    bool singleGain() const { return singleGain_; }
    void addSample(const OverlapSample& sample);
    void applyInitialGains(const vnl_vector<float>& g) { luminance_.applyInitialGains(g); }
    // Empty when no sample reached the solver (the gains would be 0 / 0).
    Gains solve();

    const GainCompensationProblem& luminance() const { return luminance_; }
    const std::vector<GainCompensationProblem>& channels() const { return channels_; }

private:
    std::uint64_t cameraCount_ = 0;
    std::uint64_t channelCount_ = 3;
    bool singleGain_ = true;
    GainCompensationProblem luminance_;
    std::vector<GainCompensationProblem> channels_;
};

} // namespace Research
} // namespace Quennel
