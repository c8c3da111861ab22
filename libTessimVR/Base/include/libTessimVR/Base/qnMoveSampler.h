#pragma once
// Samplers over float textures: resampling through a 3 x 3 transform from destination
// pixel positions to source positions ("move"), central-difference gradients, and copies
// that honour the source's edge modes and a row parity.
//
// The move sampler's windowed-sinc package is attached to its source texture at set-up; the
// sampler clears that attachment when it deletes or replaces the package, so no later
// kernel filter reads a manager that is gone (the source texture must outlive the sampler
// while it is attached). Kernel filters (3 and 4) fall back to bilinear when the texture has
// no manager or one with fewer slots than workers.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "qnKernel.h"
#include "qnMath.h"
#include "qnSampler.h"

enum QnMoveFilter { Nearest = 0, Bilinear = 1, MipMapped = 2, Sinc = 3, TextureKernel = 4 };

template <class S = float, class C = S> class QnDualMoveSampler : public Sampler<QnTexture<S, C>, QnTexture<S, C>> {
public:
    using Texture = QnTexture<S, C>;
    using MipTexture = QnMipTex<S, C>;

    QnMatrix3 transform = QnMatrix3::identity();
    int filterType = Nearest;
    float weight = 1.0f;
    bool accumulate = false;
    bool projective = false;
    std::unique_ptr<QnKernelManager> kernelPackage;
    MipTexture* sourceMip = nullptr;

    ~QnDualMoveSampler() override { releasePackage(); }

    void onSetup(Texture* source, Texture*) override
    {
        if (filterType != Sinc)
            return;
        auto package = std::make_unique<QnKernelPackageSinc>(this->getNumThreads());
        releasePackage();
        kernelPackage = std::move(package);
        source->kernelManager = kernelPackage.get();
        attachedTo_ = source;
    }

    void processRows(Texture* source, Texture* destination) override
    {
        if (filterType < Nearest || filterType > TextureKernel || (accumulate && filterType >= Sinc))
            return;
        switch (filterType) {
        case Nearest:
            rows(*source, *destination, [&](float px, float py) {
                return QnPixelConvert<C, S>::apply(
                    source->texel(QnTextureDetail::floorToInt(px), QnTextureDetail::floorToInt(py)));
            });
            break;
        case Bilinear:
            rows(*source, *destination, [&](float px, float py) { return bilinear(*source, px, py); });
            break;
        case MipMapped:
            mipRows(*source, *destination);
            break;
        default: {
            QnKernelManager* k = source->kernelManager;
            if (!k || k->getSlotCount() < this->getNumThreads()) {
                rows(*source, *destination, [&](float px, float py) { return bilinear(*source, px, py); });
                break;
            }
            const int slot = this->getThreadIndex();
            rows(
                *source, *destination,
                [&](float px, float py) {
                    C value{};
                    k->filterPixel(value, source, slot, px, py);
                    return value;
                },
                filterType == Sinc);
        }
        }
    }

    // Clears the source's attachment when it still names the package, then deletes it.
    void releasePackage()
    {
        if (attachedTo_ && attachedTo_->kernelManager == kernelPackage.get())
            attachedTo_->kernelManager = nullptr;
        attachedTo_ = nullptr;
        kernelPackage.reset();
    }

private:
    static C bilinear(const Texture& t, float px, float py)
    {
        return t.bilinearAtIndex(px - 0.5f - t.x.origin, py - 0.5f - t.y.origin);
    }

    template <class Sample>
    void rows(const Texture&, Texture& destination, Sample&& sample, bool reportProgress = false)
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        const QnMatrix3& m = transform;
        for (int y = r0; y < r1; ++y) {
            if (this->isInterrupted())
                return;
            if (reportProgress)
                this->setProgress(static_cast<float>(y - r0) / static_cast<float>(r1 - r0));
            S* out = destination.processingPixel(c0, y);
            const float fx = c0 + 0.5f, fy = y + 0.5f;
            if (!projective) {
                float px = m(0, 0) * fx + m(0, 1) * fy + m(0, 2), py = m(1, 0) * fx + m(1, 1) * fy + m(1, 2);
                const float dx = m(0, 0), dy = m(1, 0);
                for (int i = 0; i < c1 - c0; ++i, px += dx, py += dy)
                    write(out[i], sample(px, py));
            } else {
                float hx = m(0, 0) * fx + m(0, 1) * fy + m(0, 2), hy = m(1, 0) * fx + m(1, 1) * fy + m(1, 2),
                      hz = m(2, 0) * fx + m(2, 1) * fy + m(2, 2);
                const float ex = m(0, 0), ey = m(1, 0), ez = m(2, 0);
                for (int i = 0; i < c1 - c0; ++i, hx += ex, hy += ey, hz += ez)
                    write(out[i], sample(hx / hz, hy / hz));
            }
        }
    }

    void write(S& out, const C& value) const
    {
        if (accumulate)
            out = out + value * weight;
        else
            out = value;
    }

    void mipRows(Texture& source, Texture& destination)
    {
        const QnMatrix3& m = transform;
        if (projective) {
            Texture& t = sourceMip ? static_cast<Texture&>(*sourceMip) : source;
            int r0, r1, c0, c1;
            this->getThreadBox(c0, r0, c1, r1);
            auto corner = [&](float cx, float cy) {
                const float z = m(2, 0) * cx + m(2, 1) * cy + m(2, 2);
                return QnVector2((m(0, 0) * cx + m(0, 1) * cy + m(0, 2)) / z,
                                 (m(1, 0) * cx + m(1, 1) * cy + m(1, 2)) / z);
            };
            for (int y = r0; y < r1; ++y) {
                if (this->isInterrupted())
                    return;
                S* out = destination.processingPixel(c0, y);
                QnVector2 a = corner(static_cast<float>(c0), static_cast<float>(y));
                QnVector2 b = corner(static_cast<float>(c0), static_cast<float>(y + 1));
                for (int x = c0; x < c1; ++x) {
                    const QnVector2 c = corner(static_cast<float>(x + 1), static_cast<float>(y));
                    const QnVector2 d = corner(static_cast<float>(x + 1), static_cast<float>(y + 1));
                    const float xs[4] = {a.x, b.x, c.x, d.x}, ys[4] = {a.y, b.y, c.y, d.y};
                    float lx = xs[0], hx = xs[0], ly = ys[0], hy = ys[0];
                    for (int k = 1; k < 4; ++k) {
                        lx = std::fmin(lx, xs[k]), hx = std::fmax(hx, xs[k]);
                        ly = std::fmin(ly, ys[k]), hy = std::fmax(hy, ys[k]);
                    }
                    write(out[x - c0], t.sampleBox(lx, ly, hx, hy));
                    a = c;
                    b = d;
                }
            }
            return;
        }
        const float vx = m(0, 0) + m(0, 1), vy = m(1, 0) + m(1, 1);
        if (!sourceMip) {
            rows(source, destination, [&](float px, float py) { return source.sampleAt(px, py, vx, vy); });
            return;
        }
        // One level choice per call: an affine footprint is the same everywhere.
        MipTexture& mip = *sourceMip;
        const int n = mip.levelCount;
        const float s = (vx > vy ? vx : vy) * mip.footprintScale;
        int l0 = 0, l1 = 0;
        float f = 0.0f;
        if (n > 0 && s >= static_cast<float>(mip.largestSize)) {
            l0 = l1 = n - 1;
        } else if (n > 0 && s > 1.0f) {
            const float t = static_cast<float>(static_cast<double>(mip.inverseLogLargest) *
                                               std::log(static_cast<double>(s)) * (n - 1));
            l0 = static_cast<int>(t);
            const float upper = 1.0f + t > 0.0f ? 1.0f + t : 0.0f;
            l1 = static_cast<int>(upper < static_cast<float>(n - 1) ? upper : static_cast<float>(n - 1));
            f = t - static_cast<float>(l0);
        }
        const float ox = static_cast<float>(mip.x.origin), oy = static_cast<float>(mip.y.origin);
        rows(source, destination, [&](float px, float py) {
            const float ux = (px - ox) * mip.inverseWidth, uy = (py - oy) * mip.inverseHeight;
            const C a = mip.levelSample(l0, px, py, ux, uy);
            if (l1 == l0)
                return a;
            return qnLerp(a, mip.levelSample(l1, px, py, ux, uy), f);
        });
    }

    Texture* attachedTo_ = nullptr;
};

