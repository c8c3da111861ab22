/*
 * Selects ray type tests, noise functions and sample patterns by name, comparing addresses and
 * never characters. A caller must therefore pass a pointer taken from kShadingNames; the same text
 * stored elsewhere matches nothing. The public overloads forward to two templates, which compare
 * the name with table entries and call the matching function. A name that matches nothing is not
 * reported: the noise result or the samples simply stay as they were.
 */
#include <Ray/qnRayNoise.h>
#include <Ray/qnRayShading.h>

namespace Quennel {
namespace Ray {

namespace {

// Named arrays, not literals: the linker may fold equal literals of other files into one,
// and these pointers must be the only ones that match.
const char kCameraRayText[] = "CameraRay";
const char kShadowRayText[] = "ShadowRay";
const char kDiffuseRayText[] = "DiffuseRay";
const char kGlossyRayText[] = "GlossyRay";
const char kReflectionRayText[] = "ReflectionRay";
const char kRefractionRayText[] = "RefractionRay";
const char kTransparentRayText[] = "TransparentRay";
const char kTransmissionRayText[] = "TransmissionRay";
const char kPerlinNoiseText[] = "PerlinNoise";
const char kUPerlinNoiseText[] = "UPerlinNoise";
const char kCellNoiseText[] = "CellNoise";
const char kUniformDistributionText[] = "UniformDistribution";
const char kStratifiedDistributionText[] = "StratifiedDistribution";
const char kMultiJitteredDistributionText[] = "MultiJitteredDistribution";

} // namespace

// The position is the meaning: isRayTypeName() indexes the table with the ray type itself, and the
// templates below use the index constants, so the order here must follow those constants. Ray type
// 1, for example, is the second entry. An entry left out at the end would become null and match a
// null name.
const char* const kShadingNames[kShadingNameCount] = {kCameraRayText,
                                                      kShadowRayText,
                                                      kDiffuseRayText,
                                                      kGlossyRayText,
                                                      kReflectionRayText,
                                                      kRefractionRayText,
                                                      kTransparentRayText,
                                                      kTransmissionRayText,
                                                      kPerlinNoiseText,
                                                      kUPerlinNoiseText,
                                                      kCellNoiseText,
                                                      kUniformDistributionText,
                                                      kStratifiedDistributionText,
                                                      kMultiJitteredDistributionText};

// The range is tested before the table is read, so a negative or too large type gives false, and
// the name of a noise or a distribution never counts as a ray type.
bool isRayTypeName(int32_t rayType, const char* name)
{
    return rayType >= 0 && rayType <= kTransmissionRayName && name == kShadingNames[rayType];
}

namespace {

// Leaves result untouched when no name matches, so the caller should set it beforehand. The types
// of result and in choose the overload at compile time.
template <typename R, typename I> void byName(R& result, const char* name, const I& in)
{
    if (name == kShadingNames[kPerlinNoiseName])
        perlinNoise(result, in);
    else if (name == kShadingNames[kUPerlinNoiseName])
        uperlinNoise(result, in);
    else if (name == kShadingNames[kCellNoiseName])
        cellNoise(result, in);
}

template <typename S>
void patternByName(SamplePattern& pattern, const char* name, const S& seed, std::mt19937& generator)
{
    // sampleCount is per axis: 4 writes 16 points, and samples must have room for them. A negative
    // count becomes 0, which writes none.
    const uint32_t n = pattern.sampleCount > 0 ? static_cast<uint32_t>(pattern.sampleCount) : 0u;
    // Handled before the seeding, because this pattern draws nothing and leaves the generator as
    // it was.
    if (name == kShadingNames[kUniformDistributionName]) {
        uniformDistribution(pattern.samples, n, n);
        return;
    }
    // Reseeding on each call makes the pattern depend on the seed and the count alone, whatever
    // was drawn before. It also happens for an unknown name or a count of 0, so the generator's
    // state changes even when no sample is written.
    generator.seed(sampleSeed(seed));
    if (name == kShadingNames[kStratifiedDistributionName])
        stratifiedDistribution(pattern.samples, n, n, generator);
    else if (name == kShadingNames[kMultiJitteredDistributionName])
        multiJitteredDistribution(pattern.samples, n, n, generator);
}

} // namespace

// Plain overloads for the nine pairs of result and input keep the template private to this file; a
// new pair also needs its noise functions.
void noiseByName(float& r, const char* name, const float& in) { byName(r, name, in); }
void noiseByName(float& r, const char* name, const Vec2f& in) { byName(r, name, in); }
void noiseByName(float& r, const char* name, const Vec3f& in) { byName(r, name, in); }
void noiseByName(Vec2f& r, const char* name, const float& in) { byName(r, name, in); }
void noiseByName(Vec2f& r, const char* name, const Vec2f& in) { byName(r, name, in); }
void noiseByName(Vec2f& r, const char* name, const Vec3f& in) { byName(r, name, in); }
void noiseByName(Vec3f& r, const char* name, const float& in) { byName(r, name, in); }
void noiseByName(Vec3f& r, const char* name, const Vec2f& in) { byName(r, name, in); }
void noiseByName(Vec3f& r, const char* name, const Vec3f& in) { byName(r, name, in); }

void sampleDistributionByName(SamplePattern& p, const char* name, const float& seed, std::mt19937& g)
{
    patternByName(p, name, seed, g);
}
void sampleDistributionByName(SamplePattern& p, const char* name, const Vec2f& seed, std::mt19937& g)
{
    patternByName(p, name, seed, g);
}
void sampleDistributionByName(SamplePattern& p, const char* name, const Vec3f& seed, std::mt19937& g)
{
    patternByName(p, name, seed, g);
}

} // namespace Ray
} // namespace Quennel
