#pragma once
// Nodes of a KD tree over the points of a point set. Nodes hold point indices only; the
// point set must outlive every search. Searches change only the caller's state, so several
// threads may search one tree at once.
#include "qnLibraryRefCounter.h"

#include <vnl/vnl_vector.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Quennel {

template <class T> class KDPointSet {
public:
    virtual ~KDPointSet() = default;
    virtual std::uint64_t size() const = 0;
    virtual unsigned getDimension() const = 0;
    virtual const vnl_vector<T>& getPoint(unsigned index) const = 0;
};

template <class T> class KDTreeNode;

// Squared distance over n values, summed in single precision in eight interleaved partial sums
// (values i, i + 8, i + 16, ...) that are added up in a fixed order: the same bits from the
// vector code below and from the plain loop, and dependency chains an eighth as long as one
// running sum's. Every 64 values the sums so far are added up in that order and compared with
// `bound`: the squares only make each partial sum and so their total grow, so once the total
// reaches `bound` the distance cannot end below it and that total is returned instead. Below
// `bound` the result is the full distance, bit for bit. (Checking every 32 values cut more work
// short but cost more in mispredicted exits than it saved on 136-value descriptors.)
template <class T>
inline T kdSquaredDistance(const T* a, const T* b, unsigned n, T bound = std::numeric_limits<T>::infinity())
{
    T lane[8] = {};
    auto total = [&] {
        return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    };
    unsigned i = 0;
    while (i + 8 <= n) {
        for (unsigned end = std::min(n & ~7u, i + 64); i < end; i += 8)
            for (unsigned j = 0; j < 8; ++j) {
                const T d = a[i + j] - b[i + j];
                lane[j] += d * d;
            }
        if (i < n && total() >= bound)
            return total();
    }
    for (unsigned j = 0; i < n; ++i, ++j) {
        const T d = a[i] - b[i];
        lane[j] += d * d;
    }
    return total();
}

#if defined(__SSE2__)
// Every x86-64 processor has SSE2; no multiply-add, which would round differently.
template <> inline float kdSquaredDistance<float>(const float* a, const float* b, unsigned n, float bound)
{
    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
    unsigned i = 0;
    while (i + 8 <= n) {
        for (unsigned end = std::min(n & ~7u, i + 64); i < end; i += 8) {
            const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
            const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
            low = _mm_add_ps(low, _mm_mul_ps(d0, d0));
            high = _mm_add_ps(high, _mm_mul_ps(d1, d1));
        }
        if (i < n) {
            // (l0 + l4, l1 + l5, l2 + l6, l3 + l7), then the pairs, then their sum.
            const __m128 t = _mm_add_ps(low, high);
            const __m128 u = _mm_add_ps(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(2, 3, 0, 1)));
            const float sum = _mm_cvtss_f32(_mm_add_ss(u, _mm_movehl_ps(u, u)));
            if (sum >= bound)
                return sum;
        }
    }
    float lane[8];
    _mm_storeu_ps(lane, low);
    _mm_storeu_ps(lane + 4, high);
    for (unsigned j = 0; i < n; ++i, ++j) {
        const float d = a[i] - b[i];
        lane[j] += d * d;
    }
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}
#endif

// The k nearest points found so far, unordered, and the farthest of them.
template <class T> struct KDResults {
    std::vector<std::pair<unsigned, T>> results; // at most k
    T worstDistance = 0;
    int worstPosition = 0;

    // What a point's distance must stay below to be kept: anything while fewer than k are held.
    T bound(unsigned k) const { return results.size() < k ? std::numeric_limits<T>::infinity() : worstDistance; }

    // A point at squared distance d: kept while fewer than k are held, else in the worst's place
    // when closer.
    void offer(unsigned index, T d, unsigned k)
    {
        if (results.size() < k)
            results.emplace_back(index, d);
        else if (d < worstDistance)
            results[static_cast<std::size_t>(worstPosition)] = {index, d};
        else
            return;
        worstPosition = 0;
        worstDistance = results[0].second;
        for (std::size_t j = 1; j < results.size(); ++j)
            if (results[j].second > worstDistance) {
                worstDistance = results[j].second;
                worstPosition = static_cast<int>(j);
            }
    }
};

