// A rig written into the metadata stream by one node of the host's graph is
// read back by a node downstream of it.
#include <TessimVR/qnCameraRigDefinition.h>
#include <TessimVR/qnMetaDataHandler.h>

#include <ambrel/BuiltinNodes.h>
#include <ambrel/Graph.h>
#include <ambrel/Script.h>

#include <Norv/Image/Description.h>
#include <Norv/Image/NoIop.h>
#include <Norv/Image/Node.h>

#include <gtest/gtest.h>

#include "../RigExpectations.h"

using namespace Quennel::Research;
using RigExpectations::expectSameCamera;
namespace NI = Norv::Image;

namespace {
// Four cameras whose values mostly depend on the index, so that a camera read back under the wrong
// number, or a field swapped with another, shows up in the comparison.
CameraRigDefinition sampleRig() {
    CameraRigDefinition rig;
    rig.setNumberCameras(4);
    rig.setAutomaticCameraNames();
    rig.setRigDiameter(0.25f);
    for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
        CameraDefinition c = rig.getCamera(i);
        c.setFormatWidth(1920.0);
        c.setFormatHeight(1440.0);
        c.setFocalLength(8.0 + i);
        c.setFieldOfViewFromFocalLength();
        c.setRotation(2.0 * i, 90.0 * i, -1.0);
        c.setPosition(0.1 * i, 0.0, -0.05);
        c.setDistortion(0.01 * i, -0.002, 0.0);
        c.setCentreShift(0.001, -0.002 * i);
        // Even indices get the right view and odd ones the left, so both values make the trip.
        c.setOutputView(i % 2 ? eOutputViewLeft : eOutputViewRight);
        rig.setCamera(i, c);
        // Links each camera to both neighbours in a ring: camera 0 to 1 and 3, camera 3 to 0 and
        // 2.
        rig.setLinked(i, {(i + 1) % 4, (i + 3) % 4});
    }
    return rig;
}

// Stands in for the camera solver: writes the rig over its input's metadata.
class RigWriterOp : public NI::NoIop {
public:
    explicit RigWriterOp(NI::Node* node) : NoIop(node), handler_(this) {}
    const char* Class() const override { return "TestRigWriter"; }

    // Starts from the input's bundle and then sets the rig entries on top of it, so the order
    // matters: setting the bundle last would put the input's metadata in place of the rig. The
    // handler is a member, not a local, because the result is returned by reference.
    const NI::MetaData::Bundle& _fetchMetaData(const char* key) override {
        handler_.setMetaDataBundle(NoIop::_fetchMetaData(key));
        const CameraRigDefinition rig = sampleRig();
        handler_.setNumberCameras(rig.getNumberCameras());
        handler_.setRigDiameter(rig.getRigDiameter());
        // The sample rig has no rotation of its own; this value is written here and checked
        // separately through rigRotation().
        handler_.setRigRotation(0.0, 15.0, 0.0);
        handler_.setRigPosition(0.0, 0.0, 0.0);
        for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
            // Cameras count from 0 in the rig and from 1 in the metadata, so index 3 is written as
            // camera 4. The link lists are passed on unshifted.
            handler_.setCamera(rig.getCamera(i), static_cast<int>(i + 1));
            handler_.setLinks(rig.getLinks()[i], static_cast<int>(i + 1));
        }
        return handler_.getMetaDataBundle();
    }

private:
    MetaDataHandler handler_;
};

// Stands in for a stitcher: takes the incoming rig when it changed.
class RigReaderOp : public NI::NoIop {
public:
    explicit RigReaderOp(NI::Node* node) : NoIop(node), handler_(this) {}
    const char* Class() const override { return "TestRigReader"; }

    // Keeps the answer of the latest fetch only, so changed() must be asked before the next fetch
    // overwrites it.
    const NI::MetaData::Bundle& _fetchMetaData(const char* key) override {
        changed_ = handler_.updateMetaDataBundle(NoIop::_fetchMetaData(key));
        return handler_.getMetaDataBundle();
    }

    bool changed() const { return changed_; }

    // Rebuilds a rig from the handler's current bundle, undoing the writer's shift of camera
    // numbers by one. It is meaningful only after a fetch has filled the handler.
    CameraRigDefinition rig() const {
        CameraRigDefinition rig;
        rig.setNumberCameras(handler_.getNumberCameras());
        rig.setRigDiameter(static_cast<float>(handler_.getRigDiameter()));
        for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
            rig.setCamera(i, handler_.getCamera(static_cast<int>(i + 1)));
            rig.setLinked(i, handler_.getLinks(static_cast<int>(i + 1)));
        }
        return rig;
    }

    vnl_double_3 rigRotation() const { return handler_.getRigRotation(); }

private:
    MetaDataHandler handler_;
    bool changed_ = false;
};

// These two objects tie the class names used in the script below to the operators; the names must
// match those in twoNodeScript().
const NI::Description writerDescription("TestRigWriter", [](NI::Node* n) -> NI::Op* { return new RigWriterOp(n); });
const NI::Description readerDescription("TestRigReader", [](NI::Node* n) -> NI::Op* { return new RigReaderOp(n); });

// A chain in which each node names its input: Plate, Solver, Tag, Stitch. The Tag node sits
// between writer and reader, so the rig has to pass through a node that knows nothing of it.
Ambrel::Script twoNodeScript() {
    Ambrel::Script script;
    script.path = "rig_through_graph.json";
    script.nodes.push_back({"Constant", "Plate", {}, {}});
    script.nodes.push_back({"TestRigWriter", "Solver", {"Plate"}, {}});
    script.nodes.push_back({"ModifyMetaData", "Tag", {"Solver"}, {}});
    script.nodes.push_back({"TestRigReader", "Stitch", {"Tag"}, {}});
    return script;
}

}  // namespace

TEST(RigThroughGraph, DownstreamNodeReadsTheCamerasTheSolverWrote) {
    // Comes before the graph is built, since the script uses the built-in Constant and
    // ModifyMetaData nodes.
    Ambrel::registerBuiltinNodes();
    const auto graph = Ambrel::Graph::fromScript(twoNodeScript());
    auto* reader = dynamic_cast<RigReaderOp*>(graph->find("Stitch")->firstOp());
    ASSERT_NE(reader, nullptr);
    reader->validate(true);
    const NI::MetaData::Bundle& out = reader->fetchMetaData();
    EXPECT_TRUE(reader->changed());
    // The links of the last camera, index 3 in the rig, are stored under number 4.
    EXPECT_NE(out.getData("vr/camera4/links"), nullptr);

    const CameraRigDefinition expected = sampleRig();
    const CameraRigDefinition read = reader->rig();
    ASSERT_EQ(read.getNumberCameras(), expected.getNumberCameras());
    for (unsigned long i = 0; i < expected.getNumberCameras(); ++i) {
        SCOPED_TRACE(i);
        expectSameCamera(read.getCamera(i), expected.getCamera(i));
        EXPECT_EQ(read.getLinks()[i], expected.getLinks()[i]);
    }
    EXPECT_FLOAT_EQ(read.getRigDiameter(), expected.getRigDiameter());
    EXPECT_EQ(reader->rigRotation(), vnl_double_3(0.0, 15.0, 0.0));
    EXPECT_FALSE(reader->hasError()) << reader->errorMessage();

    // Pulling again brings the same rig: no change to apply.
    reader->fetchMetaData();
    // The writer sets its entries afresh on every fetch, so this also shows that rewriting equal
    // values does not count as a change.
    EXPECT_FALSE(reader->changed());
}
