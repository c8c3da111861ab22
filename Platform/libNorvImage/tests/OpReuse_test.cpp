/*
 * Tests how a node keeps a limited set of operator objects and moves idle ones to newly requested
 * contexts. A lease or a running validate holds an object at its frame; when no object is free to
 * move, the node grows past maxOps(), and later requests reuse the extra objects once they are
 * idle. The tests first bring a node to its limit, so that the next request must reuse or grow.
 * The last one does the same from several threads and checks pixels as well as frames.
 */
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Node.h>

#include "TestOps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

using namespace Norv::Image;

namespace {

const Op::Description gradientDescription("T_ReuseGradient", testops::buildGradient, "stamp");
const Op::Description throughDescription("T_ReuseThrough", testops::buildMetaAdd, "stamp");

// While validating, looks its input up at more frames than a node keeps
// objects for, and counts the objects that left the frame they were got at.
class ManyFrames : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestManyFrames"; }
    void _validate(bool) override
    {
        Node* up = node()->input(0);
        std::vector<std::pair<Op*, double>> got;
        // Goes 44 frames past the limit, so some objects would have to move if the validate did
        // not hold them.
        for (int f = 0; f < Node::maxOps() + 44; ++f) {
            // The quarter keeps these apart from the whole frames a test has already asked for,
            // and it is exact in binary, so the comparison below can be exact.
            double frame = 5000 + f + 0.25;
            got.emplace_back(up->op(OutputContext(frame, 1)), frame);
        }
        // Counted only after the last lookup, because a later lookup is what could move an object
        // got earlier.
        moved = 0;
        for (auto& g : got)
            if (g.first->outputContext().frame() != g.second)
                ++moved;
    }
    // Stays -1 until a validate has run, so a test expecting 0 cannot pass without one.
    int moved = -1;
};
Op* buildManyFrames(Node* n) { return new ManyFrames(n); }
const Op::Description manyDescription("T_ReuseManyFrames", buildManyFrames, "stamp");

void fill(Node& n, int firstFrame)
{
    // Counts objects instead of frames, because a frame at which an object already stands adds
    // none.
    for (int f = 0; static_cast<int>(n.ops().size()) < Node::maxOps(); ++f)
        n.op(OutputContext(firstFrame + f, 1));
}

} // namespace

TEST(OpReuse, LeasedObjectsStayAndANewOneIsMadeWhenAllAreBusy)
{
    Node n("T_ReuseGradient", "G");
    fill(n, 100);
    std::vector<Node::OpLease> leases;
    for (Op* op : n.ops())
        if (op != n.firstOp())
            leases.push_back(n.lease(op->outputContext()));
    // The first object is left out because it keeps its context. Although it has no lease, the
    // request below must add an object and not move it.
    ASSERT_EQ(static_cast<int>(leases.size()), Node::maxOps() - 1);

    Op* extra = n.op(OutputContext(9000, 1));
    EXPECT_EQ(static_cast<int>(n.ops().size()), Node::maxOps() + 1);
    EXPECT_DOUBLE_EQ(extra->outputContext().frame(), 9000);
    for (auto& l : leases)
        EXPECT_LT(l->outputContext().frame(), 9000) << "a leased object moved";

    // Idle again: objects are reused, not added.
    Op* moved = leases.front().get();
    // The node still owns the object, so the pointer taken from the lease remains good for the
    // comparison.
    leases.clear();
    Op* reused = n.op(OutputContext(9001, 1));
    EXPECT_EQ(reused, moved); // the least recently asked-for idle one
    for (int f = 9002; f < 9100; ++f)
        n.op(OutputContext(f, 1));
    EXPECT_EQ(static_cast<int>(n.ops().size()), Node::maxOps() + 1);
}

