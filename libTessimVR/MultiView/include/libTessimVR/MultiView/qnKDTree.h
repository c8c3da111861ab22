#pragma once
// KD tree over any point set, and a point set of owned float vectors.
#include <libTessimVR/Base/qnKDTreeNode.h>

#include <vnl/vnl_vector.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Quennel {

struct KDNeighbour {
    unsigned index = 0;
    float distance = 0.0f; // squared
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
        // One per thread, kept between queries: no allocation once it has grown.
        thread_local FlatSearch search;
        search.reset(k);
        searchFlat(search, boxDistance, f * f, query.data_block(), static_cast<unsigned>(query.size()), k, maxLeaves);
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
        int left, right;
    };
    struct FlatSearch : KDResults<T> {
        using KDResults<T>::results;
        using KDResults<T>::worstDistance;
        using KDResults<T>::worstPosition;
        std::vector<std::pair<int, double>> heap; // min-heap on box distance
        int leavesVisited = 0;
        void reset(unsigned k)
        {
            results.clear();
            results.reserve(k);
            heap.clear();
            worstDistance = 0;
            worstPosition = 0;
            leavesVisited = 0;
        }
    };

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
        branches_.push_back({branch->low, branch->split, branch->high, branch->splitDimension, kNone, kNone});
        const int left = flattenNode(branch->left.get(), set);
        const int right = flattenNode(branch->right.get(), set);
        branches_[static_cast<std::size_t>(id)].left = left;
        branches_[static_cast<std::size_t>(id)].right = right;
        return id;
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

    // The recursion of KDBranchNode::findNearestBestBin as a loop. What a branch does once its
    // near child returns depends on the search state only, so a count of the branches waiting
    // to do it stands for the call stack.
    void searchFlat(FlatSearch& s, double boxDistance, double epsFactor, const T* query, unsigned dimension, unsigned k,
                    int maxLeaves) const
    {
        auto greater = [](const std::pair<int, double>& a, const std::pair<int, double>& b) {
            return a.second > b.second;
        };
        auto pop = [&] {
            std::pop_heap(s.heap.begin(), s.heap.end(), greater);
            const std::pair<int, double> top = s.heap.back();
            s.heap.pop_back();
            return top;
        };
        std::size_t waiting = 0;
        int node = 0;
        while (node != kNone) {
            while (node >= 0) {
                const FlatBranch& b = branches_[static_cast<std::size_t>(node)];
                const T q = query[b.dimension];
                const double diff = static_cast<double>(static_cast<T>(q - b.split));
                const int near = diff > 0 ? b.right : b.left;
                const int far = diff > 0 ? b.left : b.right;
                const double offset = diff < 0 ? static_cast<double>(b.low - q) : static_cast<double>(q - b.high);
                const double farBase = offset > 0 ? boxDistance - offset * offset : boxDistance;
                const double farDistance = farBase + diff * diff;
                if (far != kNone) {
                    s.heap.emplace_back(far, farDistance);
                    std::push_heap(s.heap.begin(), s.heap.end(), greater);
                }
                ++waiting;
                node = near;
            }
            if (node != kNone) {
                scanLeaf(s, -2 - node, query, dimension, k);
                ++s.leavesVisited;
            }
            node = kNone;
            while (node == kNone && waiting > 0) {
                --waiting;
                // An empty heap, or a full result past the leaf budget, ends every waiting branch.
                if (s.heap.empty())
                    return;
                if (s.results.size() < k) {
                    const std::pair<int, double> top = pop();
                    node = top.first;
                    boxDistance = top.second;
                    break;
                }
                if (maxLeaves > 0 && s.leavesVisited >= maxLeaves)
                    return;
                while (!s.heap.empty()) {
                    const std::pair<int, double> top = pop();
                    if (top.second < s.worstDistance * epsFactor) {
                        node = top.first;
                        boxDistance = top.second;
                        break;
                    }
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
