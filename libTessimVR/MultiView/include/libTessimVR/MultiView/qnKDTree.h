#pragma once
// KD tree over any point set, and a point set of owned float vectors.
#include <libTessimVR/Base/qnKDTreeNode.h>

#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Quennel {

struct KDNeighbour {
    unsigned index = 0;
    float distance = 0.0f; // squared
};

// The best-bin search's queue of far branches: a binary min-heap on box distance whose entries
// move exactly as std::push_heap and std::pop_heap move them under a greater-than comparison of
// the distance, so that branches of equal distance leave it in the same order. The larger child
// is skipped without a branch, which the data cannot predict.
class KDBranchHeap {
public:
    struct Entry {
        double distance;
        int node;
    };

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const Entry* data() const { return entries_.data(); }
    void clear() { size_ = 0; }
    // Pops in the standard heap's order whatever the distances: never a doubt.
    bool sharesTop(double) const { return false; }

    void push(int node, double distance)
    {
        if (size_ == entries_.size())
            entries_.resize(std::max<std::size_t>(64, 2 * size_));
        siftUp(size_, 0, {distance, node});
        ++size_;
    }

    // Takes the entry of the smallest distance; the heap must not be empty.
    Entry pop()
    {
        Entry* e = entries_.data();
        const Entry top = e[0];
        const std::size_t len = --size_;
        if (len == 0)
            return top;
        const Entry value = e[len];
        // Move the hole from the top down to a leaf, taking the smaller child (the right one
        // when both are equal), then let the last entry rise from there.
        std::size_t hole = 0;
        std::size_t child = 0;
        while (child < (len - 1) / 2) {
            child = 2 * (child + 1);
            child -= e[child].distance > e[child - 1].distance ? 1 : 0;
            e[hole] = e[child];
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            e[hole] = e[child - 1];
            hole = child - 1;
        }
        siftUp(hole, 0, value);
        return top;
    }

private:
    void siftUp(std::size_t hole, std::size_t top, const Entry& value)
    {
        Entry* e = entries_.data();
        std::size_t parent = (hole - 1) / 2;
        while (hole > top && e[parent].distance > value.distance) {
            e[hole] = e[parent];
            hole = parent;
            parent = (hole - 1) / 2;
        }
        e[hole] = value;
    }

    std::vector<Entry> entries_;
    std::size_t size_ = 0;
};

// A four-way min-heap on box distance: half the levels of a binary heap on the chain from one
// pop to the next. It pops a nearest branch, as KDBranchHeap does, but among several at the same
// distance perhaps another one; `sharesTop` tells whether one of the same distance is left.
class KDQuadHeap {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    void clear()
    {
        std::fill(distances_.begin(),
                  distances_.begin() + static_cast<std::ptrdiff_t>(std::min(used_, distances_.size())),
                  std::numeric_limits<double>::infinity());
        size_ = 0;
        used_ = 0;
        unsure_ = false;
    }

    void push(int node, double distance)
    {
        // A pop reads all four children of a place before the last entry: past it, infinity.
        if (size_ + 4 > distances_.size()) {
            distances_.resize(std::max<std::size_t>(256, 2 * (size_ + 4)), std::numeric_limits<double>::infinity());
            nodes_.resize(distances_.size());
        }
        // An infinite or undefined distance would mix with that padding.
        unsure_ = unsure_ || !(distance < std::numeric_limits<double>::infinity());
        const std::size_t hole = size_++;
        used_ = std::max(used_, size_);
        rise(hole, distance, node);
    }

    // Takes an entry of the smallest distance; the heap must not be empty.
    KDBranchHeap::Entry pop()
    {
        double* d = distances_.data();
        int* n = nodes_.data();
        const KDBranchHeap::Entry top{d[0], n[0]};
        const std::size_t len = --size_;
        const double last = d[len];
        const int lastNode = n[len];
        d[len] = std::numeric_limits<double>::infinity();
        if (len == 0)
            return top;
        // The hole goes down the smallest children to the bottom, then the last entry rises.
        std::size_t hole = 0;
        for (std::size_t c = 1; c < len; c = 4 * hole + 1) {
            // Arithmetic rather than branches: which child is smallest is anyone's guess.
            const std::size_t a = c + static_cast<std::size_t>(d[c + 1] < d[c]);
            const std::size_t b = c + 2 + static_cast<std::size_t>(d[c + 3] < d[c + 2]);
            const std::size_t m = a + (b - a) * static_cast<std::size_t>(d[b] < d[a]);
            d[hole] = d[m];
            n[hole] = n[m];
            hole = m;
        }
        rise(hole, last, lastNode);
        return top;
    }