// Search state of one query; owned by the caller.
template <class T> struct KDSearchState : KDResults<T> {
    std::vector<std::pair<const KDTreeNode<T>*, double>> heap; // min-heap on box distance
    int leavesVisited = 0;
};

template <class T> class KDTreeNode {
public:
    virtual ~KDTreeNode() = default;
    virtual void findNearestDepthFirst(KDSearchState<T>& state, const vnl_vector<T>& query, const KDPointSet<T>& set,
                                       unsigned k, double boxDistance, double epsFactor) const = 0;
    virtual void findNearestBestBin(KDSearchState<T>& state, double boxDistance, double epsFactor,
                                    const vnl_vector<T>& query, const KDPointSet<T>& set, unsigned k,
                                    int maxLeaves) const = 0;
};

template <class T> class KDLeafNode : public KDTreeNode<T> {
public:
    unsigned count = 0;
    std::vector<unsigned> indices;

    KDLeafNode(const std::vector<unsigned>& all, unsigned begin, unsigned end)
        : count(end - begin), indices(all.begin() + begin, all.begin() + end)
    {}

    void scan(KDSearchState<T>& state, const vnl_vector<T>& query, const KDPointSet<T>& set, unsigned k) const
    {
        for (unsigned index : indices) {
            const vnl_vector<T>& p = set.getPoint(index);
            state.offer(
                index,
                kdSquaredDistance(query.data_block(), p.data_block(), static_cast<unsigned>(p.size()), state.bound(k)),
                k);
        }
    }

    void findNearestDepthFirst(KDSearchState<T>& state, const vnl_vector<T>& query, const KDPointSet<T>& set,
                               unsigned k, double, double) const override
    {
        scan(state, query, set, k);
    }
    void findNearestBestBin(KDSearchState<T>& state, double, double, const vnl_vector<T>& query,
                            const KDPointSet<T>& set, unsigned k, int) const override
    {
        scan(state, query, set, k);
        ++state.leavesVisited;
    }
};

