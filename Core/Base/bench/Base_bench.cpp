// Speed of the paths that callers take per value: hashing bytes, comparing
// interned names, reaching a held value, looking up a Dictionary key.
#include <benchmark/benchmark.h>

#include <vector>

#include "Base/qnDictionary.h"
#include "Base/qnHash.h"

using namespace Quennel::Base;

static void HashAppend(benchmark::State& state)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        Hash h;
        h.append(bytes.data(), bytes.size());
        // digest() finalises a copy of the state, so each pass pays for set-up, append and final
        // stage; at 64 bytes these fixed costs weigh far more than at 1 << 20.
        benchmark::DoNotOptimize(h.digest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(HashAppend)->Arg(64)->Arg(1 << 20);

static void AtomCompare(benchmark::State& state)
{
    // Both texts are interned before the loop, so only two integer ids are compared inside it.
    const NameAtom<Dictionary> a("BenchmarkKeyA"), b("BenchmarkKeyB");
    for (auto _ : state)
        benchmark::DoNotOptimize(a < b);
}
BENCHMARK(AtomCompare);

static void AnyRef(benchmark::State& state)
{
    Any value;
    value.set(std::string("held"));
    // The held type equals the requested one, so ref() returns without searching the aliases.
    for (auto _ : state)
        benchmark::DoNotOptimize(&value.ref<std::string>());
}
BENCHMARK(AnyRef);

static void DictionaryLookup(benchmark::State& state)
{
    Dictionary d;
    d[DictionaryKeys::LongName] = "GPU";
    d[DictionaryKeys::NumCores] = Any();
    // The const reference selects the lookup that never inserts; through d, a missing key would
    // add an entry.
    const Dictionary& constD = d;
    for (auto _ : state)
        benchmark::DoNotOptimize(&constD[DictionaryKeys::LongName]);
}
BENCHMARK(DictionaryLookup);

BENCHMARK_MAIN();
