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
#include <cstdio>
#include <exception>
#include <memory>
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

// One camera's share of the detection: the luminance is fetched on the calling thread (the
// host's tiles), the keypoints are found on a worker.
struct CameraJob {
    MultiView::Camera* camera = nullptr;
    float scale = 1.0f;
    QnTexture<float> texture;
    std::exception_ptr failure;
};

struct JobRun {
    Thread::MultiThreader threader;
    std::vector<std::unique_ptr<CameraJob>>* jobs = nullptr;
    std::atomic<std::size_t> next{0};
};

// Workers take cameras one at a time, so uneven cameras still share the workers; each camera's
// own loops then run inline on its worker, which gives the same keypoints as on any count.
void runJobs(void** args, int)
{
    JobRun& run = *static_cast<JobRun*>(args[0]);
    std::vector<std::unique_ptr<CameraJob>>& jobs = *run.jobs;
    for (std::size_t i = run.next++; i < jobs.size(); i = run.next++) {
        CameraJob& job = *jobs[i];
        try {
            RigFeatureDetector::findKeypoints(*job.camera, job.texture, job.scale);
        } catch (...) {
            job.failure = std::current_exception();
        }
        job.texture.releaseData();
    }
}

} // namespace

bool RigFeatureDetector::detectFeatures(MultiView::Sequence& sequence, int numberOfCameras, int frame)
{
    if (numberOfCameras <= 0)
        return true;
    try {
        std::vector<std::unique_ptr<CameraJob>> jobs;
        std::vector<int> jobOfInput(static_cast<std::size_t>(numberOfCameras), -1);
        for (int i = 0; i < numberOfCameras; ++i) {
            auto job = std::make_unique<CameraJob>();
            job->camera = addInputCamera(sequence, frame, job->scale, i);
            if (job->camera && fetchLuminance(job->texture, i)) {
                jobOfInput[static_cast<std::size_t>(i)] = static_cast<int>(jobs.size());
                jobs.push_back(std::move(job));
            }
        }
        JobRun run;
        run.jobs = &jobs;
        run.threader.run(&runJobs, std::vector<void*>{&run});
        // Reported in input order whatever order the workers finished in.
        for (int i = 0; i < numberOfCameras; ++i) {
            const int j = jobOfInput[static_cast<std::size_t>(i)];
            if (j >= 0) {
                const CameraJob& job = *jobs[static_cast<std::size_t>(j)];
                if (job.failure)
                    std::rethrow_exception(job.failure);
                printFeatureCount(*job.camera, frame, i);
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
    findKeypoints(camera, texture, scale);
    printFeatureCount(camera, frame, input);
}

void RigFeatureDetector::findKeypoints(MultiView::Camera& camera, QnTexture<float>& texture, float scale)
{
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
        scaleSpace.build(mip);
    }
    MultiView::MultiScaleHarrisDetector detector;
    detector.edgeMargin = 0;
    detector.suppressionRadius = 2;
    detector.strengthWeight = 1.0f;
    detector.minSuppressionRadius = 2;
    detector.findFeatures(camera, scaleSpace, kMaxCorners, false);
    MultiView::computeKeypointDescriptors(camera, scaleSpace);
}

void RigFeatureDetector::printFeatureCount(const MultiView::Camera& camera, int frame, int input)
{
    qnDiagnosticStream() << "Frame [" << frame << "] input [" << input << "] features = " << camera.features.size()
                         << std::endl;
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
