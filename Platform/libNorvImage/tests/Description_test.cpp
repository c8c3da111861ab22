/*
 * Registers builder functions under class names and checks that Node and Op::create find them
 * there. The namespace-scope Op::Description objects register during static initialisation, so the
 * names are in place before a test asks for them. The table is shared by the process, and the
 * counts checked here follow from the registrations above the tests.
 */
#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>
#include <Norv/Image/Op.h>

#include "TestOps.h"

#include <gtest/gtest.h>

using namespace Norv::Image;

namespace {
const char* const kStamp = "Sep  7 2016 for 9.0v6";
const Op::Description mainName("T_Gradient1_0", testops::buildGradient, kStamp);
const Op::Description aliasName("TV_Gradient1_0", testops::buildGradient, kStamp);
// The same name with the same builder twice is tolerated.
const Op::Description again("T_Gradient1_0", testops::buildGradient, kStamp);

// A builder that returns null stands for a failed creation, which Node must report by throwing.
Op* buildNothing(Node*) { return nullptr; }
const Op::Description failing("T_Failing1_0", buildNothing, kStamp);
} // namespace

TEST(Description, BothNamesCreateTheSameOperator)
{
    Node a("T_Gradient1_0", "A");
    Node b("TV_Gradient1_0", "B");
    ASSERT_NE(dynamic_cast<testops::Gradient*>(a.firstOp()), nullptr);
    ASSERT_NE(dynamic_cast<testops::Gradient*>(b.firstOp()), nullptr);
    EXPECT_STREQ(a.firstOp()->Class(), b.firstOp()->Class());
    // The node reports the class name given by the operator, not the alias it was created with.
    EXPECT_EQ(b.Class(), "TestGradient");
    EXPECT_EQ(a.numKnobs(), b.numKnobs());
}

TEST(Description, KeepsBuildStampAndCountsDuplicateRegistrations)
{
    const Description* d = Description::find("T_Gradient1_0");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->buildStamp(), kStamp);
    // mainName and again both count under this name; the alias has a count of its own.
    EXPECT_EQ(Description::registrationCount("T_Gradient1_0"), 2);
    EXPECT_EQ(Description::registrationCount("TV_Gradient1_0"), 1);
}

TEST(Description, DifferentBuilderUnderTakenNameKeepsTheFirst)
{
    // The first builder keeps the name, so the node below still gets a gradient.
    Op::Description clash("T_Gradient1_0", testops::buildMetaAdd, kStamp);
    Node n("T_Gradient1_0", "N");
    EXPECT_STREQ(n.firstOp()->Class(), "TestGradient");
}

TEST(Description, UnknownOrFailingClassThrowsWithTheName)
{
    try {
        Node n("NoSuchClass", "X");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown class NoSuchClass");
    }
    EXPECT_THROW(Node("T_Failing1_0", "Y"), std::runtime_error);
}

TEST(Description, BlackIsBuiltIn)
{
    ASSERT_NE(Description::find("Black"), nullptr);
    Node black("Black", "Black1");
    Iop* op = dynamic_cast<Iop*>(black.firstOp());
    ASSERT_NE(op, nullptr);
    op->validate(true);
    // Black's data box is one pixel wide while its format keeps the full width of 2048.
    EXPECT_EQ(op->info().w(), 1);
    EXPECT_EQ(op->format().width(), 2048);
}

TEST(Description, CreateBuildsANodeLessOperator)
{
    std::unique_ptr<Op> op(Op::create("T_Gradient1_0"));
    ASSERT_NE(op, nullptr);
    // Without a node the operator still has its knobs, so gain can be found. An unknown name gives
    // null here, whereas the Node constructor throws.
    EXPECT_EQ(op->node(), nullptr);
    ASSERT_NE(op->knob("gain"), nullptr);
    EXPECT_EQ(Op::create("NoSuchClass"), nullptr);
}
