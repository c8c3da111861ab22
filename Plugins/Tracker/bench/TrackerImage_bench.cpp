// The tracker's pre-track and derivative filters on the courtyard panorama at
// 1024 x 512 x 3 floats (a generated texture when the footage is missing),
// each beside a yardstick run in the same process on the same floats and the
// same threads: the 7 x 7 Gaussian x-derivative (gaussFilter type 1, radius 3)
// against OpenCV's filter2D with that kernel and replicated borders, the 3 x 3
// median against medianBlur, and an empty ParallelJob over the rows against a
// oneTBB parallel_for over the same rows.

#include <TestSupport/RatioReport.h>

#include <Tracker/Convolution.h>
#include <Tracker/MedianFilter.h>
#include <Tracker/ParallelJob.h>

#include <Norv/Image/Thread.h>

#include <OpenImageIO/imageio.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Norv::Image::ImageBuffer;

// The picture and the kernel are made once and held in two forms, the tracker's own buffers and
// OpenCV matrices, so that each filter and its yardstick read equal input. The Gaussian and median
// benchmarks overwrite the same destinations, and no result is passed from one to the next. The
// two scheduling benchmarks leave the picture alone and only touch one int per row. Setup happens
// before the timed loops.
constexpr int kWidth = 1024, kHeight = 512, kDepth = 3;

// The panorama box-filtered down to 1024 x 512, or a texture of waves.
ImageBuffer<float> loadPicture()
{
    ImageBuffer<float> out;
    out.allocate(kWidth, kHeight, kDepth);
    const std::string file = std::string(TESSIM_SOURCE_DIR) + "/.cache/footage/courtyard.exr";
    auto in = OIIO::ImageInput::open(file);
    // A picture narrower or lower than the target would make fx or fy zero, leaving empty blocks
    // and a division by zero. Such a file, like one that can't be opened or read, falls through to
    // the waves.
    if (in && in->spec().width >= kWidth && in->spec().height >= kHeight) {
        const OIIO::ImageSpec spec = in->spec();
        std::vector<float> pixels(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
        if (in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, pixels.data())) {
            // Whole-number block sizes: 4096 x 2048 gives 4 x 4 blocks, each the mean of 16
            // samples. With a width of 2500, fx is 2 and the columns from 2048 on go unused.
            const int fx = spec.width / kWidth, fy = spec.height / kHeight;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    for (int c = 0; c < kDepth; ++c) {
                        // The channel index is clamped to the last one in the file, so a
                        // one-channel picture fills all three output channels with the same
                        // values.
                        float sum = 0;
                        for (int j = 0; j < fy; ++j)
                            for (int i = 0; i < fx; ++i)
                                sum += pixels[(static_cast<std::size_t>(y * fy + j) * spec.width + x * fx + i) *
                                                  spec.nchannels +
                                              std::min(c, spec.nchannels - 1)];
                        out.at(x, y, c) = sum / (fx * fy);
                    }
            std::printf("picture: %s at %d x %d x %d\n", file.c_str(), kWidth, kHeight, kDepth);
            return out;
        }
    }
    // The values stay between 0.25 and 0.75, and c shifts the phase so that the channels differ.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < kDepth; ++c)
                out.at(x, y, c) = 0.5f + 0.25f * std::sin(0.07f * x + c) * std::cos(0.05f * y - c);
    std::printf("picture: generated texture (no %s) at %d x %d x %d\n", file.c_str(), kWidth, kHeight, kDepth);
    return out;
}