template <class S = float, class C = S> class QnMoveSampler : public QnDualMoveSampler<S, C> {};

// Gradients by central differences into a two-float texture, with optional suppression of
// small components (bit 1), rotation, scaling and normalisation (bit 0).
template <class S = float> class TrivialGradientSamplerBase : public Sampler<QnTexture<S>, QnTexture<KvVec2>> {
public:
    std::vector<std::pair<float, float>> workerMaxima;
    float maxAbsX = 0.0f, maxAbsY = 0.0f;
    float scale = 1.0f;
    float angle = 0.0f;
    unsigned char options = 0;

    virtual KvVec2 gradient(const S* left, const S* right, const S* below, const S* above) const = 0;

    void onSetup(QnTexture<S>*, QnTexture<KvVec2>*) override
    {
        workerMaxima.assign(static_cast<std::size_t>(this->getNumThreads()), {0.0f, 0.0f});
    }

    void processRows(QnTexture<S>* source, QnTexture<KvVec2>* destination) override
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        float mx = 0.0f, my = 0.0f;
        const float c = std::cos(angle), s = std::sin(angle);
        const int width = c1 - c0;
        std::vector<S> above(static_cast<std::size_t>(width > 0 ? width : 0)),
            middle(static_cast<std::size_t>(width > 0 ? width + 2 : 0)), below(above.size());
        for (int y = r0; y < r1 && width > 0; ++y) {
            if (this->isInterrupted())
                break;
            source->fetchRow(y - 1, c0, width, above.data());
            source->fetchRow(y, c0 - 1, width + 2, middle.data());
            source->fetchRow(y + 1, c0, width, below.data());
            KvVec2* out = destination->processingPixel(c0, y);
            for (int i = 0; i < width; ++i) {
                KvVec2 g = gradient(&middle[i], &middle[i + 2], &below[i], &above[i]);
                mx = std::fmax(mx, std::fabs(g.x));
                my = std::fmax(my, std::fabs(g.y));
                if (options & 2) {
                    if (!(std::fabs(static_cast<double>(g.x)) > 0.001))
                        g.x = 0.0f;
                    if (!(std::fabs(static_cast<double>(g.y)) > 0.001))
                        g.y = 0.0f;
                }
                if (angle != 0.0f)
                    g = KvVec2(g.x * c + g.y * s, g.y * c - g.x * s);
                if (scale != 1.0f)
                    g = g * scale;
                if (options & 1) {
                    const float len = std::sqrt(g.x * g.x + g.y * g.y);
                    g = len != 0.0f ? g / len : KvVec2(0.0f, 0.0f);
                }
                out[i] = g;
            }
        }
        const int index = this->getThreadIndex();
        if (index >= 0 && index < static_cast<int>(workerMaxima.size()))
            workerMaxima[static_cast<std::size_t>(index)] = {mx, my};
    }

    void onFinish(QnTexture<S>*, QnTexture<KvVec2>*) override
    {
        maxAbsX = maxAbsY = 0.0f;
        for (const auto& m : workerMaxima) {
            maxAbsX = std::fmax(maxAbsX, m.first);
            maxAbsY = std::fmax(maxAbsY, m.second);
        }
        workerMaxima.clear();
        workerMaxima.shrink_to_fit();
    }
};

template <class S = float> class TrivialGradientSampler : public TrivialGradientSamplerBase<S> {
public:
    KvVec2 gradient(const S* left, const S* right, const S* below, const S* above) const override
    {
        return KvVec2(*right - *left, *below - *above);
    }
};

class SimpleLineCopier {};

// Copies the source at the same pixel coordinates; polls the interrupt hook after each row.
template <class S = float, class D = S>
class SimpleCopySampler : public Sampler<QnTexture<S>, QnTexture<D>>, public SimpleLineCopier {
public:
    void processRows(QnTexture<S>* source, QnTexture<D>* destination) override
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        if (c1 <= c0)
            return;
        for (int y = this->alignRow(r0); y < r1; y += this->getRowStep()) {
            source->fetchRow(y, c0, c1 - c0, destination->processingPixel(c0, y));
            if (this->isInterrupted())
                return;
        }
    }
};
