#pragma once
// Progress, message boxes and interruption for the library's long
// computations, without knowing the host. An empty reporter ignores every
// call and is never interrupted, so algorithms also run without a host.
#include <libTessimVR/Rig/qnTessimVRExport.h>

#include <libTessimVR/Base/qnInterruptible.h>

#include <boost/shared_ptr.hpp>

#include <string>

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class QN_TESSIMVR_EXPORT ProgressI {
public:
    virtual ~ProgressI();
    virtual void setProgressMessage(const std::string& text) = 0;
    // The caller's fractions 0..1 map onto [start, end] of the host's bar.
    virtual void setProgressInterval(double start, double end) = 0;
    virtual void setProgressFraction(double fraction) = 0;
    virtual void popupMessageBox(const std::string& text, bool isError) = 0;
    // Also asked from worker threads (through interruptHook()), so it must be thread-safe.
    virtual bool isInterrupted() = 0;
};

// A value handle: copies share one ProgressI, the last one destroys it.
class QN_TESSIMVR_EXPORT ProgressReporter {
public:
    ProgressReporter();
    explicit ProgressReporter(boost::shared_ptr<ProgressI> progress);
    ~ProgressReporter();

    void setProgressMessage(const std::string& text);
    void setProgressInterval(double start, double end);
    void setProgressFraction(double fraction);
    void popupMessageBox(const std::string& text, bool isError) const;
    bool isInterrupted() const;
    // A hook that polls isInterrupted() for the library's loops; it must not outlive the
    // reporter. An empty reporter's hook is never interrupted.
    QnInterruptHook interruptHook() const;

private:
    boost::shared_ptr<ProgressI> progress_;
};

// Reports to a host operator, interval [0, 1]. The operator must outlive
// every copy of the reporter. A null operator gives an empty reporter.
QN_TESSIMVR_EXPORT ProgressReporter CreateProgressReporter(Norv::Image::Op* op);

} // namespace Research
} // namespace Quennel
