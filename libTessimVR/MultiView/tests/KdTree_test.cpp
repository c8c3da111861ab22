#include "libTessimVR/MultiView/qnKDTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>

using Quennel::KDBranchNode;
using Quennel::KDNeighbour;
using Quennel::KDTree;
using Quennel::KDVectorPointSet;

namespace {

KDVectorPointSet<float> pointsOf(const std::vector<std::vector<float>>& coords)
{
    KDVectorPointSet<float> set;
    for (const auto& c : coords)
        set.points.emplace_back(c.size(), c.size(), c.data());
    return set;
}

KDVectorPointSet<float> randomSet(unsigned n, unsigned dim, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    KDVectorPointSet<float> set;
    for (unsigned i = 0; i < n; ++i) {
        vnl_vector<float> p(dim);
        for (unsigned d = 0; d < dim; ++d)
            p[d] = u(rng);
        set.points.push_back(p);
    }
    return set;
}

float squaredDistance(const vnl_vector<float>& a, const vnl_vector<float>& b)
{
    float d = 0.0f;
    for (unsigned i = 0; i < a.size(); ++i)
        d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

} // namespace

TEST(KDTree, FourPointsOnALineSplitBetweenTheMiddleTwo)
{
    auto set = pointsOf({{2.0f}, {0.0f}, {3.0f}, {1.0f}});
    KDTree<float> tree;
    tree.build(set, 1);
    const auto* root = tree.getRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->splitDimension, 0u);
    EXPECT_FLOAT_EQ(root->split, 1.5f);
    EXPECT_FLOAT_EQ(root->low, 0.0f);
    EXPECT_FLOAT_EQ(root->high, 3.0f);
    EXPECT_FLOAT_EQ(root->boxMin[0], 0.0f);
    EXPECT_FLOAT_EQ(root->boxMax[0], 3.0f);
}

TEST(KDTree, EqualExtentsSplitOnTheFirstCoordinate)
{
    auto set = pointsOf({{0.0f, 0.0f}, {1.0f, 1.0f}});
    KDTree<float> tree;
    tree.build(set, 1);
    EXPECT_EQ(tree.getRoot()->splitDimension, 0u);
}

TEST(KDTree, LeafSizeZeroIsRefusedAndAnEmptySetBuildsNothing)
{
    auto set = pointsOf({{0.0f}, {1.0f}});
    KDTree<float> tree;
    EXPECT_THROW(tree.build(set, 0), std::invalid_argument);
    EXPECT_EQ(tree.getRoot(), nullptr);
    KDBranchNode<float> node;
    std::vector<unsigned> idx{0, 1};
    EXPECT_THROW(node.build(set, idx, 0, 2, 0), std::invalid_argument);

    KDVectorPointSet<float> empty;
    tree.build(empty, 1);
    std::vector<KDNeighbour> out{{1, 1.0f}};
    tree.findNearest(out, set.points[0], set, 3, 0, 0.0);
    EXPECT_TRUE(out.empty());
}

TEST(KDTree, KAboveTheCountReturnsEveryPointOnce)
{
    auto set = randomSet(7, 3, 1);
    for (unsigned leaf : {1u, 3u, 10u}) {
        KDTree<float> tree;
        tree.build(set, leaf);
        std::vector<KDNeighbour> out;
        tree.findNearest(out, set.points[2], set, 20, 0, 0.0);
        std::set<unsigned> seen;
        for (const auto& n : out)
            seen.insert(n.index);
        EXPECT_EQ(out.size(), 7u) << leaf;
        EXPECT_EQ(seen.size(), 7u) << leaf;
    }
}

TEST(KDTree, ExactSearchEqualsBruteForceOnDescriptorSizedPoints)
{
    auto set = randomSet(10000, 136, 7);
    KDTree<float> tree;
    tree.build(set, 1);
    auto queries = randomSet(20, 136, 8);
    for (unsigned q = 0; q < queries.points.size(); ++q) {
        std::vector<std::pair<float, unsigned>> all;
        for (unsigned i = 0; i < set.points.size(); ++i)
            all.emplace_back(squaredDistance(queries.points[q], set.points[i]), i);
        std::partial_sort(all.begin(), all.begin() + 5, all.end());
        std::vector<KDNeighbour> out;
        tree.findNearest(out, queries.points[q], set, 5, 0, 0.0);
        ASSERT_EQ(out.size(), 5u);
        std::sort(out.begin(), out.end(),
                  [](const KDNeighbour& a, const KDNeighbour& b) { return a.distance < b.distance; });
        for (int j = 0; j < 5; ++j) {
            EXPECT_EQ(out[j].index, all[j].second) << q << " " << j;
            EXPECT_NEAR(out[j].distance, all[j].first, 1e-4f);
        }
    }
}

