#pragma once
// KD tree over any point set, and a point set of owned float vectors.
#include <libTessimVR/Base/qnKDTreeNode.h>

#include <vnl/vnl_vector.h>

#include <cstdint>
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
        root_->build(set, indices, 0, size_, leafSize);
    }

    // At most k neighbours in no order; maxLeaves > 0 stops once k are held and that many
    // leaves were visited; eps widens the pruning by 1 + eps in distance.
    void findNearest(std::vector<KDNeighbour>& out, const vnl_vector<T>& query, const KDPointSet<T>& set, unsigned k,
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
        KDSearchState<T> state;
        state.results.reserve(k);
        root_->findNearestBestBin(state, boxDistance, f * f, query, set, k, maxLeaves);
        for (const auto& r : state.results)
            out.push_back({r.first, static_cast<float>(r.second)});
    }

    unsigned size() const { return size_; }
    unsigned getDimension() const { return dimension_; }
    const KDRootNode<T>* getRoot() const { return root_.get(); }

private:
    unsigned dimension_ = 0;
    unsigned size_ = 0;
    QnRefPtr<KDRootNode<T>> root_;
};

template <class T> class KDVectorPointSet : public KDPointSet<T> {
public:
    std::vector<vnl_vector<T>> points;

    std::uint64_t size() const override { return points.size(); }
    unsigned getDimension() const override { return points.empty() ? 0u : static_cast<unsigned>(points[0].size()); }
    const vnl_vector<T>& getPoint(unsigned index) const override { return points[index]; }
};

} // namespace Quennel
