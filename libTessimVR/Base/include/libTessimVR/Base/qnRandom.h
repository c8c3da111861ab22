#pragma once
// Deterministic pseudo-random numbers with the seed held by the caller, so that a run on
// the same data draws the same samples every time.
#include <cstdint>

// A value in [0, 32767]; the seed advances two steps.
int qnRandom(std::uint32_t& seed);
// The first of the two new seed values, all 32 bits; the seed advances two steps.
std::uint32_t qnRandomWord(std::uint32_t& seed);
// The library-wide seed (one unguarded global, for one thread at a time).
void qnSetRandomSeed(int seed);
int qnRandomGlobal();

// Multiply a qnRandom result by this for a number in [0, 1].
constexpr float kQnRandomScale = 3.0518509e-05f;
