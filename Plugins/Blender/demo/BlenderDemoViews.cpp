// The demo's rig of lat-long views and its figures. `cut PANORAMA DIR`
// writes DIR/feather/cam1..4.exr (the panorama with alpha masks of four
// longitude sectors, feathered over 20 degrees) and DIR/hard/cam1..4.exr
// (hard masks, cam2 10 % brighter). `measure PANORAMA RESULT` prints the
// PSNR of the result against the panorama (after a least-squares scale,
// clamped to [0, 1]) and the seam step of cam2's sector.
#include <ambrel/ImageFile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kSectors = 4;

// Weight of sector k (centred on 90 k + 45 degrees) at longitude lon.
float sectorWeight(int k, double lon, double overlap)
{
    // Distance in degrees from the sector's centre, the short way round. For k = 0 and lon = 350,
    // 350 - 45 + 540 = 845, modulo 360 is 125, minus 180 is -55, so 55 degrees. Adding 540 also
    // keeps the argument of fmod positive.
    const double d = std::fabs(std::fmod(lon - (90.0 * k + 45.0) + 540.0, 360.0) - 180.0);
    // Hard masks are handled apart because the ramp below divides by the overlap.
    if (overlap <= 0)
        return d < 45.0 ? 1.f : 0.f;
    // With an overlap of 20 the weight is 1 up to 35 degrees from the centre, 0.5 at the border of
    // 45 and 0 from 55 on. Two neighbours add up to 1 throughout their overlap.
    return static_cast<float>(std::clamp((45.0 + overlap / 2 - d) / overlap, 0.0, 1.0));
}

// Returns a reference into the file, so callers keep the file in a named variable. The file must
// have at least one view.
const Ambrel::ImageView& firstView(const Ambrel::ImageFile& f) { return f.views.front(); }

int channel(const Ambrel::ImageView& v, const char* name)
{
    const int i = v.channelIndex(name);
    if (i < 0)
        throw std::runtime_error(std::string("no channel ") + name);
    return i;
}

void cut(const std::string& panorama, const std::filesystem::path& dir)
{
    const Ambrel::ImageFile srcFile = Ambrel::readImageFile(panorama);
    const Ambrel::ImageView& src = firstView(srcFile);
    // Channels are found by name, since the input may store them in another order or between
    // others; n is the step from pixel to pixel.
    const int rgb[3] = {channel(src, "R"), channel(src, "G"), channel(src, "B")};
    const std::size_t n = src.channels.size();
    for (int hard = 0; hard < 2; ++hard) {
        const std::filesystem::path out = dir / (hard ? "hard" : "feather");
        std::filesystem::create_directories(out);
        for (int k = 0; k < kSectors; ++k) {
            // k counts from 0, so 1 is cam2.
            const float gain = hard && k == 1 ? 1.1f : 1.f;
            Ambrel::ImageFile file;
            Ambrel::ImageView v;
            v.width = src.width;
            v.height = src.height;
            v.channels = {"R", "G", "B", "A"};
            v.pixels.assign(std::size_t(v.width) * v.height * 4, 0.f);
            for (int x = 0; x < v.width; ++x) {
                // Taken at the pixel centre and only once per column, since the mask does not
                // change with y.
                const float a = sectorWeight(k, (x + 0.5) * 360.0 / v.width, hard ? 0.0 : 20.0);
                for (int y = 0; y < v.height; ++y) {
                    float* p = v.row(y) + x * 4;
                    for (int c = 0; c < 3; ++c)
                        p[c] = src.row(y)[x * n + rgb[c]] * gain;
                    // Alpha is stored beside the full colour, which is not multiplied by it.
                    p[3] = a;
                }
            }
            file.views.push_back(std::move(v));
            Ambrel::writeImageFile((out / ("cam" + std::to_string(k + 1) + ".exr")).string(), file,
                                   Ambrel::SampleType::Float);
        }
    }
}

void measure(const std::string& panorama, const std::string& result)
{
    const Ambrel::ImageFile originalFile = Ambrel::readImageFile(panorama);
    const Ambrel::ImageView& a = firstView(originalFile);
    const Ambrel::ImageFile resultFile = Ambrel::readImageFile(result);
    const Ambrel::ImageView& b = firstView(resultFile);
    if (a.width != b.width || a.height != b.height)
        throw std::runtime_error("the result is not the size of the panorama");
    const int ca[3] = {channel(a, "R"), channel(a, "G"), channel(a, "B")};
    const int cb[3] = {channel(b, "R"), channel(b, "G"), channel(b, "B")};
    const std::size_t na = a.channels.size(), nb = b.channels.size();
    const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
    // Least-squares scale of the result onto the original, both clamped.
    double ab = 0, bb = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double u = clamp01(a.row(y)[x * na + ca[c]]), w = clamp01(b.row(y)[x * nb + cb[c]]);
                ab += u * w;
                bb += w * w;
            }
    // The scale that minimises the squared difference is the sum of u * w over the sum of w * w. A
    // result at half brightness, 0.4 for 0.8, gives 0.32 / 0.16 = 2. An all-black result keeps the
    // scale 1 to avoid dividing by zero.
    const double s = bb > 0 ? ab / bb : 1.0;
    double se = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = clamp01(s * clamp01(b.row(y)[x * nb + cb[c]])) - clamp01(a.row(y)[x * na + ca[c]]);
                se += d * d;
            }
    const double mse = se / (3.0 * a.width * a.height);
    // Seam step: mean jump of result / original luminance across the two
    // edges of cam2's sector, over rows where the original is not black.
    const auto lum = [](const Ambrel::ImageView& v, const int* ch, std::size_t n, int x, int y) {
        const float* p = v.row(y) + x * n;
        return 0.2126 * p[ch[0]] + 0.7152 * p[ch[1]] + 0.0722 * p[ch[2]];
    };
    double step = 0;
    int count = 0;
    // Cam2 covers 90 to 180 degrees, so its edges lie at a quarter and a half of the width. At
    // 2048 pixels the columns 511 and 512, then 1023 and 1024, are compared.
    for (int seam : {a.width / 4, a.width / 2})
        for (int y = 0; y < a.height; ++y) {
            const double l0 = lum(a, ca, na, seam - 1, y), l1 = lum(a, ca, na, seam, y);
            if (l0 < 1e-3 || l1 < 1e-3)
                continue;
            // Dividing by the original removes the picture's own contrast, so only the jump added
            // by the blend counts: ratios of 1.1 and 1.0 give a step of 0.1.
            step += std::fabs(lum(b, cb, nb, seam, y) / l1 - lum(b, cb, nb, seam - 1, y) / l0);
            ++count;
        }
    // The peak is 1, so a mean squared error of 0.0001 prints as 40 dB. Identical images would
    // give infinity and print 99 instead.
    std::printf("%s: PSNR %.1f dB, seam step %.4f\n", result.c_str(), mse > 0 ? 10.0 * std::log10(1.0 / mse) : 99.0,
                count ? step / count : 0.0);
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        if (what == "cut" && argc == 4)
            cut(argv[2], argv[3]);
        else if (what == "measure" && argc == 4)
            measure(argv[2], argv[3]);
        else {
            std::fprintf(stderr, "usage: %s cut PANORAMA DIR | measure PANORAMA RESULT\n", argv[0]);
            // A wrong command line returns 2, while a failure during the work returns 1.
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
