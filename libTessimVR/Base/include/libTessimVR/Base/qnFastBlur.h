/*
 * Blurs a texture in five passes, which processRows picks by pass number after onSetup has sized
 * and allocated the buffers. The workers share tiles_ and the pointer table turned_, and within a
 * pass each writes only its own rows, tiles or columns; the row, column and scratch buffers are
 * picked by thread index. A pass reads what other workers wrote in the pass before, so the passes
 * must run in order, each complete before the next starts. onFinish releases the buffers.
 */
#pragma once
// Approximately Gaussian blur at a cost per pixel that does not grow with sigma: three
// running-sum boxes per direction. Rows are blurred into square tiles of about one level-1
// data cache, the tiles are turned a quarter so that columns become rows, blurred again,
// turned back and normalised on output. The tile edge changes only the memory layout,
// never a pixel.
#include <cmath>
#include <new>
#include <vector>

#include "qnImgProc.h"
#include "qnProcessorInfo.h"

namespace Quennel {
namespace Processor {

// The blurring itself is unnormalised and in float; writeOutput takes out the gain of all six
// boxes at once and converts to D.
template <class S = float, class D = float> class FastBlur : public QnImgProc2<QnTexture<S>, QnTexture<D>> {
public:
    float sigmaX = 1.0f;
    float sigmaY = 1.0f;

    FastBlur() = default;
    FastBlur(float sx, float sy) : sigmaX(sx), sigmaY(sy) {}

    // 0 takes the edge from the level-1 data cache; tests set it to compare layouts.
    void setTileEdge(int edge) { tileEdgeOverride_ = edge; }
    int getTileEdge() const { return B_; }
    // With both sigmas at 1 a box has gain 2, three of them 8 per direction and 64 together, so
    // this returns 1/64.
    float getNormalisation() const
    {
        const float a = 2.0f * sigmaX, b = 2.0f * sigmaY;
        return 1.0f / (a * a * a * (b * b * b));
    }

    // One unnormalised running-sum box of strength s over a row of length n; reads outside
    // the row follow the edge mode (border value 0).
    static void boxPass(const float* in, float* out, int n, float s, int edgeMode)
    {
        // in and out must be separate rows: the running sum still needs input samples at positions
        // where out has already been written.
        boxPassRows<1>(&in, &out, n, s, edgeMode);
    }

    // K rows at once, each with exactly the sums and order of a single pass; the K running
    // sums are independent, so they do not wait on one another.
    template <int K> static void boxPassRows(const float* const* in, float* const* out, int n, float s, int edgeMode)
    {
        QnTexAxis axis;
        axis.size = n;
        axis.edgeMode = edgeMode;
        // The window at i has 2N - 1 full samples and one of weight phi at each end. For s = 2.25,
        // N is 2 and phi 0.75, so it weighs 3 + 1.5 = 4.5, twice s.
        const int N = static_cast<int>(std::floor(s + 0.5f));
        const float phi = s + 0.5f - static_cast<float>(N);
        // For i in [lo, hi) both i - N and i + N lie inside the row and need no mapping. With n =
        // 10 and N = 3 that is 3 to 6; a row too short for this gets hi = lo and is left to the
        // edge code.
        const int lo = N < n ? N : n, hi = n - N > lo ? n - N : lo;
        float sum[K];
        for (int r = 0; r < K; ++r) {
            const float* row = in[r];
            auto at = [&](int i) {
                if (i >= 0 && i < n)
                    return row[i];
                const int m = axis.map(i);
                return m < 0 ? 0.0f : row[m];
            };
            sum[r] = 0.0f;
            // The full samples of the window at i = 0, partly left of the row: for N = 2 these are
            // -1, 0 and 1.
            for (int j = -N + 1; j <= N - 1; ++j)
                sum[r] += at(j);
        }
        // Serves positions whose window may leave the row; a negative index from map counts as 0.
        // It continues from sum[r] and advances it, so the stretches must be done from left to
        // right without a gap.
        auto edge = [&](int i0, int i1) {
            for (int r = 0; r < K; ++r) {
                const float* row = in[r];
                auto at = [&](int i) {
                    if (i >= 0 && i < n)
                        return row[i];
                    const int m = axis.map(i);
                    return m < 0 ? 0.0f : row[m];
                };
                for (int i = i0; i < i1; ++i) {
                    out[r][i] = phi != 0.0f ? phi * at(i - N) + sum[r] + phi * at(i + N) : sum[r];
                    // Moves the window on to i + 1, so it must follow the output. For N = 2 at i =
                    // 5, samples 4 to 6 become 5 to 7.
                    if (N > 0)
                        sum[r] += at(i + N) - at(i - N + 1);
                }
            }
        };
        edge(0, lo);
        if (N > 0) {
            const float* rows[K];
            float* outs[K];
            float acc[K];
            for (int r = 0; r < K; ++r)
                rows[r] = in[r], outs[r] = out[r], acc[r] = sum[r];
            if (phi != 0.0f) {
                for (int i = lo; i < hi; ++i)
#pragma GCC unroll 8
                    for (int r = 0; r < K; ++r) {
                        outs[r][i] = phi * rows[r][i - N] + acc[r] + phi * rows[r][i + N];
                        acc[r] += rows[r][i + N] - rows[r][i - N + 1];
                    }
            } else {
                for (int i = lo; i < hi; ++i)
#pragma GCC unroll 8
                    for (int r = 0; r < K; ++r) {
                        outs[r][i] = acc[r];
                        acc[r] += rows[r][i + N] - rows[r][i - N + 1];
                    }
            }
            // The right edge continues from these sums, so they must be stored before the last
            // edge call.
            for (int r = 0; r < K; ++r)
                sum[r] = acc[r];
        } else {
            edge(lo, hi);
        }
        edge(hi, n);
    }

    // Three boxes over `count` rows of buffer a (rows `stride` apart), the result in b.
    static void threeBoxes(float* a, float* b, int count, int n, std::size_t stride, float s, int edgeMode)
    {
        int r = 0;
        // Whole groups first, then single rows: of 19 rows, 0 to 15 go in two groups and 16 to 18
        // one by one.
        for (; r + kGroup <= count; r += kGroup) {
            const float* ia[kGroup];
            float* oa[kGroup];
            const float* ib[kGroup];
            float* ob[kGroup];
            for (int k = 0; k < kGroup; ++k) {
                ia[k] = a + (r + k) * stride, ob[k] = b + (r + k) * stride;
                ib[k] = ob[k], oa[k] = a + (r + k) * stride;
            }
            // The buffers swap roles after each box, so the input in a is overwritten and the
            // third result lands in b.
            boxPassRows<kGroup>(ia, ob, n, s, edgeMode);
            boxPassRows<kGroup>(ib, oa, n, s, edgeMode);
            boxPassRows<kGroup>(ia, ob, n, s, edgeMode);
        }
        for (; r < count; ++r) {
            float* ra = a + r * stride;
            float* rb = b + r * stride;
            boxPass(ra, rb, n, s, edgeMode);
            boxPass(rb, ra, n, s, edgeMode);
            boxPass(ra, rb, n, s, edgeMode);
        }
    }

    void onSetup() override
    {
        // The negated test refuses a NaN sigma too.
        if (!(sigmaX > 0.0f && sigmaY > 0.0f)) // the normalisation divides by their cubes
            throw Quennel::Exceptions::BadValue(QN_THROW_SITE("TessimCore/Processor/include/qnFastBlur"),
                                                "FastBlur sigma must be positive");
        qnRequireTexture(this->input, "TessimCore/Processor/include/qnFastBlur", __LINE__);
        int x0, x1, y0, y1;
        this->getBounds(x0, x1, y0, y1);
        x0_ = x0, y0_ = y0;
        W_ = x1 - x0, H_ = y1 - y0;
        // The padded row and column buffers are textures: one beyond a block is refused as
        // any texture allocation is, before the margins can overflow an int.
        const double cx = std::ceil(static_cast<double>(sigmaX)), cy = std::ceil(static_cast<double>(sigmaY));
        Quennel::Image::DataHandle::checkByteCount((W_ + 6.0 * cx) * sizeof(float), QnTextureDetail::kHeaderFile, 429);
        Quennel::Image::DataHandle::checkByteCount((H_ + 6.0 * cy) * sizeof(float), QnTextureDetail::kHeaderFile, 429);
        cx_ = static_cast<int>(cx);
        cy_ = static_cast<int>(cy);
        // Each box reaches at most N samples, and N is sigma rounded, so a margin of 3 *
        // ceil(sigma) per side takes up the effects of the padded row's ends. The texture's own
        // edge mode enters through fetchRow instead. For sigma 2.25 and W_ = 100 the margin is 9
        // and PW_ is 118.
        PW_ = W_ + 6 * cx_;
        PH_ = H_ + 6 * cy_;
        const int n = this->getNumThreads();
        int l1 = qnGlobalProcessorInfo().getL1DataCacheSize();
        if (l1 <= 0)
            l1 = 32000;
        // Four bytes per float: the fallback of 32000 gives sqrt(8000), so an edge of 89 and a
        // tile of 31684 bytes.
        B_ = tileEdgeOverride_ > 0 ? tileEdgeOverride_ : static_cast<int>(std::floor(std::sqrt(l1 / 4.0)));
        // Rounded up, so the last tile may be partly unused: 118 padded columns at an edge of 89
        // take 2 tiles.
        TX_ = (PW_ + B_ - 1) / B_;
        TY_ = (PH_ + B_ - 1) / B_;
        const std::size_t tileFloats = static_cast<std::size_t>(B_) * B_;
        try {
            rowA_.assign(n, std::vector<float>(static_cast<std::size_t>(PW_) * kGroup));
            rowB_.assign(n, std::vector<float>(static_cast<std::size_t>(PW_) * kGroup));
            colA_.assign(n, std::vector<float>(static_cast<std::size_t>(PH_) * kGroup));
            colB_.assign(n, std::vector<float>(static_cast<std::size_t>(PH_) * kGroup));
            scratch_.assign(n, std::vector<float>(tileFloats));
            tiles_.assign(static_cast<std::size_t>(TX_) * TY_, std::vector<float>(tileFloats, 0.0f));
            turned_.assign(tiles_.size(), nullptr);
        } catch (const std::bad_alloc&) {
            // The library's own failure, not the runtime's, reaches the caller.
            onFinish();
            throw Quennel::Exceptions::OutOfMemory(QN_THROW_SITE(QnTextureDetail::kHeaderFile),
                                                   static_cast<double>(PW_) * PH_ * sizeof(float), "Image allocation");
        }
        this->setNumPasses(5);
    }

    void processRows() override
    {
        switch (this->getCurrentPass()) {
        case 0:
            rowPass();
            break;
        case 1:
            turn(false);
            break;
        case 2:
            columnPass();
            break;
        case 3:
            turn(true);
            break;
        default:
            writeOutput();
        }
    }

    // Also runs from onSetup when an allocation fails, so it must cope with vectors that are empty
    // or only partly set up. Clearing the outer vectors destroys the inner ones and with them the
    // sample memory.
    void onFinish() override
    {
        rowA_.clear(), rowB_.clear(), colA_.clear(), colB_.clear(), scratch_.clear();
        tiles_.clear(), turned_.clear();
        tiles_.shrink_to_fit();
    }

private:
    float* tile(int tileRow, int tileColumn)
    {
        return tiles_[static_cast<std::size_t>(tileRow) * TX_ + tileColumn].data();
    }

    void rowPass()
    {
        // The split covers the margin rows too, since the column pass reads them blurred. Two
        // workers may write to one tile, but to different rows of it.
        int p0 = 0, p1 = PH_;
        this->splitRangeForThread(p0, p1);
        const int w = this->getThreadIndex();
        float* a = rowA_[w].data();
        float* b = rowB_[w].data();
        const int mode = this->input->x.edgeMode;
        const std::size_t stride = static_cast<std::size_t>(PW_);
        for (int g = p0; g < p1; g += kGroup) {
            const int count = std::min(kGroup, p1 - g);
            for (int k = 0; k < count; ++k)
                this->input->fetchRow(y0_ - 3 * cy_ + g + k, x0_ - 3 * cx_, PW_, a + k * stride);
            threeBoxes(a, b, count, PW_, stride, sigmaX, mode);
            for (int k = 0; k < count; ++k) {
                const int py = g + k, tr = py / B_, r = py - tr * B_;
                const float* row = b + k * stride;
                for (int j = 0; j < TX_; ++j) {
                    const int n = std::min(B_, PW_ - j * B_);
                    std::copy(row + j * B_, row + j * B_ + n, tile(tr, j) + static_cast<std::size_t>(r) * B_);
                }
            }
        }
    }

    // A quarter turn of every tile of this worker's tile rows (or the turn back).
    void turn(bool back)
    {
        // Neighbouring workers compute the same bound, so every tile row is turned once: 5 tile
        // rows over 2 workers give 0 to 1 and 2 to 4.
        const int n = this->getNumThreads(), i = this->getThreadIndex();
        const int t0 = i * TY_ / n, t1 = (i + 1) * TY_ / n;
        float* scratch = scratch_[i].data();
        const std::size_t bytes = static_cast<std::size_t>(B_) * B_;
        for (int R = t0; R < t1; ++R)
            for (int j = 0; j < TX_; ++j) {
                float* t = tile(R, j);
                std::copy(t, t + bytes, scratch);
                for (int r = 0; r < B_; ++r)
                    for (int c = 0; c < B_; ++c) {
                        // Forward, column c becomes row B_ - 1 - c; the turn back is the exact
                        // inverse. In a 4 by 4 tile the sample at row 1, column 3 goes to row 0,
                        // column 1, and from there back to row 1, column 3.
                        const float v = scratch[static_cast<std::size_t>(r) * B_ + c];
                        if (back)
                            t[static_cast<std::size_t>(c) * B_ + (B_ - 1 - r)] = v;
                        else
                            t[static_cast<std::size_t>(B_ - 1 - c) * B_ + r] = v;
                    }
                // The tiles stay where they are in memory; this table alone gives their turned
                // order, rightmost tile column first. columnPass depends on it.
                if (!back)
                    turned_[static_cast<std::size_t>(TX_ - 1 - j) * TY_ + R] = t;
            }
    }

    // Each padded column is one turned row: padded (px, py) lies at turned row TX B - 1 - px.
    void columnPass()
    {
        int q0 = 0, q1 = PW_;
        this->splitRangeForThread(q0, q1);
        const int w = this->getThreadIndex();
        float* a = colA_[w].data();
        float* b = colB_[w].data();
        const int mode = this->input->y.edgeMode;
        const std::size_t stride = static_cast<std::size_t>(PH_);
        auto turnedRow = [&](int q, float* const*& tiles, std::size_t& offset) {
            // Skips the turned rows that come from unused columns of the last tile. With PW_ = 10
            // and B_ = 4, TX_ is 3 and turned rows 0 and 1 are unused, so q = 0 is row 2, which
            // holds padded column 9.
            const int tr = TX_ * B_ - PW_ + q;
            const int TR = tr / B_;
            tiles = turned_.data() + static_cast<std::size_t>(TR) * TY_;
            offset = static_cast<std::size_t>(tr - TR * B_) * B_;
        };
        // g is one past the highest q of the group, and k counts down from it. Columns do not
        // affect one another, so the grouping leaves the values alone.
        for (int g = q1; g > q0; g -= kGroup) {
            const int count = std::min(kGroup, g - q0);
            for (int k = 0; k < count; ++k) {
                float* const* tiles;
                std::size_t offset;
                turnedRow(g - 1 - k, tiles, offset);
                for (int tc = 0; tc < TY_; ++tc) {
                    const int n = std::min(B_, PH_ - tc * B_);
                    std::copy(tiles[tc] + offset, tiles[tc] + offset + n, a + k * stride + tc * B_);
                }
            }
            threeBoxes(a, b, count, PH_, stride, sigmaY, mode);
            for (int k = 0; k < count; ++k) {
                float* const* tiles;
                std::size_t offset;
                // The result goes back to the very place it was read from, which is where the turn
                // back expects it.
                turnedRow(g - 1 - k, tiles, offset);
                for (int tc = 0; tc < TY_; ++tc) {
                    const int n = std::min(B_, PH_ - tc * B_);
                    std::copy(b + k * stride + tc * B_, b + k * stride + tc * B_ + n, tiles[tc] + offset);
                }
            }
        }
    }

    void writeOutput()
    {
        int r0, r1, c0, c1;
        this->getThreadBox(c0, r0, c1, r1);
        const float k = getNormalisation();
        for (int y = r0; y < r1; ++y) {
            D* out = this->output->processingPixel(c0, y);
            const int py = y - y0_ + 3 * cy_;
            const int tr = py / B_, r = py - tr * B_;
            int x = c0;
            while (x < c1) {
                const int px = x - x0_ + 3 * cx_;
                const int tc = px / B_, c = px - tc * B_;
                // A run ends at a tile edge or at c1. With B_ = 89, x0_ = 0 and cx_ = 3, x = 0 is
                // padded column 9, so the first run has at most 80 pixels.
                const int n = std::min(B_ - c, c1 - x);
                const float* in = tile(tr, tc) + static_cast<std::size_t>(r) * B_ + c;
                for (int i = 0; i < n; ++i)
                    out[x - c0 + i] = static_cast<D>(k * in[i]);
                x += n;
            }
        }
    }

    static constexpr int kGroup = 8; // rows blurred together

    int tileEdgeOverride_ = 0;
    // Padded coordinates such as px and py count from the corner of the margin, so output column x
    // is px = x - x0_ + 3 * cx_. PW_ and PH_ include both margins, W_ and H_ neither.
    int x0_ = 0, y0_ = 0, W_ = 0, H_ = 0, cx_ = 0, cy_ = 0, PW_ = 0, PH_ = 0;
    int B_ = 0, TX_ = 0, TY_ = 0;
    std::vector<std::vector<float>> rowA_, rowB_, colA_, colB_, scratch_, tiles_;
    std::vector<float*> turned_;
};

} // namespace Processor
} // namespace Quennel
