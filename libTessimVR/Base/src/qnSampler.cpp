/*
 * Keeps the pixel window an Imager works on and divides it among threads. The setters store a
 * requested window, prepareDestination fits it to the destination, and getThreadRowRange and
 * getColumnRange then report what to process, so they belong after it.
 */
#include <libTessimVR/Base/qnSampler.h>

#include <algorithm>

#include <libTessimVR/Base/qnImgProc.h>

void Imager::setWindow(int x0, int y0, int x1, int y1)
{
    // Callers give inclusive corners, while the stored ends lie one past: columns 10 to 19 become
    // 10 and 20.
    x0_ = x0, y0_ = y0, x1_ = x1 + 1, y1_ = y1 + 1;
    windowFlag_ = dirty_ = true;
}

void Imager::getWindow(int& x0, int& y0, int& x1, int& y1) const { x0 = x0_, y0 = y0_, x1 = x1_ - 1, y1 = y1_ - 1; }

void Imager::setWindowFrom(const Imager& other)
{
    // These bounds are already stored one past the end, so nothing is added.
    x0_ = other.x0_, y0_ = other.y0_, x1_ = other.x1_, y1_ = other.y1_;
    windowFlag_ = dirty_ = true;
}

void Imager::setWindowWithBorder(int x0, int y0, int x1, int y1, int bx, int by)
{
    x0_ = x0 - bx, y0_ = y0 - by, x1_ = x1 + bx + 2, y1_ = y1 + by + 2;
    windowFlag_ = dirty_ = borderPending_ = true;
}

int Imager::alignRow(int row) const { return qnAlignRow(row, rowParity_); }

bool Imager::prepareDestination(const QnTexIndexer* d, bool hasPixels)
{
    if (d->x.size <= 0 || d->y.size <= 0 || !hasPixels)
        return false;
    destination_ = d;
    width_ = d->x.size;
    height_ = d->y.size;
    const int xs = d->x.start, ys = d->y.start, w = width_, h = height_;
    if (windowFlag_) {
        // A start stops at the last pixel, an end one past it, so at least one pixel remains at
        // the far side: 120 to 131 on a width of 100 becomes 99 to 100.
        x0_ = std::clamp(x0_, xs, xs + w - 1);
        x1_ = std::clamp(x1_, xs, xs + w);
        y0_ = std::clamp(y0_, ys, ys + h - 1);
        y1_ = std::clamp(y1_, ys, ys + h);
    } else {
        x0_ = xs, y0_ = ys, x1_ = xs + w, y1_ = ys + h;
    }
    // A window that equals the whole image from 0 drops the flag, and the getters then use width_
    // and height_.
    windowFlag_ = x0_ != 0 || y0_ != 0 || x1_ != w || y1_ != h;
    resolveWindow();
    return true;
}

void Imager::resolveWindow()
{
    int bx0 = 0, by0 = 0, bx1 = width_, by1 = height_;
    if (destination_) {
        bx0 = destination_->x.start, by0 = destination_->y.start;
        bx1 = bx0 + destination_->x.size, by1 = by0 + destination_->y.size;
    }
    if (borderPending_ && windowFlag_) {
        int x0 = x0_, x1 = x1_, y0 = y0_, y1 = y1_;
        if (x0 < bx0 || x1 > bx1)
            x0 = bx0, x1 = bx1;
        if (y0 < by0 || y1 > by1)
            y0 = by0, y1 = by1;
        setWindow(x0, y0, x1, y1);
        borderPending_ = false;
    }
    if (dirty_ && windowFlag_) {
        x0_ = std::clamp(x0_, bx0, bx1);
        x1_ = std::clamp(x1_, bx0, bx1);
        y0_ = std::clamp(y0_, by0, by1);
        y1_ = std::clamp(y1_, by0, by1);
        dirty_ = false;
    }
}

void Imager::getThreadRowRange(int& r0, int& r1) const
{
    const int n = windowFlag_ ? y1_ - y0_ : height_;
    const int count = getNumThreads(), index = getThreadIndex();
    int a = 0, b = n;
    // Ten rows on four threads give 0-3, 3-6, 6-9 and 9-10, ends excluded; a window starting at
    // row 20 shifts them by 20 below.
    if (index >= 0 && count > 0)
        QnMultiProcessor::splitRange(a, b, index, count, true);
    if (windowFlag_)
        a += y0_, b += y0_;
    r0 = a;
    r1 = b;
}

void Imager::getColumnRange(int& c0, int& c1) const
{
    // Columns are not divided: each thread covers the full width of its rows.
    if (windowFlag_) {
        c0 = x0_, c1 = x1_;
    } else {
        c0 = 0, c1 = width_;
    }
}
