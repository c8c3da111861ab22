// A rig written into the metadata stream by one node of the host's graph is
// read back by a node downstream of it.
#include "RigTestOps.h"

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/Node.h>

#include <gtest/gtest.h>

#include "../RigExpectations.h"

using namespace RigTestOps;
using RigExpectations::expectSameCamera;

namespace {
// These static registrations run before main, so the class names in the script resolve inside the
// test program without loading a plug-in.
const NI::Description writerDescription("TestRigWriter", [](NI::Node* n) -> NI::Op* { return new RigWriterOp(n); });
const NI::Description readerDescription("TestRigReader",
                                        [](NI::Node* n) -> NI::Op* { return new RigReaderOp(n, false); });

// Tag stands between writer and reader with no knobs set, so the rig has to pass through an
// unrelated node before Stitch sees it.
Ambrel::Script script()
{
    Ambrel::Script script;
    script.path = "rig_through_graph.json";
    script.nodes.push_back({"Constant", "Plate", {}, {}});
    script.nodes.push_back({"TestRigWriter", "Solver", {"Plate"}, {}});
    script.nodes.push_back({"ModifyMetaData", "Tag", {"Solver"}, {}});
    script.nodes.push_back({"TestRigReader", "Stitch", {"Tag"}, {}});
    return script;
}
} // namespace

TEST(RigThroughGraph, DownstreamNodeReadsTheCamerasTheSolverWrote)
{
    // Comes before the graph is built, because the script names the built-in classes Constant and
    // ModifyMetaData.
    Ambrel::registerBuiltinNodes();
    const auto graph = Ambrel::Graph::fromScript(script());
    // firstOp() is cast down to reach the reader's own accessors; another op type gives null,
    // which the next line stops on.
    auto* reader = dynamic_cast<RigReaderOp*>(graph->find("Stitch")->firstOp());
    ASSERT_NE(reader, nullptr);
    reader->validate(true);
    const NI::MetaData::Bundle& out = reader->fetchMetaData();
    EXPECT_TRUE(reader->changed());
    EXPECT_NE(out.getData("vr/camera4/links"), nullptr);

    const CameraRigDefinition expected = sampleRig();
    const CameraRigDefinition read = reader->rig();
    // Fatal on a mismatch, since the loop indexes both rigs up to the expected count.
    ASSERT_EQ(read.getNumberCameras(), expected.getNumberCameras());
    for (unsigned long i = 0; i < expected.getNumberCameras(); ++i) {
        SCOPED_TRACE(i);
        expectSameCamera(read.getCamera(i), expected.getCamera(i));
        EXPECT_EQ(read.getLinks()[i], expected.getLinks()[i]);
    }
    EXPECT_FLOAT_EQ(read.getRigDiameter(), expected.getRigDiameter());
    // The rotation is checked through the reader itself, as it isn't among the values compared
    // from the two rigs above.
    EXPECT_EQ(reader->rigRotation(), vnl_double_3(0.0, 15.0, 0.0));
    EXPECT_FALSE(reader->hasError()) << reader->errorMessage();

    // Pulling again brings the same rig: no change to apply.
    reader->fetchMetaData();
    // changed() answers for the latest fetch: true after the first, false after a second that
    // finds the same rig.
    EXPECT_FALSE(reader->changed());
}