TEST(KDTree, AStoredPointComesBackAtDistanceZero)
{
    auto set = randomSet(500, 8, 3);
    KDTree<float> tree;
    tree.build(set, 1);
    for (unsigned i : {0u, 17u, 499u}) {
        std::vector<KDNeighbour> out;
        tree.findNearest(out, set.points[i], set, 1, 200, 0.0);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].index, i);
        EXPECT_EQ(out[0].distance, 0.0f);
    }
}

TEST(KDTree, LeafLimitOfOneStopsAfterTheFirstLeafOnceKAreHeld)
{
    // Leaf size 4 over 64 points on a line: the query's own leaf holds 4 points, so with k = 4
    // a limit of one leaf keeps exactly that leaf; without a limit the true nearest win.
    std::vector<std::vector<float>> coords;
    for (int i = 0; i < 64; ++i)
        coords.push_back({static_cast<float>(i)});
    auto set = pointsOf(coords);
    KDTree<float> tree;
    tree.build(set, 4);
    vnl_vector<float> q(1, 14.9f); // in the leaf {12..15}; 16 is nearer than 12
    std::vector<KDNeighbour> out;
    tree.findNearest(out, q, set, 4, 1, 0.0);
    std::set<unsigned> one;
    for (const auto& n : out)
        one.insert(n.index);
    EXPECT_EQ(one, (std::set<unsigned>{12, 13, 14, 15}));
    tree.findNearest(out, q, set, 4, 0, 0.0);
    std::set<unsigned> exact;
    for (const auto& n : out)
        exact.insert(n.index);
    EXPECT_EQ(exact, (std::set<unsigned>{13, 14, 15, 16}));
}

namespace {

// Node for node: the same splits, the same leaves holding the same indices in the same order.
void expectSameNodes(const Quennel::KDTreeNode<float>* a, const Quennel::KDTreeNode<float>* b, const std::string& at)
{
    ASSERT_EQ(a == nullptr, b == nullptr) << at;
    if (!a)
        return;
    const auto* leafA = dynamic_cast<const Quennel::KDLeafNode<float>*>(a);
    const auto* leafB = dynamic_cast<const Quennel::KDLeafNode<float>*>(b);
    ASSERT_EQ(leafA == nullptr, leafB == nullptr) << at;
    if (leafA) {
        EXPECT_EQ(leafA->count, leafB->count) << at;
        EXPECT_EQ(leafA->indices, leafB->indices) << at;
        return;
    }
    const auto* branchA = static_cast<const KDBranchNode<float>*>(a);
    const auto* branchB = static_cast<const KDBranchNode<float>*>(b);
    EXPECT_EQ(branchA->splitDimension, branchB->splitDimension) << at;
    EXPECT_EQ(branchA->low, branchB->low) << at;
    EXPECT_EQ(branchA->split, branchB->split) << at;
    EXPECT_EQ(branchA->high, branchB->high) << at;
    expectSameNodes(branchA->left.get(), branchB->left.get(), at + "L");
    expectSameNodes(branchA->right.get(), branchB->right.get(), at + "R");
}

// The root of the nodes' own build over every point, as the tree's build starts it.
struct NodeBuiltRoot : Quennel::KDRootNode<float> {
    NodeBuiltRoot(const KDVectorPointSet<float>& set, unsigned leafSize)
    {
        std::vector<unsigned> indices(set.points.size());
        for (unsigned i = 0; i < indices.size(); ++i)
            indices[i] = i;
        build(set, indices, 0, static_cast<unsigned>(indices.size()), leafSize);
    }
};

} // namespace

// The tree builds its nodes over a packed copy of the points: they must be the nodes that the
// nodes' own build makes, also where coordinates repeat (ties in the median selection) and
// where the points differ in length (the tree then leaves the build to the nodes).
TEST(KDTree, PackedBuildMakesTheNodesOfTheNodeBuild)
{
    struct Case {
        unsigned n, dim, leafSize;
        bool coarse;
    };
    for (const Case& c :
         {Case{1, 3, 1, false}, Case{2, 2, 1, false}, Case{3, 1, 1, true}, Case{500, 8, 1, false},
          Case{700, 136, 1, false}, Case{800, 16, 4, true}, Case{300, 2, 10, true}, Case{257, 5, 3, false}}) {
        auto set = randomSet(c.n, c.dim, 5 * c.n + c.dim);
        if (c.coarse)
            for (auto& p : set.points)
                for (unsigned d = 0; d < c.dim; ++d)
                    p[d] = std::floor(p[d] * 3.0f) * 0.5f;
        for (unsigned i = 0; i < c.n / 5; ++i)
            set.points.push_back(set.points[(7 * i) % c.n]);
        auto mixed = set;
        mixed.points.emplace_back(c.dim + 1, 0.25f);
        for (const KDVectorPointSet<float>* points : {&set, &mixed}) {
            KDTree<float> tree;
            tree.build(*points, c.leafSize);
            const NodeBuiltRoot reference(*points, c.leafSize);
            const auto* root = tree.getRoot();
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(root->boxMin, reference.boxMin) << c.n << " " << c.dim;
            EXPECT_EQ(root->boxMax, reference.boxMax) << c.n << " " << c.dim;
            expectSameNodes(root, &reference, std::to_string(c.n) + " " + std::to_string(c.dim) + " ");
        }
    }
}

