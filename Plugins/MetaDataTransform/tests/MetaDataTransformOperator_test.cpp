// The operator's names, help text and knobs as the host sees them.
#include "RigGraph.h"

#include <Norv/Image/Knob.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace RigGraph;
using Quennel::Research::MetaDataTransformIop;

namespace {

// Builds a graph holding a single transform with no input and reads off it what a host would show:
// names, help text, input limit and knobs. Nothing here fetches metadata, so the missing input
// does not matter. The returned graph must be kept while raw operator, node or knob pointers taken
// from it are in use, which is why the tests hold it in a local.
std::unique_ptr<Ambrel::Graph> lonelyTransform()
{
    registerTransform();
    Ambrel::Script script;
    script.path = "knobs.json";
    script.nodes.push_back({"S_MetaDataTransform1_0", "Turn", {}, {}});
    return Ambrel::Graph::fromScript(script);
}

TEST(MetaDataTransformOperator, NamesAndHelpText)
{
    const auto graph = lonelyTransform();
    NI::Op* op = graph->find("Turn")->firstOp();
    EXPECT_STREQ(op->Class(), "S_MetaDataTransform1_0");
    EXPECT_STREQ(op->className(), "S_MetaDataTransform1_0");
    EXPECT_STREQ(op->displayName(), "S_MetaDataTransform");
    EXPECT_EQ(MetaDataTransformIop::versionLabel(), "S_MetaDataTransform 1.0v2");
    const char* help = op->helpText();
    EXPECT_STREQ(help,
                 "<h3>S_MetaDataTransform 1.0v2</h3><p>Apply a rotation to the camera positions and rotations in the "
                 "metadata stream. Specify the input rotation for the transform to define how the inputs are "
                 "projected and the output rotation that is then applied when generating the output.</p>");
    // Compares addresses, not text: a second call has to return the same pointer, so a caller may
    // keep it.
    EXPECT_EQ(op->helpText(), help);
    EXPECT_EQ(op->maximum_inputs(), 1);
}

struct KnobCase {
    const char* name;
    const char* label;
    const char* tooltip;
};

// Prints the knob name when a case fails, in place of the raw bytes of the struct.
void PrintTo(const KnobCase& c, std::ostream* os) { *os << c.name; }

class MetaDataTransformKnobs : public testing::TestWithParam<KnobCase> {};

TEST_P(MetaDataTransformKnobs, AreThreeFloatsInDegreesStartingAtZero)
{
    const KnobCase& c = GetParam();
    const auto graph = lonelyTransform();
    NI::Knob* k = graph->find("Turn")->knob(c.name);
    // Stops the test here if the knob is not found, since every check below dereferences the
    // pointer.
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->label(), c.label);
    EXPECT_EQ(k->kind(), 13);
    EXPECT_EQ(k->storage(), 1);
    EXPECT_EQ(k->num_components(), 3);
    for (int comp = 0; comp < 3; ++comp)
        EXPECT_EQ(k->get_value(comp), 0.0);
    EXPECT_TRUE(k->hasRange());
    EXPECT_EQ(k->min(), -180.0);
    EXPECT_EQ(k->max(), 180.0);
    EXPECT_TRUE(k->flag(NI::Knob::NO_HANDLES | NI::Knob::FORCE_RANGE));
    EXPECT_EQ(k->tooltip(), c.tooltip);
}

// The knob names double as test name suffixes through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Rotations, MetaDataTransformKnobs,
    testing::Values(KnobCase{"rInput", "Input Rotation",
                             "Set the x, y and z angles for the input rotation, the units are in degrees."},
                    KnobCase{"rOutput", "Output Rotation",
                             "Set the x, y and z angles for the output rotation, the units are in degrees."}),
    [](const testing::TestParamInfo<KnobCase>& info) { return std::string(info.param.name); });

TEST(MetaDataTransformOperator, DeclaresInputRotationBeforeOutputRotation)
{
    const auto graph = lonelyTransform();
    NI::Node* node = graph->find("Turn");
    // The index gives the order in which the knobs were declared.
    EXPECT_LT(node->knob("rInput")->index(), node->knob("rOutput")->index());
}

} // namespace
