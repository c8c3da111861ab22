/*
 * Keeps the pixel window of an image processor and runs process() over a texture. The window's
 * ends are stored one past the last pixel, while setWindow() and getWindow() use inclusive ends.
 * Attaching a texture first fills in a missing window and then clips it, so process() starts with
 * bounds that fit. QnIPWindowStack saves and restores those bounds around temporary changes.
 */
#include <libTessimVR/Base/qnImgProc.h>

#include <algorithm>

namespace {
const char* const kThisFile = "TessimCore/Processor/src/qnImgProc";
}

void qnRequireTexture(const QnTexIndexer* t, const char* file, int line)
{
    if (!t || t->x.size <= 0 || t->y.size <= 0)
        throw Quennel::Exceptions::BadValue("unknown()", file, line, "Empty image set to process over!");
}

void QnImgProc::setWindow(int x0, int y0, int x1, int y1)
{
    x0_ = x0, y0_ = y0, x1_ = x1 + 1, y1_ = y1 + 1;
    windowSet_ = true;
}

void QnImgProc::getWindow(int& x0, int& y0, int& x1, int& y1) const { x0 = x0_, y0 = y0_, x1 = x1_ - 1, y1 = y1_ - 1; }

void QnImgProc::setWindowFrom(const QnImgProc& other)
{
    x0_ = other.x0_, y0_ = other.y0_, x1_ = other.x1_, y1_ = other.y1_;
    windowSet_ = true;
}

void QnImgProc::setWindowWithBorder(int x0, int y0, int x1, int y1, int bx, int by)
{
    x0_ = x0 - bx, y0_ = y0 - by, x1_ = x1 + bx + 2, y1_ = y1 + by + 2;
    windowSet_ = true;
}

void QnImgProc::clipWindowTo(const QnTexIndexer& t)
{
    // An unset window needs no clipping, because fit() later gives it the texture's full extent.
    if (!windowSet_)
        return;
    const int xs = t.x.start, ys = t.y.start, w = t.x.size, h = t.y.size;
    // The start may reach the last pixel and the end one past it. std::clamp needs low <= high, so
    // both sizes must be at least 1; fit() checks this through qnRequireTexture() beforehand.
    x0_ = std::clamp(x0_, xs, xs + w - 1);
    x1_ = std::clamp(x1_, xs, xs + w);
    y0_ = std::clamp(y0_, ys, ys + h - 1);
    y1_ = std::clamp(y1_, ys, ys + h);
}

void QnImgProc::clipWindow(int xa, int ya, int xb, int yb)
{
    if (!windowSet_)
        return;
    x0_ = std::clamp(x0_, xa, xb);
    x1_ = std::clamp(x1_, xa, xb + 1);
    y0_ = std::clamp(y0_, ya, yb);
    y1_ = std::clamp(y1_, ya, yb + 1);
}

void QnImgProc::getRowRange(int& y0, int& y1, int index, int count) const
{
    y0 = y0_;
    y1 = y1_;
    splitRange(y0, y1, index, count);
}

void QnImgProc::getThreadRowRange(int& y0, int& y1) const
{
    y0 = y0_;
    y1 = y1_;
    splitRangeForThread(y0, y1);
}

void QnImgProc::fit(QnTexIndexer* t, int line)
{
    qnRequireTexture(t, kThisFile, line);
    // A window set earlier is kept and only clipped, so it carries over from one texture to the
    // next.
    if (!windowSet_) {
        x0_ = t->x.start, y0_ = t->y.start;
        x1_ = t->x.start + t->x.size, y1_ = t->y.start + t->y.size;
        windowSet_ = true;
    }
    texture_ = t;
    width_ = t->x.size;
    height_ = t->y.size;
    clipWindowTo(*t);
}

void QnImgProc::setTexture(QnTexIndexer* t) { fit(t, 33); }

void QnImgProc::processOver(QnTexIndexer* t)
{
    fit(t, 65);
    // The destructor resets texture_ even when process() throws, so the pointer does not outlast
    // the call.
    struct Clear {
        QnTexIndexer*& p;
        ~Clear() { p = nullptr; }
    } clear{texture_};
    process();
}

bool QnIPWindowStack::push()
{
    if (count_ >= kCapacity)
        return false;
    int* w = windows_[count_++];
    // A saved entry is ordered x0, x1, y0, y1 with exclusive ends, unlike the argument order of
    // setWindow().
    processor_->getBounds(w[0], w[1], w[2], w[3]);
    return true;
}

bool QnIPWindowStack::pushAndSet(int x0, int y0, int x1, int y1)
{
    if (!push())
        return false;
    processor_->setBounds(x0, x1 + 1, y0, y1 + 1);
    return true;
}

bool QnIPWindowStack::pop()
{
    if (count_ == 0)
        return false;
    const int* w = windows_[--count_];
    processor_->setBounds(w[0], w[1], w[2], w[3]);
    return true;
}

void QnIPWindowStack::popAll()
{
    while (pop()) {
    }
}

void QnIPWindowStack::getOriginalWindow(int& x0, int& y0, int& x1, int& y1) const
{
    // With nothing saved, the current window is the original one; otherwise the bottom entry holds
    // the bounds from before the first push.
    if (count_ == 0) {
        processor_->getWindow(x0, y0, x1, y1);
        return;
    }
    x0 = windows_[0][0], x1 = windows_[0][1] - 1, y0 = windows_[0][2], y1 = windows_[0][3] - 1;
}
