#pragma once
// Per-row image operations over CPU textures on all workers: a processing window in the
// textures' processing coordinates, five hooks, and typed forms over one to three textures.
// Rows are split among the workers only while a pass runs on them, so a result never
// depends on the worker count.
#include <vector>

#include "qnLibraryException.h"
#include "qnMultiProcessor.h"
#include "qnPixelFunctors.h"
#include "qnProgressible.h"
#include "qnTexture.h"

// BadValue ("Empty image set to process over!") for a missing or empty texture that a
// processor reads, raised on the calling thread before any pixel is written.
void qnRequireTexture(const QnTexIndexer* texture, const char* file, int line);

// The first row at or after `row` of the parity: 1 even rows, 2 odd rows, else any row.
inline int qnAlignRow(int row, int parity)
{
    if (parity == 1)
        return ((row + 1) / 2) * 2;
    if (parity == 2)
        return row < 0 ? ((row + 1) | 1) : (row | 1);
    return row;
}

class QnImgProc : public QnMultiProcessor, public QnProgressible {
public:
    QnImgProc() = default;
    ~QnImgProc() override = default;

    void setup() override { onSetup(); }
    void execute() override { processRows(); }
    void result() override { onFinish(); }
    void beginPass() override { onBeginPass(); }
    void endPass() override { onEndPass(); }

    // Validates the texture, fits the window onto it and runs the passes.
    virtual void processOver(QnTexIndexer* texture);
    void process(QnTexIndexer* texture) { processOver(texture); }
    using QnMultiProcessor::process;
    virtual void onSetup() {}
    virtual void processRows() {}
    virtual void onFinish() {}
    virtual void onBeginPass() {}
    virtual void onEndPass() {}

    // Inclusive corners.
    void setWindow(int x0, int y0, int x1, int y1);
    void getWindow(int& x0, int& y0, int& x1, int& y1) const;
    void setWindowFrom(const QnImgProc& other);
    // Stores [x0 - bx, x1 + bx + 2) x [y0 - by, y1 + by + 2), as callers have always had it.
    void setWindowWithBorder(int x0, int y0, int x1, int y1, int bx, int by);
    void clearWindow() { windowSet_ = false; }
    bool isWindowSet() const { return windowSet_; }
    void clipWindowTo(const QnTexIndexer& texture);
    void clipWindow(int xa, int ya, int xb, int yb);
    void getColumnRange(int& x0, int& x1) const
    {
        x0 = x0_;
        x1 = x1_;
    }
    // The share of worker `index` of `count`; the whole window outside a run on the workers.
    void getRowRange(int& y0, int& y1, int index, int count) const;
    void getThreadRowRange(int& y0, int& y1) const;
    // The calling worker's rows and all window columns.
    void getThreadBox(int& x0, int& y0, int& x1, int& y1) const
    {
        getThreadRowRange(y0, y1);
        getColumnRange(x0, x1);
    }
    // Steps 1 to 4 of processOver without running; the texture stays recorded.
    void setTexture(QnTexIndexer* texture);

    void setRowParity(int mode) { rowParity_ = mode; }
    int getRowParity() const { return rowParity_; }
    QnTexIndexer* getTexture() const { return texture_; }
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

    // Raw half-open bounds (the window stack stores and restores these).
    void getBounds(int& x0, int& x1, int& y0, int& y1) const { x0 = x0_, x1 = x1_, y0 = y0_, y1 = y1_; }
    void setBounds(int x0, int x1, int y0, int y1) { x0_ = x0, x1_ = x1, y0_ = y0, y1_ = y1; }

private:
    void fit(QnTexIndexer* texture, int line);

    bool windowSet_ = false;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    int rowParity_ = 0;
    QnTexIndexer* texture_ = nullptr;
    int width_ = 0, height_ = 0;
};

template <class T> class QnImgProc1 : public QnImgProc {
public:
    virtual void processTextures(T* in)
    {
        input = in;
        struct Clear {
            T*& p;
            ~Clear() { p = nullptr; }
        } clear{input};
        processOver(in);
    }
    virtual void processAny(void* in) { processTextures(static_cast<T*>(in)); }

protected:
    T* input = nullptr;
};

template <class T, class U> class QnImgProc2 : public QnImgProc {
public:
    virtual int processTextures(T* in, U* out)
    {
        input = in;
        output = out;
        struct Clear {
            T*& a;
            U*& b;
            ~Clear() { a = nullptr, b = nullptr; }
        } clear{input, output};
        processOver(out);
        return 0;
    }
    virtual int processAny(void* in, void* out) { return processTextures(static_cast<T*>(in), static_cast<U*>(out)); }

protected:
    T* input = nullptr;
    U* output = nullptr;
};

