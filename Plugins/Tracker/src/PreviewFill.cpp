// The 8-bit colour fill of the tracker's previews and key-frame thumbnails.
#include <Tracker/ImageBuffer.h>

#include <Tracker/ImageBufferUtils.h>

#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <vector>

namespace Norv {
namespace Image {

// Reads the source a row at a time and stores packed red, green and blue bytes. Each value is
// multiplied by the gain, raised to 1 / gamma and then converted by the table. Both ends of the
// ranges are included.
template <>
void ImageBuffer<unsigned char>::FillBuffer(Iop* source, int x0, int x1, int y0, int y1, float gain, float gamma,
                                            const LUT* table, bool noValidate)
{
    // A gamma of 2 gives the exponent 0.5. A gamma near 0 would divide by zero and takes the
    // largest float instead.
    const float p = std::fabs(gamma) > 1e-6f ? 1.f / gamma : FLT_MAX;
    if (!table)
        table = LUT::getLut(0);
    if (x1 < x0 || y1 < y0) {
        std::cerr << "ImageBuffer::FillBuffer invalid dimensions " << std::endl;
        return;
    }
    if (!source)
        return;
    // Held from validation to the request and released before the rows are read, so other fills
    // can set up during the slow part. An abort thrown in between releases it too.
    std::unique_lock<std::recursive_mutex> setup(sourceSetupMutex());
    if (!noValidate) {
        source->invalidate();
        source->validate(true);
    }
    throwIfFillAborted(this);
    const int w = x1 - x0 + 1, h = y1 - y0 + 1;
    resize(w, h, 3);
    originX = x0;
    originY = y0;
    fullWidth = source->format().width();
    fullHeight = source->format().height();
    lut = const_cast<LUT*>(table);

    const ChannelSet rgb(Mask_RGB);
    source->forget_request();
    // The request's right and top edges are exclusive, hence the + 1.
    source->request(x0, y0, x1 + 1, y1 + 1, rgb, 1);
    setup.unlock();
    Row row(x0, x1 + 1);
    // With neither gain nor gamma to apply, the row is converted in place without a copy.
    const bool direct = p == 1.f && gain == 1.f;
    std::vector<float> values(static_cast<std::size_t>(w));
    // The table's row conversion gives its single values' bytes, a row at a
    // time: the three channels' bytes side by side, then interleaved at once.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(w) * 3);
    for (int y = y0; y <= y1; ++y) {
        source->get(y, x0, x1 + 1, rgb, row);
        unsigned char* dst = pixels + static_cast<long>(y - y0) * rowStride;
        for (int c = 0; c < 3; ++c) {
            // The row is indexed by the frame's x, so x0 leads to the first wanted pixel.
            const float* src = row[static_cast<Channel>(Chan_Red + c)] + x0;
            if (!direct) {
                for (int i = 0; i < w; ++i) {
                    const float v = src[i] * gain;
                    values[i] = gamma == 1.f ? v : std::pow(v, p);
                }
                src = values.data();
            }
            table->to_byte(bytes.data() + static_cast<std::size_t>(c) * w, src, w);
        }
        const unsigned char *r = bytes.data(), *g = r + w, *b = g + w;
        for (int i = 0; i < w; ++i, dst += 3) {
            dst[0] = r[i];
            dst[1] = g[i];
            dst[2] = b[i];
        }
    }
}

} // namespace Image
} // namespace Norv
