#pragma once
// Runs body(i) for i in [begin, end) on the render threads (inline when the
// host is in deterministic single-thread mode). Stops handing out work once
// stop() holds. Exceptions of body are rethrown on the calling thread.
#include <functional>

namespace Norv {
namespace Image {

void parallelRange(int begin, int end, const std::function<void(int)>& body, const std::function<bool()>& stop);

} // namespace Image
} // namespace Norv