template <class T, class U, class V> class QnImgProc3 : public QnImgProc {
public:
    virtual int processTextures(T* a, U* b, V* c)
    {
        first = a;
        second = b;
        third = c;
        struct Clear {
            T*& a;
            U*& b;
            V*& c;
            ~Clear() { a = nullptr, b = nullptr, c = nullptr; }
        } clear{first, second, third};
        processOver(c);
        return 0;
    }
    virtual int processAny(void* a, void* b, void* c)
    {
        return processTextures(static_cast<T*>(a), static_cast<U*>(b), static_cast<V*>(c));
    }

protected:
    T* first = nullptr;
    U* second = nullptr;
    V* third = nullptr;
};

namespace Quennel {
namespace PixelFunctor {
// image := image x mask; the mask reads its border value outside its pixels.
struct MultiplyByMask {
    void operator()(float& image, float mask) const { image *= mask; }
    void operator()(KvVec2& image, float mask) const { image = image * mask; }
};

struct MultiplyByConstant {
    float factor = 1.0f;
    void operator()(KvVec2& v) const { v = v * factor; }
};
} // namespace PixelFunctor

namespace Processor {

// F applied in place over the window; polls the interrupt hook before each row.
template <class P, class F> class Functor1 : public QnImgProc1<QnTexture<P>> {
public:
    F functor;
    void processRows() override
    {
        int y0, y1, x0, x1;
        this->getThreadBox(x0, y0, x1, y1);
        QnTexture<P>& t = *this->input;
        for (int y = y0; y < y1; ++y) {
            if (this->isInterrupted())
                return;
            P* p = t.processingPixel(x0, y);
            for (int x = 0; x < x1 - x0; ++x)
                functor(p[x]);
        }
    }
};

// The output combined in place with the input read through its edge modes.
template <class P, class Q, class F> class Functor2 : public QnImgProc2<QnTexture<P>, QnTexture<Q>> {
public:
    F functor;
    void onSetup() override { qnRequireTexture(this->input, "TessimCore/Processor/include/qnImgProc", __LINE__); }
    void processRows() override
    {
        int y0, y1, x0, x1;
        this->getThreadBox(x0, y0, x1, y1);
        std::vector<P> in(static_cast<std::size_t>(x1 > x0 ? x1 - x0 : 0));
        for (int y = y0; y < y1; ++y) {
            this->input->fetchRow(y, x0, x1 - x0, in.data());
            Q* out = this->output->processingPixel(x0, y);
            for (int x = 0; x < x1 - x0; ++x)
                functor(out[x], in[static_cast<std::size_t>(x)]);
        }
    }
};

// third := F(first, second), both inputs read through their edge modes.
template <class P, class Q, class R, class F>
class Functor3 : public QnImgProc3<QnTexture<P>, QnTexture<Q>, QnTexture<R>> {
public:
    F functor;
    void onSetup() override
    {
        qnRequireTexture(this->first, "TessimCore/Processor/include/qnImgProc", __LINE__);
        qnRequireTexture(this->second, "TessimCore/Processor/include/qnImgProc", __LINE__);
    }
    void processRows() override
    {
        int y0, y1, x0, x1;
        this->getThreadBox(x0, y0, x1, y1);
        const std::size_t n = static_cast<std::size_t>(x1 > x0 ? x1 - x0 : 0);
        std::vector<P> a(n);
        std::vector<Q> b(n);
        for (int y = y0; y < y1; ++y) {
            this->first->fetchRow(y, x0, x1 - x0, a.data());
            this->second->fetchRow(y, x0, x1 - x0, b.data());
            R* out = this->third->processingPixel(x0, y);
            for (std::size_t x = 0; x < n; ++x)
                out[x] = functor(a[x], b[x]);
        }
    }
};

} // namespace Processor
} // namespace Quennel

// Saves and restores up to ten windows of one processor.
class QnIPWindowStack {
public:
    static constexpr int kCapacity = 10;
    explicit QnIPWindowStack(QnImgProc* processor) : processor_(processor) {}

    bool push();
    bool pushAndSet(int x0, int y0, int x1, int y1);
    bool pop();
    void popAll();
    void getOriginalWindow(int& x0, int& y0, int& x1, int& y1) const;
    int size() const { return count_; }

private:
    QnImgProc* processor_;
    int windows_[kCapacity][4] = {}; // x0, x1, y0, y1
    int count_ = 0;
};
