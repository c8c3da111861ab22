// BLAS in the host runs on the calling thread only.
#pragma once

namespace Ambrel {

// The host's parallelism is its own thread pool and BLAS only sees small dense problems,
// so an OpenBLAS in the process is set to one thread; the
// environment carries the same setting to an OpenBLAS loaded later. Call first in main.
void useSingleThreadedBlas();

} // namespace Ambrel
