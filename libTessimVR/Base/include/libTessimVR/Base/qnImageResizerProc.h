#pragma once
// Resamples a float texture into one of another size by independent scales: point
// sampling, bilinear, or the source's kernel manager (filter 4). Destination pixel (x, y)
// reads the source around ((x + 0.5) / scale x, (y + 0.5) / scale y).
//
// Source columns and weights are computed directly per column once per call and the row
// position directly per row, instead of running sums from a worker's first row, so that
// results never depend on how the rows are split among workers.
#include <cmath>
#include <vector>

#include "qnImgProc.h"
#include "qnKernel.h"

class QnTestClass {
public:
    int testValue = 0;
};

template <class S = float, class SC = S, class D = float, class DC = D>
class QnImageResizerProc : public QnImgProc2<QnTexture<S, SC>, QnTexture<D, DC>>, public QnTestClass {
public:
    float scaleX = 1.0f;
    float scaleY = 1.0f;
    int filter = 0; // 1 bilinear, 4 kernel filter, anything else point sampling

    void onSetup() override
    {
        if (!(scaleX > 0.0f && scaleY > 0.0f) || !std::isfinite(1.0f / scaleX) || !std::isfinite(1.0f / scaleY))
            throw Quennel::Exceptions::BadValue(QN_THROW_SITE("TessimCore/Processor/include/qnImageResizerProc"),
                                                "QnImageResizerProc scales must be positive");
        qnRequireTexture(this->input, "TessimCore/Processor/include/qnImageResizerProc", __LINE__);
    }

    void processRows() override
    {
        const QnTexture<S, SC>& src = *this->input;
        QnTexture<D, DC>& dst = *this->output;
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        if (c1 <= c0)
            return;
        if (filter == 4)
            kernelRows(src, dst, r0, r1, c0, c1);
        else if (filter == 1)
            bilinearRows(src, dst, r0, r1, c0, c1);
        else
            pointRows(src, dst, r0, r1, c0, c1);
    }

private:
    void pointRows(const QnTexture<S, SC>& src, QnTexture<D, DC>& dst, int r0, int r1, int c0, int c1) const
    {
        std::vector<int> column(static_cast<std::size_t>(c1 - c0));
        for (int x = c0; x < c1; ++x)
            column[x - c0] = src.x.map(static_cast<int>(std::floor((x + 0.5f) / scaleX)) - src.x.origin);
        for (int y = r0; y < r1; ++y) {
            const int j = src.y.map(static_cast<int>(std::floor((y + 0.5f) / scaleY)) - src.y.origin);
            D* out = dst.processingPixel(c0, y);
            for (int i = 0; i < c1 - c0; ++i)
                out[i] = static_cast<D>(src.fetch(column[i], j));
        }
    }

    void bilinearRows(const QnTexture<S, SC>& src, QnTexture<D, DC>& dst, int r0, int r1, int c0, int c1) const
    {
        if (src.x.size <= 0 || src.y.size <= 0)
            QnTextureDetail::throwZeroResolution(51);
        struct Column {
            int a, b;
            float t;
        };
        std::vector<Column> columns(static_cast<std::size_t>(c1 - c0));
        for (int x = c0; x < c1; ++x) {
            const float u = (x + 0.5f) / scaleX - 0.5f;
            const float e = std::floor(u);
            const int ie = static_cast<int>(e) - src.x.origin;
            columns[x - c0] = {src.x.map(ie), src.x.map(ie + 1), u - e};
        }
        for (int y = r0; y < r1; ++y) {
            const double v = (y + 0.5) / static_cast<double>(scaleY) - 0.5;
            const double b = std::floor(v);
            const float s = static_cast<float>(v - b);
            const int ib = static_cast<int>(b) - src.y.origin;
            const int ja = src.y.map(ib), jb = src.y.map(ib + 1);
            D* out = dst.processingPixel(c0, y);
            for (int i = 0; i < c1 - c0; ++i) {
                const Column& c = columns[static_cast<std::size_t>(i)];
                const SC p00 = src.fetch(c.a, ja), p10 = src.fetch(c.b, ja), p01 = src.fetch(c.a, jb),
                         p11 = src.fetch(c.b, jb);
                out[i] =
                    static_cast<D>(p00 + (p10 - p00) * c.t + (p01 - p00) * s + (p11 - p01 - p10 + p00) * (c.t * s));
            }
        }
    }

    void kernelRows(const QnTexture<S, SC>& src, QnTexture<D, DC>& dst, int r0, int r1, int c0, int c1)
    {
        QnKernelManager* k = src.kernelManager;
        // A manager without a slot per worker would share tap buffers: bilinear then.
        const bool useKernel = k && k->getSlotCount() >= this->getNumThreads();
        const int slot = this->getThreadIndex();
        for (int y = r0; y < r1; ++y) {
            D* out = dst.processingPixel(c0, y);
            const float v = (y + 0.5f) / scaleY;
            for (int x = c0; x < c1; ++x) {
                const float u = (x + 0.5f) / scaleX;
                if (useKernel) {
                    SC value{};
                    k->filterPixel(value, &src, slot, u, v);
                    out[x - c0] = static_cast<D>(value);
                } else {
                    out[x - c0] = static_cast<D>(src.bilinearAtIndex(u - 0.5f - src.x.origin, v - 0.5f - src.y.origin));
                }
            }
        }
    }
};
