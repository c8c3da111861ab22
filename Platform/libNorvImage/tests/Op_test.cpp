/*
 * Covers operators from messages and interrupts through inputs, metadata and hashes to allocation,
 * frame execution and failures. Test operators are registered under class names, from which a
 * Node, or Op::create without a node, builds them. The usual path is to set a knob or a member,
 * validate, and then look at the operator, because hashes, stored knob values and errors are
 * brought up to date by validate. The host pointer and the abort-all switch reach beyond one
 * operator, so the tests that set them also reset them.
 */
#include <Norv/Image/Executable.h>
#include <stdexcept>
#include <Norv/Image/HostServices.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Node.h>

#include "TestOps.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstdint>
#include <memory>

using namespace Norv::Image;

namespace {

const Op::Description gradientDescription("T_OpGradient", testops::buildGradient, "stamp");
const Op::Description metaDescription("T_OpMeta", testops::buildMetaAdd, "stamp");

// Node input 0 is split into a left and a right copy; node input 1 is single.
class StereoSplit : public NoIop {
public:
    using NoIop::NoIop;
    const char* Class() const override { return "TestStereoSplit"; }
    int minimum_inputs() const override { return 2; }
    int maximum_inputs() const override { return 2; }
    // One node input can stand for several operator inputs; this one makes two copies of input 0.
    int split_input(int input) const override { return input == 0 ? 2 : 1; }
    const OutputContext& inputContext(int input, int split, OutputContext& out) const override
    {
        // Starts from the operator's own context, so the frame is passed on and only the view
        // differs between the copies. Input 1 gets the context unchanged.
        out = outputContext();
        if (input == 0)
            out.setView(OutputContext::lookup_view(split == 0 ? "left" : "right"));
        return out;
    }
};
Op* buildSplit(Node* n) { return new StereoSplit(n); }
const Op::Description splitDescription("T_OpSplit", buildSplit, "stamp");

// Stands in for the host and keeps the error texts it is given.
class Recorder : public HostServices {
public:
    void error(const Op&, const std::string& text) override { errors.push_back(text); }
    std::vector<std::string> errors;
};

// Writes down each call of the driver in order, and can cancel or throw at a chosen frame. The -1
// defaults match none of the frames the tests run.
class CountingJob : public testops::Gradient, public Executable {
public:
    explicit CountingJob(Node* n) : Gradient(n), Executable(this) {}
    const char* Class() const override { return "TestJob"; }
    Executable* executable() override { return this; }
    void beginExecution() override { calls.push_back("begin"); }
    void executeFrame() override
    {
        // Recorded before the cancel or throw, so the frame that stops a pass still shows in the
        // list.
        calls.push_back("frame " + std::to_string(static_cast<int>(outputContext().frame())));
        if (cancelAt == outputContext().frame())
            cancel();
        if (throwAt == outputContext().frame())
            throw std::runtime_error("out of memory");
    }
    void endExecution() override { calls.push_back("end"); }
    bool skipFrame(const OutputContext& ctx) override { return ctx.frame() == 2; }
    std::vector<std::string> calls;
    double cancelAt = -1, throwAt = -1;
};
Op* buildJob(Node* n) { return new CountingJob(n); }
const Op::Description jobDescription("T_OpJob", buildJob, "stamp");

} // namespace