TEST(OpReuse, ALeaseAtAnExistingContextHoldsThatObject)
{
    Node n("T_ReuseGradient", "G");
    fill(n, 1);
    Node::OpLease a = n.lease(OutputContext(2, 1));
    // Frame 2 already has an object after the fill, so the lease holds that one and makes no
    // other.
    EXPECT_EQ(a.get(), n.op(OutputContext(2, 1)));
    // Moving hands the hold over: the source becomes empty while the object stays held.
    Node::OpLease b = std::move(a);
    EXPECT_FALSE(a);
    // Twice as many new frames as the limit would go through all the idle objects, so an unheld
    // one would have left frame 2.
    for (int f = 1000; f < 1000 + 2 * Node::maxOps(); ++f)
        n.op(OutputContext(f, 1));
    EXPECT_DOUBLE_EQ(b->outputContext().frame(), 2);
    b = Node::OpLease();
    EXPECT_FALSE(b);
}

TEST(OpReuse, InputsGotDuringAValidateKeepTheirFramesUntilItEnds)
{
    Node up("T_ReuseGradient", "G");
    Node down("T_ReuseManyFrames", "M");
    ASSERT_TRUE(down.setInput(0, &up));
    fill(up, 1);
    auto* many = dynamic_cast<ManyFrames*>(down.firstOp());
    many->validate(true);
    EXPECT_EQ(many->moved, 0);
    size_t afterRender = up.ops().size();
    // Growth is required here, since more frames were held at once than the limit allows.
    EXPECT_GT(static_cast<int>(afterRender), Node::maxOps());
    // Once the validate is over those objects are idle and get reused.
    for (int f = 20000; f < 20000 + Node::maxOps(); ++f)
        up.op(OutputContext(f, 1));
    EXPECT_EQ(up.ops().size(), afterRender);
}

TEST(OpReuse, ThreadsHoldingManyFramesEachGetTheirOwnFramesPixels)
{
    Node up("T_ReuseGradient", "G");
    // The curve makes gain equal to the frame number, so each pixel shows which frame it was
    // rendered for.
    ASSERT_TRUE(up.loadKnob("gain", "{curve 0 0 10000 10000}"));
    Node down("T_ReuseThrough", "T");
    ASSERT_TRUE(down.setInput(0, &up));
    // Each thread keeps its last frames leased, as a render holding a range of
    // frames would; together they hold more objects than a node keeps.
    const int threads = 8, framesEach = 80, held = 40;
    // The threads only count failures; the totals are checked on the main thread after the joins.
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::deque<std::pair<Node::OpLease, int>> leases;
            for (int i = 0; i < framesEach; ++i) {
                // Each thread has its own run of frames, thread 0 taking 1 to 80 and thread 1
                // taking 81 to 160, so no frame is shared.
                const int frame = 1 + t * framesEach + i;
                leases.emplace_back(down.lease(OutputContext(frame, 1)), frame);
                // The oldest lease goes first, so a window of the latest 40 frames stays held.
                if (static_cast<int>(leases.size()) > held)
                    leases.pop_front();
                auto* iop = dynamic_cast<Iop*>(leases.back().first.get());
                if (!iop) {
                    ++failed;
                    continue;
                }
                iop->validate(true);
                ImagePlane plane(Box(0, 0, 8, 4), false, Mask_RGB);
                iop->fetchPlane(plane);
                // At frame 50, x = 3, y = 2 the value is 50 * 203 + Chan_Red. Whole numbers of
                // this size are exact in a float, so plain comparison works.
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 8; ++x)
                        if (plane.at(x, y, 0) != static_cast<float>(frame) * (x + 100.f * y) + Chan_Red)
                            ++wrong;
                // Checks all the held frames again after each render, as requests from other
                // threads could have moved an object in the meantime.
                for (auto& l : leases)
                    if (l.first->outputContext().frame() != l.second)
                        ++wrong;
            }
        });
    for (std::thread& th : pool)
        th.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    // Growth past the limit only by what was held at once.
    EXPECT_LE(static_cast<int>(down.ops().size()), Node::maxOps() + threads * held);
    EXPECT_LE(static_cast<int>(up.ops().size()), Node::maxOps() + threads * held);
}
