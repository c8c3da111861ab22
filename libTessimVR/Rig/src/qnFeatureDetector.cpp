#include "libTessimVR/Rig/qnFeatureDetector.h"

#include "libTessimVR/MultiView/qnCamera.h"
#include "libTessimVR/MultiView/qnHarrisDetector.h"
#include "libTessimVR/MultiView/qnHarrisScaleSpace.h"

#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnPixelFunctors.h>
#include <libTessimVR/Base/qnDiagnostics.h>
#include <libTessimVR/Base/qnMultiThreader.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Tile.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <iostream>
#include <string>

namespace Quennel {
namespace Research {

using Norv::Image::Iop;

namespace {

Iop* imageInput(Norv::Image::Op* op, int input)
{
    if (!op)
        return nullptr;
    Iop* in = dynamic_cast<Iop*>(op->input(input));
    if (in)
        in->validate(true);
    return in;
}

} // namespace

MultiView::Camera* RigFeatureDetector::addInputCamera(MultiView::Sequence& sequence, int frame, float& scale, int input)
{
    Iop* in = imageInput(op_, input);
    if (!in || op_->aborted() || op_->cancelled())
        return nullptr;
    const Norv::Image::Format& f = in->format();
    const MultiView::Box2i box{f.x(), f.y(), f.r() - 1, f.t() - 1};
    scale = in->outputContext().scaleX();
    if (MultiView::Camera* old = sequence.findCamera(input, static_cast<double>(frame)))
        sequence.removeCamera(old);
    MultiView::Camera* camera =
        sequence.addCamera(input, box, static_cast<double>(frame), scale, static_cast<float>(f.pixel_aspect()));
    camera->keyFrame = true;
    return camera;
}

namespace {

// One camera's detection: its luminance is read on the calling thread (the host's inputs are
// asked one at a time, as before), the rest runs on a worker.
struct CameraJob {
    MultiView::Camera* camera = nullptr;
    int input = 0;
    float scale = 1.0f;
    QnTexture<float> luminance;
    bool read = false, detected = false;
    std::exception_ptr failure;
};

// The cameras side by side, one camera per worker at a time; each camera's detection runs
// inline on its worker and does not depend on the worker count, so neither do the features.
// A follow-up's tasks fill the workers that have no camera to detect.
class CameraJobRunner : public Quennel::Thread::Forker<CameraJobRunner> {
public:
    static constexpr std::size_t kMostAtOnce = 4;

    CameraJobRunner(RigFeatureDetector& detector, std::vector<std::unique_ptr<CameraJob>>& jobs,
                    DetectionFollowUp* followUp)
        : Forker<CameraJobRunner>(this), detector_(detector), jobs_(jobs), followUp_(followUp)
    {
        // A camera's detection holds tens of megabytes: at most kMostAtOnce cameras at once, and
        // no more than it takes to finish in as few turns as that allows (6 cameras: 3 at a time).
        std::size_t cameras = 0;
        for (const auto& job : jobs)
            cameras += job && job->read ? 1 : 0;
        const std::size_t workers = std::min<std::size_t>(kMostAtOnce, std::max(1, getNumThreads()));
        const std::size_t turns = std::max<std::size_t>(1, (cameras + workers - 1) / workers);
        atOnce_ = std::max<std::size_t>(1, (cameras + turns - 1) / turns);
        if (followUp_)
            for (std::size_t i = 0; i < jobs.size(); ++i)
                if (!jobs[i] || !jobs[i]->read)
                    followUp_->cameraDetected(static_cast<int>(i), false);
    }

    void detect()
    {
        if (!followUp_) {
            if (static_cast<std::size_t>(getThreadIndex()) >= atOnce_)
                return;
            for (std::size_t i = takeCamera(); i < jobs_.size(); i = takeCamera())
                detectCamera(*jobs_[i]);
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (detecting_ < atOnce_) {
                const std::size_t i = takeCamera();
                if (i < jobs_.size()) {
                    ++detecting_;
                    lock.unlock();
                    CameraJob& job = *jobs_[i];
                    detectCamera(job);
                    lock.lock();
                    --detecting_;
                    followUp_->cameraDetected(static_cast<int>(i), job.detected && !job.failure);
                    changed_.notify_all();
                    continue;
                }
            }
            const int task = followUp_->nextTask();
            if (task >= 0) {
                lock.unlock();
                followUp_->runTask(task);
                lock.lock();
                followUp_->taskDone(task);
                changed_.notify_all();
                continue;
            }
            if (task == DetectionFollowUp::kNoneLeft && detecting_ == 0 && next_ >= jobs_.size())
                return;
            changed_.wait(lock);
        }
    }

private:
    // The next camera to detect, jobs_.size() when none is left.
    std::size_t takeCamera()
    {
        std::size_t i = next_++;
        while (i < jobs_.size() && (!jobs_[i] || !jobs_[i]->read))
            i = next_++;
        return std::min(i, jobs_.size());
    }

