// Working records of the template matchers: the single-pattern record a track
// matches with, the key-frame record of two or more weighted key patterns,
// and the per-level sample lists of a pattern pyramid.
#pragma once

#include <Tracker/ImageBuffer.h>
#include <Tracker/MatchTypes.h>

#include <string>
#include <utility>
#include <vector>

namespace Norv {
namespace Image {

// Level algorithm of every matcher; any value other than 0 and 1 is
// InverseCompositionalLM.
enum MatchAlgorithm { LucasKanade = 0, InverseCompositional = 1, InverseCompositionalLM = 2 };

// What an LM level run derives from its pattern alone (the steepest-descent
// images, the Hessian and its diagonal), kept with the key it was made from so
// restarts and later frames with the same reference skip the filters; and the
// spare images a run warps each step into, swapped in when the step is accepted.
struct LevelPrep {
    ImageBuffer<float> pattern;
    SampleList samples;
    const void* model = nullptr;
    bool scaled = false;
    float key[4] = {};
    ImageBuffer<float> gx, gy; // of pattern, when gradients
    bool gradients = false;
    ImageBuffer<float> sd;
    MatchMatrix H, D;
    ImageBuffer<float> trialWarped, trialError;
    // Scratch of the runs, kept so that a run allocates nothing it had last time.
    ImageBuffer<float> error;
    MatchMatrix A;
    MatchVector work, s;
};

struct PatternMatchState {
    std::vector<ImageBuffer<float>> patternLevels;
    std::vector<SampleList> patternSamples;
    std::vector<ImageBuffer<float>> searchLevels;
    int searchOriginX = 0;
    int searchOriginY = 0;
    MatchVector params;
    MatchVector initialParams;
    ImageBuffer<float> warpedPattern;
    double epsilon = 0.01;
    int maxIter = 20;
    std::vector<LevelPrep> levelPreps; // one per level, for the LM runs

    // Diagnostics: pattern level i to prefix + "pat_" + i + ".mat", search
    // level i to "src_", and the samples of pattern level i to "pix_" as a
    // 0/1 image of that level's size.
    void writeMat(const std::string& prefix) const;
};

struct MultiPatternState {
    std::vector<std::vector<ImageBuffer<float>>> patternPyramids;
    std::vector<double> weights;
    std::vector<std::vector<SampleList>> patternSamples;
    std::vector<ImageBuffer<float>> searchLevels;
    int patternCount = 0;
    int levelCount = 0;
    std::vector<std::pair<int, int>> searchOrigins;
    std::vector<MatchVector> params;
    std::vector<MatchVector> params2;
    std::vector<ImageBuffer<float>> workImages;
    double epsilon = 0.01;
    int maxIter = 20;
};

// Coarser levels sample a pixel only where two or more samples of the next
// finer level fall; false when a level is left without samples.
bool buildLevelSamples(const std::vector<ImageBuffer<float>>& pyramid, const SampleList& fullResolution,
                       std::vector<SampleList>& levels);

} // namespace Image
} // namespace Norv
