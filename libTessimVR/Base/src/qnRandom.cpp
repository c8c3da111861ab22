/*
 * A linear congruential generator modulo 2^32 whose state is the seed, so equal seeds repeat the
 * same sequence.
 */
#include <libTessimVR/Base/qnRandom.h>

namespace {

std::uint32_t libraryWideSeed = 0;

std::uint32_t step(std::uint32_t x) { return 1103515245u * x + 12345u; }

} // namespace

int qnRandom(std::uint32_t& seed)
{
    const std::uint32_t x1 = step(seed);
    const std::uint32_t x2 = step(x1);
    seed = x2;
    // Eight bits of each step, placed at bits 7 to 14 and 0 to 7, give 0 to 32767.
    return static_cast<int>((((x1 >> 16) & 0xFFu) << 7) ^ ((x2 >> 16) & 0xFFu));
}

std::uint32_t qnRandomWord(std::uint32_t& seed)
{
    // Advances the seed by two steps, as qnRandom does, but returns the first one whole.
    const std::uint32_t x1 = step(seed);
    seed = step(x1);
    return x1;
}

void qnSetRandomSeed(int seed) { libraryWideSeed = static_cast<std::uint32_t>(seed); }

int qnRandomGlobal() { return qnRandom(libraryWideSeed); }
