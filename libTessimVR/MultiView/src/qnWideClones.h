#pragma once
// Marks a hot loop's function for an AVX2 clone beside the baseline, chosen when the program
// loads. AVX2 alone enables no fused multiply-add, so both clones give the same bits. The
// thread sanitiser instruments the clones' resolver, which the loader runs before the
// sanitiser's runtime is up: such builds keep the baseline only.
#if defined(__SANITIZE_THREAD__)
#define QN_WIDE_CLONES
#else
#define QN_WIDE_CLONES __attribute__((target_clones("avx2", "default")))
#endif