TEST(OpMessages, ErrorTextIsShownVerbatim)
{
    Recorder host;
    setHostServices(&host);
    Node n("T_OpGradient", "G");
    Op* op = n.firstOp();
    // The percent signs arrive as an argument and must not be expanded again on the way to the
    // message, the log or the host.
    op->error("%s", "100% sure: %d %s %n");
    EXPECT_TRUE(op->hasError());
    EXPECT_EQ(op->errorMessage(), "100% sure: %d %s %n");
    ASSERT_EQ(host.errors.size(), 1u);
    EXPECT_EQ(host.errors[0], "100% sure: %d %s %n");
    op->error("Asked for too-large %d x %d input image", 9000, 7000);
    EXPECT_EQ(op->errorMessage(), "Asked for too-large 9000 x 7000 input image");
    // The message holds only the latest error, while the log keeps both.
    EXPECT_EQ(op->log().errors.size(), 2u);
    // The recorder is a local object, so the host pointer is cleared before it goes out of scope.
    setHostServices(nullptr);

    // Without this the operator could count as already validated, and the error would stay.
    op->invalidate();
    op->validate(true); // the error lasts until the next validation
    EXPECT_FALSE(op->hasError());
    EXPECT_EQ(op->log().errors.size(), 2u);

    // An exception with an empty message still fails the operator.
    op->error("%s", "");
    EXPECT_TRUE(op->hasError());
    EXPECT_EQ(op->errorMessage(), "");
    op->invalidate();
    op->validate(true);
    EXPECT_FALSE(op->hasError());
}

TEST(OpMessages, MessagesAndQuestionsAreLoggedAndAnswered)
{
    Node n("T_OpGradient", "G");
    Op* op = n.firstOp();
    // The answers are shared by all operators, so any left over would be used up by the first
    // question here.
    HostServices::clearAnswers();
    EXPECT_NE(op->message_f('?', "%s", "Proceed?"), 0); // yes by default
    // The queued 0 answers the next question with no, in place of the default.
    HostServices::queueAnswer(0);
    EXPECT_EQ(op->message_f('?', "%s", "Really?"), 0);
    op->message_f('!', "%s", "50% done");
    op->message_f('i', "%d cameras", 6);
    OpLog log = op->log();
    // Questions are logged like other messages, so the two above take entries 0 and 1 and the '!'
    // message is entry 2.
    ASSERT_EQ(log.messages.size(), 4u);
    EXPECT_EQ(log.messages[2].type, '!');
    EXPECT_EQ(log.messages[2].text, "50% done");
    EXPECT_EQ(log.messages[3].text, "6 cameras");
}

