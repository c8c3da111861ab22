#pragma once
// Sampling processors: fill a destination texture's window row by row from a source. The
// window belongs to the destination and is fitted just before the rows are produced;
// rows may be restricted to even or odd ones.
#include "qnImgProc.h"
#include "qnMultiProcessor.h"
#include "qnProgressible.h"
#include "qnTexture.h"

class Imager : public QnMultiProcessor, public QnProgressible {
public:
    Imager() = default;
    ~Imager() override = default;

    // Inclusive corners.
    void setWindow(int x0, int y0, int x1, int y1);
    void getWindow(int& x0, int& y0, int& x1, int& y1) const;
    void setWindowFrom(const Imager& other);
    // Stores [x0 - bx, x1 + bx + 2) x [y0 - by, y1 + by + 2), as callers have always had it.
    void setWindowWithBorder(int x0, int y0, int x1, int y1, int bx, int by);
    void clearWindow() { windowFlag_ = false; }
    bool getWindowFlag() const { return windowFlag_; }
    void setRowParity(int mode) { rowParity_ = mode; }
    int getRowParity() const { return rowParity_; }
    int alignRow(int row) const;
    int getRowStep() const { return rowParity_ != 0 ? 2 : 1; }
    void getThreadRowRange(int& r0, int& r1) const;
    void getColumnRange(int& c0, int& c1) const;
    // The calling worker's rows and the window's columns.
    void getThreadBox(int& c0, int& r0, int& c1, int& r1) const
    {
        getThreadRowRange(r0, r1);
        getColumnRange(c0, c1);
    }
    int getWidth() const { return width_; }
    int getHeight() const { return height_; }

protected:
    // Fits the window onto the destination and resolves it; false for an empty one.
    bool prepareDestination(const QnTexIndexer* destination, bool hasPixels);

private:
    void resolveWindow();

    bool dirty_ = false;
    bool borderPending_ = false;
    bool windowFlag_ = false;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    int rowParity_ = 0;
    const QnTexIndexer* destination_ = nullptr;
    int width_ = 0, height_ = 0;
};

template <class A, class B> class Sampler : public virtual Imager {
public:
    using SourceTexture = A;
    using DestinationTexture = B;

    ~Sampler() override = default;

    void setup() override { onSetup(source_, destination_); }
    void execute() override { processRows(source_, destination_); }
    void result() override { onFinish(source_, destination_); }
    void beginPass() override { onBeginPass(source_, destination_); }
    void endPass() override {}

    virtual void onSetup(A*, B*) {}
    virtual void processRows(A*, B*) {}
    virtual void onFinish(A*, B*) {}
    virtual void onBeginPass(A*, B*) {}

    // The run: nothing is produced for a missing or empty destination; a missing or empty
    // source is refused with BadValue.
    void process(A* source, B* destination)
    {
        source_ = source;
        destination_ = destination;
        struct Clear {
            A*& a;
            B*& b;
            ~Clear() { a = nullptr, b = nullptr; }
        } clear{source_, destination_};
        if (!destination || !prepareDestination(destination, destination->pixels != nullptr))
            return;
        qnRequireTexture(source, "TessimCore/Processor/include/qnSampler", __LINE__);
        QnMultiProcessor::process();
    }
    using QnMultiProcessor::process;

protected:
    A* source_ = nullptr;
    B* destination_ = nullptr;
};
