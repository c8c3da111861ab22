/*
 * Checks how a progress reporter passes messages, fractions and interrupts on to an operator, and
 * what it does without one. The tests drive a reporter made for an operator and then read back
 * that operator's log. Copies of a reporter share one interface, and with it the interval that
 * fractions are mapped into.
 */
#include <libTessimVR/Rig/qnProgressReporter.h>

#include <Norv/Image/Op.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace Quennel::Research;

namespace {
// The recording is inherited: log() comes from the base class, and this type only makes it
// constructible without a node.
class RecordingOp : public Norv::Image::Op {
public:
    RecordingOp() : Op(nullptr) {}
    const char* Class() const override { return "RecordingOp"; }
};

class ProgressReporterTest : public testing::Test {
protected:
    // Must stay declared before op, which is initialised from it.
    std::unique_ptr<RecordingOp> owner = std::make_unique<RecordingOp>();
    RecordingOp* op = owner.get();
    std::vector<double> fractions() const { return op->log().progressFractions; }
};
} // namespace

TEST(ProgressReporterEmpty, AcceptsEveryCallAndIsNeverInterrupted)
{
    ProgressReporter empty;
    empty.setProgressMessage("x");
    empty.setProgressInterval(0.2, 0.4);
    empty.setProgressFraction(0.5);
    empty.popupMessageBox("y", true);
    EXPECT_FALSE(empty.isInterrupted());
}

TEST(ProgressReporterEmpty, NullOperatorGivesAnEmptyReporter)
{
    ProgressReporter reporter = CreateProgressReporter(nullptr);
    reporter.setProgressMessage("x");
    reporter.setProgressFraction(0.5);
    reporter.popupMessageBox("y", false);
    EXPECT_FALSE(reporter.isInterrupted());
}

TEST_F(ProgressReporterTest, FractionsMapIntoTheInterval)
{
    ProgressReporter reporter = CreateProgressReporter(op);
    reporter.setProgressFraction(0.25);
    reporter.setProgressInterval(0.2, 0.6);
    // A fraction f becomes start + f * (end - start): here 0.2 + 0.5 * 0.4 = 0.4, and 1.5 gives
    // 0.8, beyond the interval's end. The first fraction passed unchanged because the interval
    // starts as 0 to 1.
    reporter.setProgressFraction(0.5);
    reporter.setProgressFraction(1.5); // not clamped
    ASSERT_EQ(fractions().size(), 3u);
    EXPECT_DOUBLE_EQ(fractions()[0], 0.25);
    EXPECT_DOUBLE_EQ(fractions()[1], 0.4);
    EXPECT_DOUBLE_EQ(fractions()[2], 0.8);
}

TEST_F(ProgressReporterTest, IntervalIsClampedToTheUnitRange)
{
    ProgressReporter reporter = CreateProgressReporter(op);
    reporter.setProgressInterval(-0.5, 2.0);
    reporter.setProgressFraction(0.5);
    // After NaN bounds the mapping is that of 0 to 1, so 0.25 arrives as 0.25 and no NaN reaches
    // the operator.
    reporter.setProgressInterval(std::nan(""), std::nan(""));
    reporter.setProgressFraction(0.25);
    // A reversed interval runs backwards: 0.8 + 0.5 * (0.4 - 0.8) = 0.6.
    reporter.setProgressInterval(0.8, 0.4); // no order imposed
    reporter.setProgressFraction(0.5);
    ASSERT_EQ(fractions().size(), 3u);
    EXPECT_DOUBLE_EQ(fractions()[0], 0.5);
    EXPECT_DOUBLE_EQ(fractions()[1], 0.25);
    EXPECT_DOUBLE_EQ(fractions()[2], 0.6);
}

TEST_F(ProgressReporterTest, CopiesShareOneInterval)
{
    ProgressReporter first = CreateProgressReporter(op);
    ProgressReporter copy = first;
    first.setProgressInterval(0.5, 1.0);
    // The interval was set through the other copy: 0.5 + 0.5 * 0.5 = 0.75, where an interval of
    // its own would give 0.5.
    copy.setProgressFraction(0.5);
    ASSERT_EQ(fractions().size(), 1u);
    EXPECT_DOUBLE_EQ(fractions()[0], 0.75);
}

TEST_F(ProgressReporterTest, TextsWithPercentSignsAreShownVerbatim)
{
    ProgressReporter reporter = CreateProgressReporter(op);
    // If the text were used as a printf format, %s, %d and %n would read arguments that do not
    // exist.
    reporter.setProgressMessage("Solving 50% %s %d");
    reporter.popupMessageBox("Bad %n rig", true);
    reporter.popupMessageBox("Done 100%", false);
    const auto log = op->log();
    EXPECT_EQ(log.progressMessages, std::vector<std::string>{"Solving 50% %s %d"});
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_EQ(log.messages[0].type, '!');
    EXPECT_EQ(log.messages[0].text, "Bad %n rig");
    EXPECT_EQ(log.messages[1].type, 'i');
    EXPECT_EQ(log.messages[1].text, "Done 100%");
}

TEST_F(ProgressReporterTest, InterruptedWhenTheOperatorIsAbortedOrCancelled)
{
    ProgressReporter reporter = CreateProgressReporter(op);
    EXPECT_FALSE(reporter.isInterrupted());
    op->cancel();
    EXPECT_TRUE(reporter.isInterrupted());
    // Without this reset the cancel would still be in force and the abort check would prove
    // nothing.
    op->clearInterrupts();
    EXPECT_FALSE(reporter.isInterrupted());
    op->abort();
    EXPECT_TRUE(reporter.isInterrupted());
}

TEST(ProgressReporterShared, LastCopyDestroysTheInterface)
{
    struct Counting : ProgressI {
        explicit Counting(int* alive) : alive_(alive) { ++*alive_; }
        ~Counting() override { --*alive_; }
        void setProgressMessage(const std::string&) override {}
        void setProgressInterval(double, double) override {}
        void setProgressFraction(double) override {}
        void popupMessageBox(const std::string&, bool) override {}
        // True tells this interface apart from an empty reporter, which answers false.
        bool isInterrupted() override { return true; }
        int* alive_;
    };
    // Declared outside the block because the destructor of Counting writes to it.
    int alive = 0;
    {
        ProgressReporter outer(boost::shared_ptr<ProgressI>(new Counting(&alive)));
        {
            ProgressReporter inner = outer;
            EXPECT_TRUE(inner.isInterrupted());
        }
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}
