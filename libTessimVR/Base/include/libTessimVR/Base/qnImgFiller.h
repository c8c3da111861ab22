/*
 * Setup chooses one pass or three from the exclude flag, and each worker then fills its share of
 * the current window's rows. In exclude mode the pass hooks narrow the window to one band at a
 * time, and the inherited window stack brings the full window back. The settings are shared by all
 * workers, so they must stay unchanged during a run.
 */
#pragma once
// Sets the window of a float texture to one value on all workers: the whole window, or
// everything except a kept inner box (three passes over the bands above, beside and below).
#include <algorithm>
#include <cstring>

#include "qnImgProc.h"

template <class Stored = float, class Compute = Stored>
class QnImgFiller : public QnImgProc1<QnTexture<Stored, Compute>>, public QnIPWindowStack {
public:
    Stored value{};
    bool clear = false;
    int keptX0 = 0, keptY0 = 0, keptX1 = 0, keptY1 = 0; // columns [x0, x1), rows [y0, y1)
    bool exclude = false;

    QnImgFiller() : QnIPWindowStack(this) {}

    void onSetup() override
    {
        if (exclude)
            this->setNumPasses(3);
        else
            this->setNumPasses(1);
    }

    void onBeginPass() override
    {
        if (!exclude)
            return;
        // Undoes the previous band first, so that the kept rows are clamped against the full
        // window. With window rows 0 to 10 and kept rows 3 to 7, the passes cover [0, 3), [3, 7)
        // and [7, 10).
        if (this->getCurrentPass() > 0)
            pop();
        push();
        int X0, X1, Y0, Y1;
        this->getBounds(X0, X1, Y0, Y1);
        const int by0 = std::clamp(keptY0, Y0, Y1), by1 = std::clamp(keptY1, Y0, Y1);
        const int pass = this->getCurrentPass();
        const int r0 = pass == 0 ? Y0 : (pass == 1 ? by0 : by1);
        const int r1 = pass == 0 ? by0 : (pass == 1 ? by1 : Y1);
        this->setBounds(X0, X1, r0, r1);
    }

    void onFinish() override
    {
        if (exclude)
            pop();
    }

    void processRows() override
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        const int step = this->getRowParity() != 0 ? 2 : 1;
        // A worker's share may start on the wrong parity: with parity 2, a start at row 4 moves to
        // 5.
        r0 = alignRow(r0);
        QnTexture<Stored, Compute>& t = *this->input;
        // A value of -0.0 equals zero, so a whole-window fill stores +0.0.
        const bool zero = clear || (!exclude && value == Stored{});
        if (!exclude) {
            for (int y = r0; y < r1; y += step)
                fill(t.processingPixel(c0, y), c1 - c0, zero);
            return;
        }
        const bool middle = this->getCurrentPass() == 1;
        const int k0 = std::clamp(keptX0, c0, c1), k1 = std::clamp(keptX1, c0, c1);
        for (int y = r0; y < r1; y += step) {
            if (this->isInterrupted())
                return;
            Stored* row = t.processingPixel(c0, y);
            if (middle) {
                fill(row, k0 - c0, zero);
                fill(row + (k1 - c0), c1 - k1, zero);
            } else {
                fill(row, c1 - c0, zero);
            }
        }
    }

private:
    int alignRow(int row) const { return qnAlignRow(row, this->getRowParity()); }

    void fill(Stored* p, int n, bool zero) const
    {
        // A negative count would become a huge size below.
        if (n <= 0)
            return;
        if (zero)
            std::memset(static_cast<void*>(p), 0, static_cast<std::size_t>(n) * sizeof(Stored));
        else
            std::fill(p, p + n, value);
    }
};
