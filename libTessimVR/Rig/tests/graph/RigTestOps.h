#pragma once
// Two operators for the tests that send a rig down the host's graph: a
// writer standing in for the camera solver and a reader standing in for a
// stitcher.
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Rig/qnMetaDataHandler.h>

#include <Norv/Image/NoIop.h>

namespace RigTestOps {

using namespace Quennel::Research;
namespace NI = Norv::Image;

inline CameraRigDefinition sampleRig()
{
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
        c.setOutputView(i % 2 ? eOutputViewLeft : eOutputViewRight);
        rig.setCamera(i, c);
        rig.setLinked(i, {(i + 1) % 4, (i + 3) % 4});
    }
    return rig;
}

// Writes the sample rig over its input's metadata, cameras numbered from 1.
class RigWriterOp : public NI::NoIop {
public:
    explicit RigWriterOp(NI::Node* node) : NoIop(node), handler_(this) {}
    const char* Class() const override { return "TestRigWriter"; }

    const NI::MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        handler_.setMetaDataBundle(NoIop::_fetchMetaData(key));
        const CameraRigDefinition rig = sampleRig();
        handler_.setNumberCameras(rig.getNumberCameras());
        handler_.setRigDiameter(rig.getRigDiameter());
        handler_.setRigRotation(0.0, 15.0, 0.0);
        handler_.setRigPosition(0.0, 0.0, 0.0);
        for (unsigned long i = 0; i < rig.getNumberCameras(); ++i) {
            handler_.setCamera(rig.getCamera(i), static_cast<int>(i + 1));
            handler_.setLinks(rig.getLinks()[i], static_cast<int>(i + 1));
        }
        return handler_.getMetaDataBundle();
    }

private:
    MetaDataHandler handler_;
};

// Takes the incoming rig when it changed; with printRig, prints what it read
// each time it takes a new one.
class RigReaderOp : public NI::NoIop {
public:
    RigReaderOp(NI::Node* node, bool printRig) : NoIop(node), handler_(this), printRig_(printRig) {}
    const char* Class() const override { return "TestRigReader"; }

    const NI::MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        changed_ = handler_.updateMetaDataBundle(NoIop::_fetchMetaData(key));
        if (changed_ && printRig_)
            rig().print();
        return handler_.getMetaDataBundle();
    }

    bool changed() const { return changed_; }

    CameraRigDefinition rig() const
    {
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
    bool printRig_;
    bool changed_ = false;
};

} // namespace RigTestOps