// The tree's search runs over a flat copy of the nodes and points, walking ahead of its scans:
// it must find what the search of the nodes themselves finds, neighbour for neighbour and in the
// same order.
TEST(KDTree, FlatSearchFindsWhatTheNodeSearchFinds)
{
    struct Case {
        unsigned n, dim, leafSize, k;
        int maxLeaves;
        double eps;
    };
    for (const Case& c : {Case{1, 3, 1, 1, 0, 0.0}, Case{2, 2, 1, 5, 200, 0.0}, Case{500, 8, 1, 5, 200, 0.0},
                          Case{3000, 32, 1, 5, 200, 0.0}, Case{800, 16, 4, 3, 10, 0.0}, Case{800, 16, 1, 7, 0, 0.5},
                          Case{200, 4, 3, 500, 0, 0.0}}) {
        const auto set = randomSet(c.n, c.dim, c.n + c.dim);
        // Repeated points give ties in distance and in box distance.
        auto withRepeats = set;
        for (unsigned i = 0; i < c.n / 4; ++i)
            withRepeats.points.push_back(set.points[i]);
        // Small integer coordinates, for the queries too, give many branches of equal box
        // distance in the queue at once.
        auto grid = [](KDVectorPointSet<float> points) {
            for (auto& p : points.points)
                for (float& v : p)
                    v = std::floor(v * 4.0f);
            return points;
        };
        const auto onGrid = grid(withRepeats);
        const std::vector<const KDVectorPointSet<float>*> sets{&set, &withRepeats, &onGrid};
        for (const KDVectorPointSet<float>* points : sets) {
            KDTree<float> tree;
            tree.build(*points, c.leafSize);
            const auto floating = randomSet(50, c.dim, 7 * c.n + 1);
            const auto queries = points == &onGrid ? grid(floating) : floating;
            for (const vnl_vector<float>& q : queries.points) {
                std::vector<KDNeighbour> flat;
                tree.findNearest(flat, q, *points, c.k, c.maxLeaves, c.eps);
                // The node search, from the root's box distance as the tree starts it.
                const auto* root = tree.getRoot();
                double box = 0.0;
                for (unsigned d = 0; d < c.dim; ++d) {
                    const double off = q[d] < root->boxMin[d]   ? root->boxMin[d] - q[d]
                                       : q[d] > root->boxMax[d] ? q[d] - root->boxMax[d]
                                                                : 0.0;
                    box += off * off;
                }
                Quennel::KDSearchState<float> state;
                const double f = 1.0 / (1.0 + c.eps);
                root->findNearestBestBin(state, box, f * f, q, *points, c.k, c.maxLeaves);
                ASSERT_EQ(flat.size(), state.results.size()) << c.n << " " << c.dim;
                for (std::size_t i = 0; i < flat.size(); ++i) {
                    EXPECT_EQ(flat[i].index, state.results[i].first) << c.n << " " << c.dim << " " << i;
                    EXPECT_EQ(flat[i].distance, state.results[i].second) << c.n << " " << c.dim << " " << i;
                }
            }
        }
    }
}

namespace {

// Eight interleaved single-precision sums added in the tree's fixed order, written out plainly.
template <class T> T laneSum(const T* a, const T* b, unsigned n)
{
    T lane[8] = {};
    for (unsigned i = 0; i < n; ++i) {
        const T d = a[i] - b[i];
        lane[i % 8] += d * d;
    }
    return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

} // namespace

// A bound cuts a distance short only where the distance cannot end below it: below the bound
// the value is the full distance bit for bit, at or above it a value at least the bound and no
// more than the distance, which a search then rejects as it would the distance itself.
TEST(KDTree, ABoundedDistanceIsExactBelowTheBoundAndNeverBelowItAbove)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (unsigned n : {1u, 7u, 8u, 31u, 32u, 33u, 40u, 63u, 64u, 65u, 72u, 128u, 136u}) {
        for (int trial = 0; trial < 50; ++trial) {
            std::vector<float> a(n), b(n);
            for (unsigned i = 0; i < n; ++i) {
                a[i] = u(rng);
                // Most of the distance in the first values in some trials, in the last in others.
                b[i] = u(rng) * ((trial % 2) == (i < n / 2) ? 0.01f : 1.0f);
            }
            const float full = laneSum(a.data(), b.data(), n);
            EXPECT_EQ(Quennel::kdSquaredDistance(a.data(), b.data(), n), full) << n;
            for (float fraction : {0.0f, 0.01f, 0.3f, 0.9f, 1.0f, 1.5f}) {
                const float bound = full * fraction;
                const float d = Quennel::kdSquaredDistance(a.data(), b.data(), n, bound);
                if (full < bound) {
                    EXPECT_EQ(d, full) << n << " " << fraction;
                } else {
                    EXPECT_GE(d, bound) << n << " " << fraction;
                    EXPECT_LE(d, full) << n << " " << fraction;
                }
            }
            // The plain loop, as other value types take it, keeps the same order and cut.
            const std::vector<double> da(a.begin(), a.end()), db(b.begin(), b.end());
            const double plain = laneSum(da.data(), db.data(), n);
            EXPECT_EQ(Quennel::kdSquaredDistance(da.data(), db.data(), n, 2.0 * plain), plain) << n;
            const double cut = Quennel::kdSquaredDistance(da.data(), db.data(), n, 0.5 * plain);
            EXPECT_GE(cut, 0.5 * plain) << n;
            EXPECT_LE(cut, plain) << n;
        }
    }
}