template <class T> class KDBranchNode : public KDTreeNode<T> {
public:
    unsigned splitDimension = 0;
    T low = 0, split = 0, high = 0;
    std::unique_ptr<KDTreeNode<T>> left, right;

    // Rebuilds the subtree over indices[begin, end); a leaf size of 0 would never end.
    virtual void build(const KDPointSet<T>& set, std::vector<unsigned>& indices, unsigned begin, unsigned end,
                       unsigned leafSize)
    {
        if (leafSize == 0)
            throw std::invalid_argument("KD tree leaf size must be at least 1");
        left.reset();
        right.reset();
        if (begin >= end)
            return;
        vnl_vector<T> lo = set.getPoint(indices[begin]);
        vnl_vector<T> hi = lo;
        for (unsigned i = begin + 1; i < end; ++i) {
            const vnl_vector<T>& p = set.getPoint(indices[i]);
            for (unsigned d = 0; d < lo.size() && d < p.size(); ++d) {
                lo[d] = std::min(lo[d], p[d]);
                hi[d] = std::max(hi[d], p[d]);
            }
        }
        splitDimension = 0;
        for (unsigned d = 1; d < lo.size(); ++d)
            if (hi[d] - lo[d] > hi[splitDimension] - lo[splitDimension])
                splitDimension = d;
        low = lo.size() ? lo[splitDimension] : T(0);
        high = hi.size() ? hi[splitDimension] : T(0);
        keepBox(lo, hi);

        const unsigned dim = splitDimension;
        const unsigned mid = (begin + end) / 2;
        auto byDim = [&](unsigned a, unsigned b) { return set.getPoint(a)[dim] < set.getPoint(b)[dim]; };
        std::nth_element(indices.begin() + begin, indices.begin() + mid, indices.begin() + end, byDim);
        const T c = set.getPoint(indices[mid])[dim];
        T m = c;
        if (begin < mid) {
            m = set.getPoint(indices[begin])[dim];
            for (unsigned i = begin + 1; i < mid; ++i)
                m = std::max(m, set.getPoint(indices[i])[dim]);
        }
        split = (m + c) * T(0.5);
        left = makeChild(set, indices, begin, mid, leafSize);
        right = makeChild(set, indices, mid, end, leafSize);
    }

    void findNearestDepthFirst(KDSearchState<T>& state, const vnl_vector<T>& query, const KDPointSet<T>& set,
                               unsigned k, double boxDistance, double epsFactor) const override
    {
        const KDTreeNode<T>* near;
        const KDTreeNode<T>* far;
        const double farDistance = choose(query, boxDistance, near, far);
        if (near)
            near->findNearestDepthFirst(state, query, set, k, boxDistance, epsFactor);
        if (far && (state.results.size() < k || state.worstDistance * epsFactor > farDistance))
            far->findNearestDepthFirst(state, query, set, k, farDistance, epsFactor);
    }

    void findNearestBestBin(KDSearchState<T>& state, double boxDistance, double epsFactor, const vnl_vector<T>& query,
                            const KDPointSet<T>& set, unsigned k, int maxLeaves) const override
    {
        const KDTreeNode<T>* near;
        const KDTreeNode<T>* far;
        const double farDistance = choose(query, boxDistance, near, far);
        auto greater = [](const std::pair<const KDTreeNode<T>*, double>& a,
                          const std::pair<const KDTreeNode<T>*, double>& b) { return a.second > b.second; };
        if (far) {
            state.heap.emplace_back(far, farDistance);
            std::push_heap(state.heap.begin(), state.heap.end(), greater);
        }
        if (near)
            near->findNearestBestBin(state, boxDistance, epsFactor, query, set, k, maxLeaves);
        if (state.heap.empty())
            return;
        auto pop = [&] {
            std::pop_heap(state.heap.begin(), state.heap.end(), greater);
            auto top = state.heap.back();
            state.heap.pop_back();
            return top;
        };
        if (state.results.size() < k) {
            auto top = pop();
            top.first->findNearestBestBin(state, top.second, epsFactor, query, set, k, maxLeaves);
            return;
        }
        if (maxLeaves > 0 && state.leavesVisited >= maxLeaves)
            return;
        while (!state.heap.empty()) {
            auto top = pop();
            if (top.second < state.worstDistance * epsFactor) {
                top.first->findNearestBestBin(state, top.second, epsFactor, query, set, k, maxLeaves);
                return;
            }
        }
    }

protected:
    virtual void keepBox(const vnl_vector<T>&, const vnl_vector<T>&) {}

private:
    static std::unique_ptr<KDTreeNode<T>> makeChild(const KDPointSet<T>& set, std::vector<unsigned>& indices,
                                                    unsigned begin, unsigned end, unsigned leafSize)
    {
        if (end == begin)
            return nullptr;
        if (end - begin > leafSize) {
            auto branch = std::make_unique<KDBranchNode<T>>();
            branch->build(set, indices, begin, end, leafSize);
            return branch;
        }
        return std::make_unique<KDLeafNode<T>>(indices, begin, end);
    }

    // Near and far child for the query, and the squared distance from the query to the far box.
    double choose(const vnl_vector<T>& query, double boxDistance, const KDTreeNode<T>*& near,
                  const KDTreeNode<T>*& far) const
    {
        const T q = query[splitDimension];
        const double diff = static_cast<double>(static_cast<T>(q - split));
        near = diff > 0 ? right.get() : left.get();
        far = diff > 0 ? left.get() : right.get();
        const double offset = diff < 0 ? static_cast<double>(low - q) : static_cast<double>(q - high);
        double farDistance = offset > 0 ? boxDistance - offset * offset : boxDistance;
        return farDistance + diff * diff;
    }
};

template <class T> class KDRootNode : public KDBranchNode<T>, public virtual QnRefCounter {
public:
    vnl_vector<T> boxMin, boxMax;

protected:
    void keepBox(const vnl_vector<T>& lo, const vnl_vector<T>& hi) override
    {
        boxMin = lo;
        boxMax = hi;
    }
};

} // namespace Quennel
