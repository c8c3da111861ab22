#pragma once

// The stitching engine's progress sink: a message, the part [start, end] of
// the whole that the following fractions fill, and the host's abort state.

#include <string>

namespace Qir {
namespace ProgressReporter {

class ProgressReporterI {
public:
    virtual ~ProgressReporterI() {}
    virtual void setProgressMessage(const std::string& message) = 0;
    virtual void setProgressInterval(double start, double end) = 0;
    virtual void setProgressFraction(double fraction) = 0;
    virtual bool isInterrupted() = 0;
};

} // namespace ProgressReporter
} // namespace Qir