// The search's queue must hand out branches of equal distance in the order the standard heap
// functions do, so that the same leaves fall within the leaf budget: entry for entry the same
// array after every push and pop, on distances that repeat often.
TEST(KDTree, BranchHeapMovesEntriesAsTheStandardHeapDoes)
{
    std::mt19937 rng(11);
    using Pair = std::pair<int, double>;
    auto greater = [](const Pair& a, const Pair& b) { return a.second > b.second; };
    for (int values : {2, 5, 40, 1000}) {
        std::uniform_int_distribution<int> value(0, values - 1);
        std::uniform_int_distribution<int> op(0, 2);
        Quennel::KDBranchHeap heap;
        std::vector<Pair> reference;
        for (int step = 0; step < 4000; ++step) {
            if (reference.empty() || op(rng) > 0) {
                const Pair entry{step, value(rng) * 0.5};
                heap.push(entry.first, entry.second);
                reference.push_back(entry);
                std::push_heap(reference.begin(), reference.end(), greater);
            } else {
                const auto top = heap.pop();
                std::pop_heap(reference.begin(), reference.end(), greater);
                EXPECT_EQ(top.node, reference.back().first) << values << " " << step;
                EXPECT_EQ(top.distance, reference.back().second) << values << " " << step;
                reference.pop_back();
            }
            ASSERT_EQ(heap.size(), reference.size());
            for (std::size_t i = 0; i < reference.size(); ++i) {
                ASSERT_EQ(heap.data()[i].node, reference[i].first) << values << " " << step << " " << i;
                ASSERT_EQ(heap.data()[i].distance, reference[i].second) << values << " " << step << " " << i;
            }
        }
    }
}

// The four-way queue pops a nearest entry each time and says when another of that distance is
// left, which is where it may part ways with the binary one; an infinite or undefined distance
// makes it say so from then on.
TEST(KDTree, QuadHeapPopsTheNearestAndTellsWhenItIsShared)
{
    std::mt19937 rng(5);
    for (int values : {3, 50, 100000}) {
        std::uniform_int_distribution<int> value(0, values - 1);
        std::uniform_int_distribution<int> op(0, 2);
        Quennel::KDQuadHeap heap;
        std::multiset<double> reference;
        std::vector<double> pushed(5000, -1.0);
        for (int step = 0; step < 5000; ++step) {
            if (reference.empty() || op(rng) > 0) {
                const double d = value(rng) * 0.25;
                heap.push(step, d);
                reference.insert(d);
                pushed[static_cast<std::size_t>(step)] = d;
            } else {
                const auto top = heap.pop();
                ASSERT_EQ(top.distance, *reference.begin()) << values << " " << step;
                ASSERT_EQ(pushed.at(static_cast<std::size_t>(top.node)), top.distance) << values << " " << step;
                pushed[static_cast<std::size_t>(top.node)] = -1.0;
                reference.erase(reference.begin());
                EXPECT_EQ(heap.sharesTop(top.distance), reference.count(top.distance) > 0) << values << " " << step;
            }
            ASSERT_EQ(heap.size(), reference.size());
        }
        heap.clear();
        EXPECT_TRUE(heap.empty());
        heap.push(1, 2.0);
        heap.push(2, 1.0);
        EXPECT_EQ(heap.pop().node, 2);
        EXPECT_FALSE(heap.sharesTop(1.0));
        heap.push(3, std::numeric_limits<double>::infinity());
        EXPECT_TRUE(heap.sharesTop(1.0));
        heap.clear();
        heap.push(4, std::nan(""));
        EXPECT_TRUE(heap.sharesTop(1.0));
    }
}