    bool sharesTop(double distance) const { return unsure_ || (size_ > 0 && distances_[0] == distance); }

private:
    // Moves the entry at `hole` up past every parent of a larger distance.
    void rise(std::size_t hole, double distance, int node)
    {
        double* d = distances_.data();
        int* n = nodes_.data();
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 4;
            if (!(d[parent] > distance))
                break;
            d[hole] = d[parent];
            n[hole] = n[parent];
            hole = parent;
        }
        d[hole] = distance;
        n[hole] = node;
    }

    std::vector<double> distances_;
    std::vector<int> nodes_;
    std::size_t size_ = 0;
    std::size_t used_ = 0; // places written since the last clear
    bool unsure_ = false;
};

template <class T> class KDTree {
public:
    KDTree() = default;
    KDTree(const KDTree&) = delete;
    KDTree& operator=(const KDTree&) = delete;

    // An empty set leaves the tree as it was; a leaf size of 0 throws std::invalid_argument.
    void build(const KDPointSet<T>& set, unsigned leafSize)
    {
        if (leafSize == 0)
            throw std::invalid_argument("KD tree leaf size must be at least 1");
        const std::uint64_t n = set.size();
        if (n == 0)
            return;
        size_ = static_cast<unsigned>(n);
        dimension_ = set.getDimension();
        root_.reset(new KDRootNode<T>());
        std::vector<unsigned> indices(size_);
        for (unsigned i = 0; i < size_; ++i)
            indices[i] = i;
        if (!buildOverRows(set, indices, leafSize))
            root_->build(set, indices, 0, size_, leafSize);
        flatten(set);
    }

    // At most k neighbours in no order; maxLeaves > 0 stops once k are held and that many
    // leaves were visited; eps widens the pruning by 1 + eps in distance. The search of the
    // nodes (KDBranchNode::findNearestBestBin) over the flat copy: the same leaves in the same
    // order and the same neighbours, without a pointer chase per point or an allocation per query.
    void findNearest(std::vector<KDNeighbour>& out, const vnl_vector<T>& query, const KDPointSet<T>&, unsigned k,
                     int maxLeaves, double eps) const
    {
        out.clear();
        out.reserve(k);
        if (!root_ || k == 0)
            return;
        double boxDistance = 0.0;
        for (unsigned d = 0; d < root_->boxMin.size() && d < query.size(); ++d) {
            double off = 0.0;
            if (query[d] < root_->boxMin[d])
                off = static_cast<double>(root_->boxMin[d] - query[d]);
            else if (query[d] > root_->boxMax[d])
                off = static_cast<double>(query[d] - root_->boxMax[d]);
            boxDistance += off * off;
        }
        const double f = 1.0 / (1.0 + eps);
        FlatSearch& search = threadSearch();
        search.reset(k, boxDistance);
        if (!searchFlat(search, search.quad, f * f, query.data_block(), static_cast<unsigned>(query.size()), k,
                        maxLeaves)) {
            search.reset(k, boxDistance);
            searchFlat(search, search.binary, f * f, query.data_block(), static_cast<unsigned>(query.size()), k,
                       maxLeaves);
        }
        for (const auto& r : search.results)
            out.push_back({r.first, static_cast<float>(r.second)});
    }

    // The point indices in the order of the tree's leaves: points next to each other here are
    // near each other, so queries taken in this order search much the same leaves in turn.
    const std::vector<unsigned>& leafOrder() const { return rowIndices_; }

    unsigned size() const { return size_; }
    unsigned getDimension() const { return dimension_; }
    const KDRootNode<T>* getRoot() const { return root_.get(); }

private:
    // A child: a branch (>= 0), no child (kNone) or leaf i (-2 - i).
    static constexpr int kNone = -1;
    struct FlatBranch {
        T low, split, high;
        unsigned dimension;
        int child[2]; // left, right
    };
    // One leaf the walk reaches, after the pop of a queued branch that had to pass the worst
    // distance held when the walk got there (checked), or that passed whatever it held.
    struct Step {
        int leaf; // -1: the descent ended without a leaf
        bool checked;
        double distance;
    };
    static constexpr unsigned kLookahead = 8;

    struct FlatSearch : KDResults<T> {
        using KDResults<T>::results;
        using KDResults<T>::worstDistance;
        using KDResults<T>::worstPosition;
        KDQuadHeap quad;
        KDBranchHeap binary;
        bool tied = false; // the quad heap met a tie: the search is made again on the binary one
        // The walk: the node to descend from next (kNone: take a waiting branch first, kEnd:
        // over), its box distance, the branches waiting for their near child, and the leaves
        // and points it reached.
        int next = 0;
        double box = 0.0;
        bool checked = false;
        std::size_t waiting = 0;
        int walked = 0;
        std::size_t held = 0;
        Step ahead[kLookahead] = {};
        void reset(unsigned k, double boxDistance)
        {
            results.clear();
            results.reserve(k);
            quad.clear();
            binary.clear();
            tied = false;
            worstDistance = 0;
            worstPosition = 0;
            next = 0;
            box = boxDistance;
            checked = false;
            waiting = 0;
            walked = 0;
            held = 0;
        }
    };
    static constexpr int kEnd = std::numeric_limits<int>::min(); // no leaf's number

    // One per thread, kept between queries: no allocation once it has grown. Looked up once a
    // query: in a shared library every use of a thread_local by name may cost a call.
    [[gnu::noinline]] static FlatSearch& threadSearch()
    {
        thread_local FlatSearch search;
        return search;
    }

    // KDBranchNode::build over a packed copy of the points: the same nodes (the same splits, and
    // the same order of the indices, which std::nth_element takes from the same comparisons)
    // without a virtual call per coordinate. False, having built nothing, when the points are not
    // all of one length.
    bool buildOverRows(const KDPointSet<T>& set, std::vector<unsigned>& indices, unsigned leafSize)
    {
        const unsigned d = dimension_;
        if (d == 0)
            return false;
        std::vector<T> packed(static_cast<std::size_t>(size_) * d);
        for (unsigned i = 0; i < size_; ++i) {
            const vnl_vector<T>& p = set.getPoint(i);
            if (p.size() != d)
                return false;
            std::copy(p.begin(), p.end(), packed.begin() + static_cast<std::ptrdiff_t>(i) * d);
        }
        RowBuilder builder{packed.data(), d, indices, leafSize};
        builder.branch(*root_, 0, size_);
        root_->boxMin = vnl_vector<T>(builder.rootLow.data(), d);
        root_->boxMax = vnl_vector<T>(builder.rootHigh.data(), d);
        return true;
    }

    struct RowBuilder {
        const T* rows;
        unsigned d;
        std::vector<unsigned>& indices;
        unsigned leafSize;
        std::vector<T> rootLow = {}, rootHigh = {}; // the box of all points
        std::vector<T> lo = {}, hi = {};
        bool atRoot = true;

        const T* row(unsigned index) const { return rows + static_cast<std::size_t>(index) * d; }

        void branch(KDBranchNode<T>& node, unsigned begin, unsigned end)
        {
            if (begin >= end)
                return;
            lo.assign(row(indices[begin]), row(indices[begin]) + d);
            hi = lo;
            for (unsigned i = begin + 1; i < end; ++i) {
                const T* p = row(indices[i]);
                for (unsigned j = 0; j < d; ++j) {
                    lo[j] = std::min(lo[j], p[j]);
                    hi[j] = std::max(hi[j], p[j]);
                }
            }
            unsigned dim = 0;
            for (unsigned j = 1; j < d; ++j)
                if (hi[j] - lo[j] > hi[dim] - lo[dim])
                    dim = j;
            node.splitDimension = dim;
            node.low = lo[dim];
            node.high = hi[dim];
            if (atRoot) {
                rootLow = lo;
                rootHigh = hi;
                atRoot = false;
            }
            const unsigned mid = (begin + end) / 2;
            const T* base = rows + dim;
            const std::size_t stride = d;
            auto byDim = [&](unsigned a, unsigned b) { return base[a * stride] < base[b * stride]; };
            std::nth_element(indices.begin() + begin, indices.begin() + mid, indices.begin() + end, byDim);
            const T c = base[indices[mid] * stride];
            T m = c;
            if (begin < mid) {
                m = base[indices[begin] * stride];
                for (unsigned i = begin + 1; i < mid; ++i)
                    m = std::max(m, base[indices[i] * stride]);
            }
            node.split = (m + c) * T(0.5);
            node.left = child(begin, mid);
            node.right = child(mid, end);
        }

        std::unique_ptr<KDTreeNode<T>> child(unsigned begin, unsigned end)
        {
            if (end == begin)
                return nullptr;
            if (end - begin > leafSize) {
                auto node = std::make_unique<KDBranchNode<T>>();
                branch(*node, begin, end);
                return node;
            }
            return std::make_unique<KDLeafNode<T>>(indices, begin, end);
        }
    };

    // Branches in depth-first order; the points copied into rows in leaf order, so that the
    // leaves next to each other in the tree lie next to each other in memory.
    void flatten(const KDPointSet<T>& set)
    {
        branches_.clear();
        leafRows_.assign(1, 0);
        rowIndices_.clear();
        rows_.clear();
        stride_ = dimension_;
        rows_.reserve(static_cast<std::size_t>(size_) * stride_);
        rowIndices_.reserve(size_);
        flattenNode(root_.get(), set);
    }

    int flattenNode(const KDTreeNode<T>* node, const KDPointSet<T>& set)
    {
        if (!node)
            return kNone;
        if (const auto* leaf = dynamic_cast<const KDLeafNode<T>*>(node)) {
            for (unsigned index : leaf->indices) {
                const vnl_vector<T>& p = set.getPoint(index);
                rowIndices_.push_back(index);
                for (unsigned d = 0; d < stride_; ++d)
                    rows_.push_back(d < p.size() ? p[d] : T(0));
            }
            leafRows_.push_back(static_cast<unsigned>(rowIndices_.size()));
            return -2 - static_cast<int>(leafRows_.size() - 2);
        }
        const auto* branch = static_cast<const KDBranchNode<T>*>(node);
        const int id = static_cast<int>(branches_.size());
        branches_.push_back({branch->low, branch->split, branch->high, branch->splitDimension, {kNone, kNone}});
        const int left = flattenNode(branch->left.get(), set);
        const int right = flattenNode(branch->right.get(), set);
        branches_[static_cast<std::size_t>(id)].child[0] = left;
        branches_[static_cast<std::size_t>(id)].child[1] = right;
        return id;
    }

    // How far the query lies outside the branch's range on the far child's side, widened: the
    // offset below low when left of the split, above high otherwise, 0 when not positive. Taking
    // 0 for the offset leaves the box distance as it is, bit for bit, so no branch is needed on
    // a side of the split that is anyone's guess (the SSE2 form below has none).
    static double outside(T diff, T below, T above)
    {
        const double side = static_cast<double>(diff < 0 ? below : above);
        return side > 0 ? side : 0.0;
    }

    // KDLeafNode::scan over leaf rows.
    void scanLeaf(FlatSearch& s, int leaf, const T* query, unsigned dimension, unsigned k) const
    {
        const unsigned n = dimension < stride_ ? dimension : stride_;
        for (unsigned r = leafRows_[static_cast<std::size_t>(leaf)]; r < leafRows_[static_cast<std::size_t>(leaf) + 1];
             ++r) {
            s.offer(rowIndices_[r],
                    kdSquaredDistance(query, rows_.data() + static_cast<std::size_t>(r) * stride_, n, s.bound(k)), k);
        }
    }

    void prefetchLeaf(int leaf) const
    {
        if (leaf < 0)
            return;
        const char* first = reinterpret_cast<const char*>(
            rows_.data() + static_cast<std::size_t>(leafRows_[static_cast<std::size_t>(leaf)]) * stride_);
        const char* last = reinterpret_cast<const char*>(
            rows_.data() + static_cast<std::size_t>(leafRows_[static_cast<std::size_t>(leaf) + 1]) * stride_);
        last = std::min(last, first + 64 * 32);
        for (const char* p = first; p < last; p += 64)
            __builtin_prefetch(p);
    }

    // The recursion of KDBranchNode::findNearestBestBin as a loop. Which leaves it reaches and
    // in what order depends on the distances found in them only where a queued branch must pass
    // the worst distance held: once it fails, so does every branch after it and the search ends.
    // Everything else (pushes, pops, the leaf budget, whether k points are held) follows from the
    // tree and the query alone. So a walk of the tree runs a few leaves ahead of the scans, whose
    // rows it fetches early, and each scan first makes the check its pop would have made.
    //
    // The queue is either heap. A pop among branches of equal distance is where the quad heap
    // may take another branch than the binary one, whose order is the nodes' search's: false,
    // when the quad heap met one, and the search must be made again on the binary heap.
    template <class Heap>
    bool searchFlat(FlatSearch& s, Heap& heap, double epsFactor, const T* query, unsigned dimension, unsigned k,
                    int maxLeaves) const
    {
        unsigned count = 0;
        while (count < kLookahead && walk(s, heap, s.ahead[count], query, k, maxLeaves))
            prefetchLeaf(s.ahead[count++].leaf);
        for (unsigned head = 0; count > 0 && !s.tied; --count) {
            const Step step = s.ahead[head];
            if (step.checked && !(step.distance < s.worstDistance * epsFactor))
                return true;
            if (step.leaf >= 0)
                scanLeaf(s, step.leaf, query, dimension, k);
            if (walk(s, heap, s.ahead[head], query, k, maxLeaves)) {
                prefetchLeaf(s.ahead[head].leaf);
                ++count;
            }
            head = (head + 1) % kLookahead;
        }
        return !s.tied;
    }

    // The walk to the next leaf; false once the search would end whatever the leaves hold.
    template <class Heap>
    bool walk(FlatSearch& s, Heap& heap, Step& step, const T* query, unsigned k, int maxLeaves) const
    {
        for (;;) {
            if (s.next == kEnd)
                return false;
            if (s.next != kNone) {
                int node = s.next;
                const double boxDistance = s.box;
                while (node >= 0) {
                    const FlatBranch& b = branches_[static_cast<std::size_t>(node)];
                    const T q = query[b.dimension];
                    const T diff = q - b.split;
                    const int right = diff > 0;
                    const int near = b.child[right];
                    const int far = b.child[right ^ 1];
                    const double offset = outside(diff, b.low - q, q - b.high);
                    const double farBase = boxDistance - offset * offset;
                    const double wide = static_cast<double>(diff);
                    if (far != kNone)
                        heap.push(far, farBase + wide * wide);
                    ++s.waiting;
                    node = near;
                }
                s.next = kNone;
                step.checked = s.checked;
                step.distance = boxDistance;
                step.leaf = -1;
                if (node != kNone) {
                    step.leaf = -2 - node;
                    ++s.walked;
                    const std::size_t points = leafRows_[static_cast<std::size_t>(step.leaf) + 1] -
                                               leafRows_[static_cast<std::size_t>(step.leaf)];
                    s.held = std::min<std::size_t>(k, s.held + points);
                    return true;
                }
                if (step.checked)
                    return true;
            }
            // The next waiting branch takes the nearest queued one; an empty queue, or a full
            // result past the leaf budget, ends every waiting branch.
            s.next = kEnd;
            if (s.waiting > 0) {
                --s.waiting;
                if (!heap.empty() && (s.held < k || maxLeaves <= 0 || s.walked < maxLeaves)) {
                    const KDBranchHeap::Entry top = heap.pop();
                    if (heap.sharesTop(top.distance)) {
                        s.tied = true;
                        return false;
                    }
                    s.checked = s.held >= k;
                    s.next = top.node;
                    s.box = top.distance;
                }
            }
        }
    }

    unsigned dimension_ = 0;
    unsigned size_ = 0;
    QnRefPtr<KDRootNode<T>> root_;
    std::vector<FlatBranch> branches_;
    std::vector<unsigned> leafRows_; // leaf i holds rows leafRows_[i] to leafRows_[i + 1]
    std::vector<unsigned> rowIndices_;
    std::vector<T> rows_;
    unsigned stride_ = 0;
};

template <class T> class KDVectorPointSet : public KDPointSet<T> {
public:
    std::vector<vnl_vector<T>> points;

    std::uint64_t size() const override { return points.size(); }
    unsigned getDimension() const override { return points.empty() ? 0u : static_cast<unsigned>(points[0].size()); }
    const vnl_vector<T>& getPoint(unsigned index) const override { return points[index]; }
};

} // namespace Quennel

#if defined(__SSE2__)
namespace Quennel {
template <> inline double KDTree<float>::outside(float diff, float below, float above)
{
    const __m128 left = _mm_cmplt_ss(_mm_set_ss(diff), _mm_setzero_ps());
    const __m128 side = _mm_or_ps(_mm_and_ps(left, _mm_set_ss(below)), _mm_andnot_ps(left, _mm_set_ss(above)));
    return _mm_cvtsd_f64(_mm_max_sd(_mm_cvtss_sd(_mm_setzero_pd(), side), _mm_setzero_pd()));
}
} // namespace Quennel
#endif