TEST(OpMessages, ProgressIsLogged)
{
    Node n("T_OpGradient", "G");
    Op* op = n.firstOp();
    op->progressMessage("%s", "Detecting features");
    op->progressFraction(0.25);
    op->progressFraction(1.0, 0);
    op->progressDismiss();
    OpLog log = op->log();
    EXPECT_EQ(log.progressMessages, std::vector<std::string>{"Detecting features"});
    // Both forms of the call, with and without the second argument, end up in one list.
    EXPECT_EQ(log.progressFractions, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(log.progressDismissed, 1);
}

TEST(OpInterrupts, AbortAfterPollsCancelAndClear)
{
    Node n("T_OpGradient", "G");
    Op* op = n.firstOp();
    EXPECT_FALSE(op->aborted());
    // Each poll counts: two return false and the third is the first to return true.
    op->abortAfter(3);
    EXPECT_FALSE(op->aborted());
    EXPECT_FALSE(op->aborted());
    EXPECT_TRUE(op->aborted());
    EXPECT_TRUE(op->aborted()); // stays aborted
    // Abort and cancel are separate states, and clearInterrupts resets both.
    EXPECT_FALSE(op->cancelled());
    op->cancel();
    EXPECT_TRUE(op->cancelled());
    op->clearInterrupts();
    EXPECT_FALSE(op->aborted());
    EXPECT_FALSE(op->cancelled());
    // This reaches the operator without naming it, and it must be switched off again or operators
    // in later tests would be aborted too.
    Op::abortAll(true);
    EXPECT_TRUE(op->aborted());
    Op::abortAll(false);
    EXPECT_FALSE(op->aborted());
}

TEST(OpInputs, FlatListConcatenatesSplitCopies)
{
    OutputContext::setViews({"main", "left", "right"});
    Node src("T_OpGradient", "Src");
    Node other("T_OpGradient", "Other");
    Node split("T_OpSplit", "Split");
    Op* op = split.firstOp();
    EXPECT_EQ(op->node_inputs(), 2);
    // The flat list has the two copies of node input 0 at 0 and 1, and node input 1 at 2.
    EXPECT_EQ(op->inputs(), 3);
    EXPECT_EQ(op->input(0), nullptr); // unconnected
    ASSERT_TRUE(split.setInput(0, &src));
    ASSERT_TRUE(split.setInput(1, &other));
    // The source already feeds the split node, so connecting it back would let a walk up the
    // inputs run forever.
    EXPECT_FALSE(src.setInput(0, &split)); // a cycle

    Op* left = op->input(0);
    Op* right = op->input(1);
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    // One source node serves both copies with two objects, because an object stands at a single
    // context.
    EXPECT_NE(left, right);
    EXPECT_EQ(left->node(), &src);
    EXPECT_EQ(left->outputContext().view(), OutputContext::lookup_view("left"));
    EXPECT_EQ(right->outputContext().view(), OutputContext::lookup_view("right"));
    // The two-argument form takes the node input and then the copy, so (0, 1) is flat input 1 and
    // (1, 0) is flat input 2.
    EXPECT_EQ(op->input(0, 1), right);
    EXPECT_EQ(op->input(1, 0), op->input(2));
    EXPECT_EQ(op->input(2)->node(), &other);
    EXPECT_EQ(op->inputNumber(1, 0), 2);
    // Node input 0 has copies 0 and 1 only, so copy 2 gives null and does not run on into the next
    // input.
    EXPECT_EQ(op->input(0, 2), nullptr);
    EXPECT_EQ(op->node_input(1)->node(), &other);
    EXPECT_EQ(src.firstOp()->knob("gain"), left->knob("gain")); // one node, shared knobs
    EXPECT_FALSE(op->isDefaultInput(0));
}

TEST(OpInputs, NodeLessOperatorsTakeInputsDirectly)
{
    std::unique_ptr<Op> a(Op::create("T_OpGradient"));
    // Declared after its input, so it is destroyed first and never holds a pointer to a deleted
    // operator.
    std::unique_ptr<Op> b(Op::create("T_OpMeta"));
    b->set_input(0, a.get());
    EXPECT_EQ(b->input(0), a.get());
    EXPECT_EQ(b->inputs(), 1);
    auto* ib = dynamic_cast<Iop*>(b.get());
    ib->validate(true);
    EXPECT_EQ(ib->info().w(), 8);
}

TEST(OpMetaData, MetaDataSetUpstreamIsReadDownstream)
{
    Node src("T_OpGradient", "Src");
    Node meta("T_OpMeta", "Meta");
    Node pass("T_OpSplit", "Pass");
    meta.setInput(0, &src);
    pass.setInput(0, &meta);
    meta.knob("cameras")->set_value(8);
    const MetaData::Bundle& b = pass.firstOp()->fetchMetaData();
    EXPECT_DOUBLE_EQ(b.getDouble("vr/rig/numberOfCameras"), 8);
    // Metadata travels downstream only: the node above the one that sets it still has none.
    EXPECT_TRUE(src.firstOp()->fetchMetaData().empty());
    Node lone("T_OpSplit", "Lone");
    // With nothing connected there is no bundle to pass on, and an empty one comes back.
    EXPECT_TRUE(lone.firstOp()->fetchMetaData().empty());
}

TEST(OpHash, ChangesWithUpstreamKnobsAndContext)
{
    Node src("T_OpGradient", "Src");
    Node meta("T_OpMeta", "Meta");
    meta.setInput(0, &src);
    Op* op = meta.firstOp();
    op->validate(true);
    Hash before = op->hash();
    src.knob("gain")->set_value(4);
    // The change was made on the upstream node, yet this operator's hash must follow it once
    // validated, as its image depends on that input.
    op->validate(true);
    EXPECT_NE(op->hash(), before);
    // Another frame gets its own object with its own hash, and asking for the same context again
    // returns that same object.
    Op* other = meta.op(OutputContext(7, 1));
    other->validate(true);
    EXPECT_NE(other->hash(), op->hash());
    EXPECT_EQ(meta.op(OutputContext(7, 1)), other);
    EXPECT_EQ(meta.firstOp(), op);
}

namespace {
// A solver-like setting that changes how the op works, not its image.
class SettingOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestSetting"; }
    void knobs(Knob_Callback f) override
    {
        Gradient::knobs(f);
        Int_knob(f, &setting, "setting");
        // The flags apply to the knob declared just before, so this call must directly follow
        // Int_knob. Flagging gain by mistake would keep an image change out of the hash.
        SetFlags(f, Knob::NO_RERENDER);
    }
    int setting = 0;
};
Op* buildSetting(Node* n) { return new SettingOp(n); }
const Op::Description settingDescription("T_OpSetting", buildSetting, "stamp");
} // namespace

