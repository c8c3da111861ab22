#pragma once

// Independent jobs of the stitch engine several at once.

#include <cstddef>
#include <functional>

namespace Qir {
namespace ImageStitcher {
namespace detail {

// The threads a round of count jobs may take: at most the processors the
// plug-ins may use.
std::size_t jobThreads(std::size_t count);

// Runs job(thread, i) for every i below count on `threads` threads (thread
// below threads; on the calling thread alone when threads is 1). The jobs
// must read nothing another one writes; each then gives what a lone run
// gives, whatever the threads. After every job has finished, the first one
// that threw (by index) rethrows.
void runJobs(std::size_t count, std::size_t threads, const std::function<void(std::size_t, std::size_t)>& job);

} // namespace detail
} // namespace ImageStitcher
} // namespace Qir
