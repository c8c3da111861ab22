#include <libTessimVR/Rig/qnProgressReporter.h>

#include <Norv/Image/Op.h>

namespace Quennel {
namespace Research {

namespace {
// Reports to a host operator; the interval maps a stage's 0..1 onto a part
// of the host's progress bar.
class ProgressReporterImpl : public ProgressI {
public:
    explicit ProgressReporterImpl(Norv::Image::Op* op) : op_(op) {}

    // User text is an argument of a fixed format, so '%' shows verbatim.
    void setProgressMessage(const std::string& text) override { op_->progressMessage("%s", text.c_str()); }

    void setProgressInterval(double start, double end) override
    {
        // Written so that a NaN start gives 0 and a NaN end 1.
        start_ = start > 0.0 ? start : 0.0;
        end_ = end < 1.0 ? end : 1.0;
    }

    void setProgressFraction(double fraction) override
    {
        op_->progressFraction(start_ + fraction * (end_ - start_), 0);
    }

    void popupMessageBox(const std::string& text, bool isError) override
    {
        op_->message_f(isError ? '!' : 'i', "%s", text.c_str());
    }

    bool isInterrupted() override { return op_->aborted() || op_->cancelled(); }

private:
    Norv::Image::Op* op_;
    double start_ = 0.0;
    double end_ = 1.0;
};
} // namespace

ProgressI::~ProgressI() = default;

ProgressReporter::ProgressReporter() = default;

ProgressReporter::ProgressReporter(boost::shared_ptr<ProgressI> progress) : progress_(std::move(progress)) {}

ProgressReporter::~ProgressReporter() = default;

void ProgressReporter::setProgressMessage(const std::string& text)
{
    if (progress_)
        progress_->setProgressMessage(text);
}

void ProgressReporter::setProgressInterval(double start, double end)
{
    if (progress_)
        progress_->setProgressInterval(start, end);
}

void ProgressReporter::setProgressFraction(double fraction)
{
    if (progress_)
        progress_->setProgressFraction(fraction);
}

void ProgressReporter::popupMessageBox(const std::string& text, bool isError) const
{
    if (progress_)
        progress_->popupMessageBox(text, isError);
}

bool ProgressReporter::isInterrupted() const { return progress_ && progress_->isInterrupted(); }

QnInterruptHook ProgressReporter::interruptHook() const
{
    QnInterruptHook hook;
    if (progress_) {
        hook.userData = progress_.get();
        hook.poll = [](void* progress, int*) { return static_cast<ProgressI*>(progress)->isInterrupted() ? 1 : 0; };
    }
    return hook;
}

ProgressReporter CreateProgressReporter(Norv::Image::Op* op)
{
    // Without an operator there is nowhere to report: an empty reporter.
    if (!op)
        return ProgressReporter();
    return ProgressReporter(boost::shared_ptr<ProgressI>(new ProgressReporterImpl(op)));
}

} // namespace Research
} // namespace Quennel