TEST(OpHash, KnobsThatDoNotChangeTheImageStayOutOfTheHash)
{
    Node n("T_OpSetting", "S");
    auto* op = dynamic_cast<SettingOp*>(n.firstOp());
    op->validate(true);
    const Hash before = op->hash();
    ASSERT_TRUE(n.knob("setting")->set_value(3));
    op->validate(true);
    EXPECT_EQ(op->hash(), before);
    EXPECT_EQ(op->setting, 3); // still stored into the operator
    // The contrast case: an ordinary knob on the same operator does change the hash.
    ASSERT_TRUE(n.knob("gain")->set_value(2));
    op->validate(true);
    EXPECT_NE(op->hash(), before);
}

namespace {
// Vector-unit members need their alignment honoured by the host allocator.
class AlignedOp : public testops::Gradient {
public:
    using Gradient::Gradient;
    const char* Class() const override { return "TestAligned"; }
    // A 64-byte alignment is more than plain operator new commonly promises, so the allocation
    // must take the type's alignment into account.
    alignas(64) float lanes[16] = {};
};
Op* buildAligned(Node* n) { return new AlignedOp(n); }
const Op::Description alignedDescription("T_OpAligned", buildAligned, "stamp");
} // namespace

TEST(OpAllocation, OverAlignedOperatorsGetAlignedMemory)
{
    // Repeated because a single block can land on a multiple of 64 by chance. Both ways of making
    // an operator are tried, through a node and through Op::create.
    for (int i = 0; i < 16; ++i) {
        Node n("T_OpAligned", "A");
        auto* op = dynamic_cast<AlignedOp*>(n.firstOp());
        ASSERT_NE(op, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(op->lanes) % 64, 0u);
        std::unique_ptr<Op> made(Op::create("T_OpAligned"));
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dynamic_cast<AlignedOp&>(*made).lanes) % 64, 0u);
    }
}

TEST(OpExecutable, DriverRunsFramesSkipsAndAlwaysEnds)
{
    Node n("T_OpJob", "Job");
    auto* job = dynamic_cast<CountingJob*>(n.firstOp());
    ASSERT_NE(job->executable(), nullptr);
    // Frame 2 is skipped by the job's own skipFrame, and the pass still counts as a success.
    EXPECT_TRUE(execute(*job, 1, 3));
    EXPECT_EQ(job->calls, (std::vector<std::string>{"begin", "frame 1", "frame 3", "end"}));
    job->calls.clear();
    job->cancelAt = 3;
    // Frames 4 and 5 do not run after the cancel at 3, but endExecution still does, and the result
    // is false.
    EXPECT_FALSE(execute(*job, 3, 5));
    EXPECT_EQ(job->calls, (std::vector<std::string>{"begin", "frame 3", "end"}));
}

TEST(OpExecutable, TheLastFrameAnIntHoldsEndsThePass)
{
    Node n("T_OpJob", "Job");
    auto* job = dynamic_cast<CountingJob*>(n.firstOp());
    // Stepping past this frame would overflow a signed int, so the driver has to stop without
    // computing the next one.
    const int most = std::numeric_limits<int>::max();
    std::vector<int> done;
    EXPECT_TRUE(execute(*job, most - 1, most, [&](int f, int, int) { done.push_back(f); }));
    EXPECT_EQ(job->calls, (std::vector<std::string>{"begin", "frame 2147483646", "frame 2147483647", "end"}));
    EXPECT_EQ(done, (std::vector<int>{most - 1, most}));
}

