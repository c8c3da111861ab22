// Test hooks: launch log and the fill of new images.

#include <atomic>
#include <cstring>
#include <mutex>

#include "Internal.h"
#include "Qir/Testing.h"

namespace Qir {
namespace detail {
namespace {

// The atomics can be read without the mutex, which guards only log.
struct Hooks {
    std::atomic<bool> logOn{false};
    std::atomic<bool> fillOn{false};
    std::atomic<float> fill{0.f};
    std::mutex mutex;
    std::vector<QirTesting::Launch> log;
};

Hooks& hooks()
{
    static Hooks* h = new Hooks();
    return *h;
}

// Reads d.count consecutive values starting at d.offset, one byte each for bools and four bytes
// for the other types. memcpy avoids alignment demands on the block, and a double holds each int32
// or float exactly.
std::vector<double> valuesOf(const Cpu::ParamDecl& d, const std::uint8_t* block)
{
    std::vector<double> v;
    for (int i = 0; i < d.count; ++i) {
        const std::uint8_t* p = block + d.offset;
        if (d.type == JIT::ParamRecord::eBool) {
            v.push_back(p[i] ? 1.0 : 0.0);
        } else if (d.type == JIT::ParamRecord::eInt) {
            std::int32_t x;
            std::memcpy(&x, p + 4 * i, 4);
            v.push_back(x);
        } else {
            float x;
            std::memcpy(&x, p + 4 * i, 4);
            v.push_back(x);
        }
    }
    return v;
}

} // namespace

bool launchLogOn() { return hooks().logOn.load(std::memory_order_relaxed); }

// Does not look at the logOn flag, so the caller has to test launchLogOn first. Parameters and
// results land in one list, parameters first. The entry is built before locking to keep the locked
// part short.
void logLaunch(const std::string& variant, const Image::Box& region, int c0, int c1, const Cpu::KernelBody& body,
               const std::uint8_t* params, const std::uint8_t* results)
{
    QirTesting::Launch l;
    l.variant = variant;
    l.region = region;
    l.firstComponent = c0;
    l.endComponent = c1;
    for (const Cpu::ParamDecl& d : body.params)
        l.params.emplace_back(d.hash, valuesOf(d, params));
    for (const Cpu::ParamDecl& d : body.results)
        l.params.emplace_back(d.hash, valuesOf(d, results));
    Hooks& h = hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.log.push_back(std::move(l));
}

// Leaves value untouched when it returns false.
bool newImageFill(float& value)
{
    Hooks& h = hooks();
    if (!h.fillOn.load(std::memory_order_relaxed))
        return false;
    value = h.fill.load();
    return true;
}

} // namespace detail
} // namespace Qir

// Returns the first entry with this hash, so a parameter wins over a result with the same hash. An
// unknown hash gives an empty vector.
std::vector<double> QirTesting::Launch::param(std::uint64_t hash) const
{
    for (const auto& p : params)
        if (p.first == hash)
            return p.second;
    return {};
}

// Switching the log on or off keeps the entries already recorded.
void QirTesting::setLaunchLog(bool on) { Qir::detail::hooks().logOn = on; }

// Returns a copy, so later launches do not change what the caller holds.
std::vector<QirTesting::Launch> QirTesting::launchLog()
{
    auto& h = Qir::detail::hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.log;
}

void QirTesting::clearLaunchLog()
{
    auto& h = Qir::detail::hooks();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.log.clear();
}

void QirTesting::fillNewImagesWith(float value)
{
    auto& h = Qir::detail::hooks();
    h.fill = value;
    h.fillOn = true;
}

void QirTesting::clearFillNewImages() { Qir::detail::hooks().fillOn = false; }