struct Pictures {
    ImageBuffer<float> source = loadPicture(), destination;
    cv::Mat cvSource, cvDestination, cvKernel;
    Norv::Image::FilterKernel kernel = Norv::Image::FilterKernel(7, 7);
    Pictures()
    {
        destination.allocate(kWidth, kHeight, kDepth);
        // The inner Mat only borrows source.pixels; clone gives OpenCV its own memory. This relies
        // on the buffer being packed, with three interleaved floats per pixel and no padding
        // between rows.
        cvSource = cv::Mat(kHeight, kWidth, CV_32FC3, source.pixels).clone();
        cvDestination = cv::Mat(kHeight, kWidth, CV_32FC3);
        // This overload takes the radius before the type, the reverse of gaussFilter's order: 3 is
        // the radius, giving 2 * 3 + 1 = 7 cells a side, and 1 is the x-derivative.
        Norv::Image::FillGaussKernel(kernel, 3, 1, 1.0);
        cvKernel = cv::Mat(7, 7, CV_32F);
        // The kernel is copied without flipping, because convolveImage and filter2D both compute a
        // correlation. A flip would change the sign of this derivative.
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 7; ++j)
                cvKernel.at<float>(i, j) = kernel(i, j);
        // Both sides on the same number of threads.
        cv::setNumThreads(Norv::Image::Thread::numCPUs);
    }
};

Pictures& pictures()
{
    static Pictures p;
    return p;
}

void BM_TrackerGaussFilter(benchmark::State& state)
{
    Pictures& p = pictures();
    for (auto _ : state) {
        Norv::Image::gaussFilter(p.source, p.destination, 1, 3, 1.0);
        benchmark::DoNotOptimize(p.destination.pixels);
    }
}

void BM_OpenCVFilter2D(benchmark::State& state)
{
    Pictures& p = pictures();
    for (auto _ : state) {
        // The anchor (-1, -1) stands for the kernel's centre, and 0 is the value added to each
        // result.
        cv::filter2D(p.cvSource, p.cvDestination, CV_32F, p.cvKernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(p.cvDestination.data);
    }
}

void BM_TrackerMedianFilter9(benchmark::State& state)
{
    Pictures& p = pictures();
    for (auto _ : state) {
        Norv::Image::medianFilter9(p.source, p.destination, -1);
        benchmark::DoNotOptimize(p.destination.pixels);
    }
}

void BM_OpenCVMedianBlur(benchmark::State& state)
{
    Pictures& p = pictures();
    for (auto _ : state) {
        // For float images medianBlur takes only apertures 3 and 5.
        cv::medianBlur(p.cvSource, p.cvDestination, 3);
        benchmark::DoNotOptimize(p.cvDestination.data);
    }
}

// Worker index takes every count-th row: with 4 workers, worker 1 takes 1, 5, 9 and so on up to
// 509. Together the workers touch each row once, and no two share a row.
void emptyRows(unsigned index, unsigned count, void* data)
{
    int* rows = static_cast<int*>(data);
    for (int y = static_cast<int>(index); y < kHeight; y += static_cast<int>(count))
        benchmark::DoNotOptimize(rows[y]);
}

void BM_EmptyParallelJob(benchmark::State& state)
{
    std::vector<int> rows(kHeight, 0);
    // A new job is made and destroyed in each iteration, so its whole lifetime is timed. The rows
    // outlive it.
    for (auto _ : state)
        Norv::Image::ParallelJob job(&emptyRows, rows.data());
}

void BM_TBBParallelFor(benchmark::State& state)
{
    std::vector<int> rows(kHeight, 0);
    // The limit holds only while this object lives, so it must stay in scope around the loop. It
    // counts the calling thread as well.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism,
                                static_cast<std::size_t>(Norv::Image::Thread::numCPUs));
    for (auto _ : state)
        tbb::parallel_for(0, kHeight, [&](int y) { benchmark::DoNotOptimize(rows[y]); });
}

// Wall time is used because the default CPU time covers the main thread only and would leave out
// work done by the others.
BENCHMARK(BM_TrackerGaussFilter)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVFilter2D)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackerMedianFilter9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVMedianBlur)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmptyParallelJob)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TBBParallelFor)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // UseRealTime appends "/real_time" to the reported names, so the pairs have to carry that
    // suffix.
    return benchratio::runWithRatios(argc, argv,
                                     {{"BM_TrackerGaussFilter/real_time", "BM_OpenCVFilter2D/real_time"},
                                      {"BM_TrackerMedianFilter9/real_time", "BM_OpenCVMedianBlur/real_time"},
                                      {"BM_EmptyParallelJob/real_time", "BM_TBBParallelFor/real_time"}});
}