TEST(OpExecutable, ProgressPerFrameAndEndAfterAnException)
{
    Node n("T_OpJob", "Job");
    auto* job = dynamic_cast<CountingJob*>(n.firstOp());
    std::vector<std::string> progress;
    // The callback gets the frame, the number of frames done so far and the total.
    EXPECT_TRUE(execute(*job, 1, 3, [&](int f, int done, int total) {
        progress.push_back(std::to_string(f) + ":" + std::to_string(done) + "/" + std::to_string(total));
    }));
    EXPECT_EQ(progress, (std::vector<std::string>{"1:1/3", "2:2/3", "3:3/3"})); // a skipped frame is done too
    job->calls.clear();
    // Frame 4 is never reached, and endExecution runs before the exception arrives at the caller.
    job->throwAt = 3;
    EXPECT_THROW(execute(*job, 1, 4), std::runtime_error);
    EXPECT_EQ(job->calls, (std::vector<std::string>{"begin", "frame 1", "frame 3", "end"}));
}

TEST(OpHash, ObjectsPerNodeAreBoundedAndReused)
{
    Node n("T_OpGradient", "G");
    Op* first = n.firstOp();
    // Half frames do not match the first object's frame 1, so each request needs another context,
    // 20 more than the limit in all.
    for (int f = 1; f <= Node::maxOps() + 20; ++f) {
        Op* op = n.op(OutputContext(f + 0.5, 1));
        EXPECT_DOUBLE_EQ(op->outputContext().frame(), f + 0.5);
    }
    EXPECT_EQ(static_cast<int>(n.ops().size()), Node::maxOps());
    // The first object is exempt from reuse and keeps frame 1, whatever else is asked for.
    EXPECT_EQ(n.firstOp(), first);
    EXPECT_DOUBLE_EQ(first->outputContext().frame(), 1.0);
    auto& g = *dynamic_cast<testops::Gradient*>(n.op(OutputContext(3, 1)));
    // Frame 3 lies halfway from frame 1 to frame 5, so the curve gives 4, halfway from 0 to 8. A
    // value kept from the object's former frame would differ.
    n.knob("gain")->from_script("{curve 1 0 5 8}");
    g.validate(true);
    EXPECT_FLOAT_EQ(g.gain, 4.f); // a reused object stores at its new context
}

namespace {
class BadRows : public Iop {
public:
    using Iop::Iop;
    const char* Class() const override { return "TestBadRows"; }
    int minimum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        // Thrown before the image size and channels are set, so a failed validate adds nothing to
        // them.
        if (failValidate)
            throw std::runtime_error("cannot validate");
        info_.set(0, 0, 4, 4);
        info_.channels(Mask_RGB);
    }
    void engine(int, int, int, ChannelSet, Row&) override { throw std::runtime_error("row failed"); }
    bool failValidate = false;
};
Op* buildBadRows(Node* n) { return new BadRows(n); }
const Op::Description badRowsDescription("T_OpBadRows", buildBadRows, "stamp");
} // namespace

TEST(OpFailures, ExceptionsOfOperatorsBecomeErrors)
{
    setRenderThreads(1);
    Node n("T_OpBadRows", "B");
    auto& op = *dynamic_cast<BadRows*>(n.firstOp());
    ImagePlane plane(Box(0, 0, 4, 4), true, Mask_RGB);
    // The exception thrown by the row code must not leave this call; it becomes the operator's
    // error, and the plane reads as zero.
    op.fetchPlane(plane);
    EXPECT_EQ(op.errorMessage(), "row failed");
    EXPECT_EQ(plane.at(1, 1, 0), 0.f);
    op.failValidate = true;
    // The fetch above has already validated the operator, so it must be invalidated for _validate
    // to run again and throw.
    op.invalidate();
    op.validate(true);
    EXPECT_EQ(op.errorMessage(), "cannot validate");
    setRenderThreads(0);
}