    void detectCamera(CameraJob& job)
    {
        try {
            job.detected = detector_.detectFromLuminance(*job.camera, job.luminance, job.scale);
        } catch (...) {
            job.failure = std::current_exception();
        }
        job.luminance.releaseData();
    }

    RigFeatureDetector& detector_;
    std::vector<std::unique_ptr<CameraJob>>& jobs_;
    DetectionFollowUp* followUp_;
    std::size_t atOnce_ = 1;
    std::atomic<std::size_t> next_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t detecting_ = 0;
};

} // namespace

bool RigFeatureDetector::detectFeatures(MultiView::Sequence& sequence, int numberOfCameras, int frame)
{
    return detectFeatures(sequence, numberOfCameras, frame, nullptr);
}

bool RigFeatureDetector::detectFeatures(MultiView::Sequence& sequence, int numberOfCameras, int frame,
                                        DetectionFollowUp* followUp)
{
    if (numberOfCameras <= 0)
        return true;
    // One job per input, none where the input gives no camera.
    std::vector<std::unique_ptr<CameraJob>> jobs(static_cast<std::size_t>(numberOfCameras));
    try {
        // A failure while the inputs are read ends the loop at that camera: the cameras before
        // it are still detected, as one after another they would have been.
        std::exception_ptr readFailure;
        int readCount = 0;
        try {
            for (; readCount < numberOfCameras; ++readCount) {
                auto job = std::make_unique<CameraJob>();
                job->input = readCount;
                job->camera = addInputCamera(sequence, frame, job->scale, readCount);
                if (!job->camera)
                    continue;
                job->read = fetchLuminance(job->luminance, readCount);
                jobs[static_cast<std::size_t>(readCount)] = std::move(job);
            }
        } catch (...) {
            readFailure = std::current_exception();
        }
        CameraJobRunner runner(*this, jobs, followUp);
        runner.run(&CameraJobRunner::detect);
        // Reported in camera order as one camera after another would; a failure ends the loop
        // there, and the cameras after it are taken out as if never reached.
        for (int i = 0; i < numberOfCameras; ++i) {
            if (readFailure && i == readCount)
                std::rethrow_exception(readFailure);
            if (const CameraJob* job = jobs[static_cast<std::size_t>(i)].get()) {
                if (job->failure) {
                    for (std::size_t later = static_cast<std::size_t>(i) + 1; later < jobs.size(); ++later)
                        if (jobs[later])
                            sequence.removeCamera(jobs[later]->camera);
                    std::rethrow_exception(job->failure);
                }
                if (job->detected)
                    qnDiagnosticStream() << "Frame [" << frame << "] input [" << i
                                         << "] features = " << job->camera->features.size() << std::endl;
            }
            progress_.setProgressFraction(static_cast<double>(i + 1) / numberOfCameras);
        }
    } catch (Quennel::Exceptions::ExceptionI& e) {
        if (!op_->aborted() && !op_->cancelled())
            op_->error("%s", e.getMessage().c_str());
        return false;
    } catch (...) {
        return false;
    }
    return true;
}

void RigFeatureDetector::detectCameraFeatures(MultiView::Camera& camera, int frame, int input, float scale)
{
    QnTexture<float> texture;
    if (!fetchLuminance(texture, input))
        return;
    if (detectFromLuminance(camera, texture, scale))
        qnDiagnosticStream() << "Frame [" << frame << "] input [" << input << "] features = " << camera.features.size()
                             << std::endl;
}

bool RigFeatureDetector::detectFromLuminance(MultiView::Camera& camera, QnTexture<float>& texture, float scale)
{
    // Polled between the steps and inside the long ones, so that a stop is seen within a
    // level of the scale space rather than after the whole camera.
    const ProgressReporter interrupts = CreateProgressReporter(op_);
    QnInterruptHook hook = interrupts.interruptHook();
    if (qnPollInterrupt(&hook))
        return false;
    for (int y = 0; y < texture.height(); ++y) {
        float* row = &texture.at(0, y);
        for (int x = 0; x < texture.width(); ++x)
            row[x] = Quennel::PixelFunctor::LinearTosRGB::apply(row[x]);
    }
    MultiView::HarrisScaleSpace scaleSpace;
    {
        QnMipTex<float> mip;
        mip.assign(texture);
        scaleSpace.inputScale = scale;
        scaleSpace.interruptHook = &hook;
        scaleSpace.prepareResponseMaps = true;
        scaleSpace.build(mip);
    }
    MultiView::MultiScaleHarrisDetector detector;
    detector.edgeMargin = 0;
    detector.suppressionRadius = 2;
    detector.strengthWeight = 1.0f;
    detector.minSuppressionRadius = 2;
    detector.interruptHook = &hook;
    detector.findFeatures(camera, scaleSpace, kMaxCorners, false);
    if (qnPollInterrupt(&hook))
        return false;
    MultiView::computeKeypointDescriptors(camera, scaleSpace);
    return true;
}

bool RigFeatureDetector::isInputSizeAllowed(int w, int h)
{
    // Read unsigned, as the host hands sizes on: a negative side is a huge one.
    const unsigned uw = static_cast<unsigned>(w), uh = static_cast<unsigned>(h);
    return !((uw != 0 && uh > kMaxPixels / uw) || (uh != 0 && uw > kMaxPixels / uh));
}

bool RigFeatureDetector::fetchLuminance(QnTexture<float>& texture, int input)
{
    Iop* in = imageInput(op_, input);
    if (!in || op_->aborted() || op_->cancelled())
        return false;
    Iop* source = in;
    while (source && source->channels().empty())
        source = dynamic_cast<Iop*>(source->input(0));
    if (!source || (source->channels() & Norv::Image::ChannelSet(Norv::Image::Mask_RGB)).empty())
        return false;
    const Norv::Image::Box& data = in->info().box();
    const Norv::Image::Format& f = in->format();
    const int x0 = std::max(data.x(), f.x()), x1 = std::min(data.r(), f.r());
    const int y0 = std::max(data.y(), f.y()), y1 = std::min(data.t(), f.t());
    const int w = x1 - x0, h = y1 - y0;
    if (!isInputSizeAllowed(w, h)) {
        op_->error("Asked for too-large %d x %d input image", w, h);
        return false;
    }
    // A window without pixels is a camera without features, not a size to allocate.
    if (w <= 0 || h <= 0)
        return false;
    texture.x.size = w;
    texture.y.size = h;
    texture.allocate();
    texture.setOrigin(x0, y0);
    texture.x.start = x0;
    texture.y.start = y0;
    for (int y = 0; y < h; ++y)
        std::fill(&texture.at(0, y), &texture.at(0, y) + w, 0.0f);
    const Norv::Image::ChannelSet rgb(Norv::Image::Mask_RGB);
    for (int row = y0; row < y1; row += kStripeRows) {
        const int top = std::min(row + kStripeRows, y1);
        Norv::Image::GeneralTile tile(*in, Norv::Image::Box(x0, row, x1, top), rgb);
        for (int y = row; y < top; ++y) {
            if (op_->aborted() || in->aborted() || !tile.valid())
                return false;
            const float* r = tile.lookupLine(Norv::Image::Chan_Red, y);
            const float* g = tile.lookupLine(Norv::Image::Chan_Green, y);
            const float* b = tile.lookupLine(Norv::Image::Chan_Blue, y);
            if (!r || !g || !b)
                continue;
            float* out = &texture.at(0, y - y0);
            for (int x = x0; x < x1; ++x)
                out[x - x0] = 0.299f * r[x] + 0.587f * g[x] + 0.114f * b[x];
        }
    }
    return true;
}

void DetectFeatures(std::vector<std::vector<Feature>>& cameraFeatures, Norv::Image::Op* op, int numberOfCameras,
                    int frame)
{
    // A negative count would resize to a huge size: it means no cameras.
    const int n = std::max(numberOfCameras, 0);
    RigFeatureDetector detector(op);
    MultiView::Sequence sequence;
    detector.detectFeatures(sequence, n, frame);
    cameraFeatures.assign(static_cast<std::size_t>(n), {});
    for (int i = 0; i < n; ++i) {
        const MultiView::Camera* camera = sequence.findCamera(i, static_cast<double>(frame));
        if (!camera)
            continue;
        for (const MultiView::Feature* f : camera->features)
            cameraFeatures[i].emplace_back(f->getPosition().x, f->getPosition().y);
        qnDiagnosticStream() << " input: " << i << " features = " << cameraFeatures[i].size() << std::endl;
    }
}

} // namespace Research
} // namespace Quennel
