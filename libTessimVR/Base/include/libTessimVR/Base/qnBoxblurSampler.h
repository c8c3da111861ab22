#pragma once
// Separable box blur of fractional radius: a radius r weighs 1 up to floor(r) and the
// fraction on the next sample each side. Each application is a row pass into a temporary
// texture with the destination's geometry and a column pass into the destination.
//
// The temporary texture is rebuilt whenever the destination's geometry changes (a kept one
// would be written past for a larger destination) and cleared whenever the window is
// smaller than the destination, so a reused sampler gives what a fresh one gives. When the
// temporary cannot be had, the interrupt hook is marked (state 1000); without a hook the
// OutOfMemory is raised instead of silently writing nothing.
#include <cmath>
#include <memory>
#include <vector>

#include "qnImgFiller.h"
#include "qnSampler.h"

template <class S = float, class C = S> class BoxblurSampler : public Sampler<QnTexture<S, C>, QnTexture<S, C>> {
public:
    using Texture = QnTexture<S, C>;

    float radiusX = 0.0f;
    float radiusY = 0.0f;
    float radiusXInUse = 0.0f;
    int applications = 1;
    float rowNorm = 1.0f;

    BoxblurSampler() = default;
    BoxblurSampler(float rx, float ry, int count) : radiusX(rx), radiusY(ry), applications(count) {}

    const Texture* getTemporary() const { return temporary_.get(); }

    void onSetup(Texture* source, Texture* destination) override
    {
        if (!(radiusX >= 0.0f && radiusY >= 0.0f))
            throw Quennel::Exceptions::BadValue(QN_THROW_SITE("TessimCore/Processor/include/qnBoxblurSampler"),
                                                "BoxblurSampler radius must not be negative");
        radiusXInUse = radiusX;
        destination->setEdgeModes(source->x.edgeMode, source->y.edgeMode);
        if (!temporary_ || !sameGeometry(*temporary_, *destination)) {
            temporary_.reset();
            try {
                auto t = std::make_unique<Texture>();
                t->x = destination->x;
                t->y = destination->y;
                t->allocate();
                if (!t->pixels)
                    throw Quennel::Exceptions::OutOfMemory(
                        QN_THROW_SITE("TessimCore/Processor/include/qnBoxblurSampler"));
                temporary_ = std::move(t);
            } catch (Quennel::Exceptions::OutOfMemory&) {
                if (!this->getInterruptHook())
                    throw;
                this->markOutOfMemory();
                return;
            }
        }
        temporary_->setEdgeModes(destination->x.edgeMode, destination->y.edgeMode);
        temporary_->setBorderValue(destination->borderValue);
        if (this->getWindowFlag()) {
            QnImgFiller<S, C> filler;
            filler.clear = true;
            filler.processTextures(temporary_.get());
        }
        const float n = std::floor(radiusXInUse);
        rowNorm = 1.0f / (2.0f * n + 1.0f + 2.0f * (radiusXInUse - n));
        this->setNumPasses(2 * applications);
    }

    void processRows(Texture* source, Texture* destination) override
    {
        if (!temporary_)
            return;
        if (this->getCurrentPass() % 2 == 0)
            rowPass(this->getCurrentPass() == 0 ? *source : *destination);
        else
            columnPass(*destination);
    }

private:
    static bool sameGeometry(const Texture& a, const Texture& b)
    {
        return a.x.size == b.x.size && a.y.size == b.y.size && a.x.origin == b.x.origin && a.y.origin == b.y.origin &&
               a.x.start == b.x.start && a.y.start == b.y.start;
    }

    void rowPass(const Texture& input)
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        if (c1 <= c0)
            return;
        const int n = static_cast<int>(std::floor(radiusXInUse));
        const float f = radiusXInUse - static_cast<float>(n);
        const int width = c1 - c0;
        std::vector<S> in(static_cast<std::size_t>(width + 2 * n + 2));
        for (int y = r0; y < r1; ++y) {
            if (this->isInterrupted())
                return;
            input.fetchRow(y, c0 - n - 1, width + 2 * n + 2, in.data());
            const S* centre = in.data() + n + 1; // centre[i] is column c0 + i
            S sum{};
            for (int d = -n; d <= n; ++d)
                sum = sum + centre[d];
            S* out = temporary_->processingPixel(c0, y);
            for (int i = 0; i < width; ++i) {
                out[i] = f != 0.0f ? sum + (centre[i - n - 1] + centre[i + n + 1]) * f : sum;
                sum = sum + centre[i + n + 1] - centre[i - n];
            }
        }
    }

    void columnPass(Texture& destination)
    {
        int c0, c1, y0, y1;
        this->getColumnRange(c0, c1);
        this->splitRangeForThread(c0, c1);
        int w0, w1;
        this->getThreadRowRangeOfWindow(y0, y1, w0, w1);
        if (c1 <= c0 || y1 <= y0)
            return;
        const int n = static_cast<int>(std::floor(radiusY));
        const float f = radiusY - static_cast<float>(n);
        const float k = rowNorm / (2.0f * n + 1.0f + 2.0f * f);
        const int width = c1 - c0;
        std::vector<S> sums(static_cast<std::size_t>(width), S{}), row(static_cast<std::size_t>(width)),
            above(static_cast<std::size_t>(width)), below(static_cast<std::size_t>(width));
        const Texture& t = *temporary_;
        for (int e = -n; e <= n; ++e) {
            if (this->isInterrupted())
                return;
            t.fetchRow(y0 + e, c0, width, row.data());
            for (int i = 0; i < width; ++i)
                sums[i] = sums[i] + row[i];
        }
        for (int y = y0; y < y1; ++y) {
            if (this->isInterrupted())
                return;
            t.fetchRow(y + n + 1, c0, width, below.data());
            S* out = destination.processingPixel(c0, y);
            if (f != 0.0f) {
                t.fetchRow(y - n - 1, c0, width, above.data());
                for (int i = 0; i < width; ++i)
                    out[i] = (sums[i] + (above[i] + below[i]) * f) * k;
            } else {
                for (int i = 0; i < width; ++i)
                    out[i] = sums[i] * k;
            }
            t.fetchRow(y - n, c0, width, row.data());
            for (int i = 0; i < width; ++i)
                sums[i] = sums[i] + below[i] - row[i];
        }
    }

    // All rows of the window (the column pass splits columns, not rows).
    void getThreadRowRangeOfWindow(int& y0, int& y1, int& x0, int& x1) const
    {
        if (this->getWindowFlag()) {
            this->getWindow(x0, y0, x1, y1);
            ++x1;
            ++y1;
        } else {
            x0 = 0, y0 = 0, x1 = this->getWidth(), y1 = this->getHeight();
        }
    }

    std::unique_ptr<Texture> temporary_;
};
