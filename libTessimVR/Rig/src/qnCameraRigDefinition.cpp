/*
 * Keeps a rig's cameras, crops and link sets as parallel lists in which one index means the same
 * camera. setNumberCameras sizes the three together, and it has to run before a setter that needs
 * more room, because the element and list setters ignore whatever does not fit the current size.
 * The bulk helpers then derive names, links and crop shapes from the stored lists.
 */
#include <libTessimVR/Rig/qnCameraRigDefinition.h>
#include <libTessimVR/Base/qnDiagnostics.h>

#include <iostream>
#include <string>

namespace Quennel {
namespace Research {

namespace {
// An index past the end is dropped without a report, so a caller that must know has to compare
// with the size first.
template <class T> void setElement(std::vector<T>& v, unsigned long i, const T& value)
{
    if (i < v.size())
        v[i] = value;
}

// A list of a different length leaves the old one untouched, which keeps the parallel lists from
// drifting apart in length.
template <class T> void setWhole(std::vector<T>& v, const std::vector<T>& values)
{
    if (values.size() == v.size())
        v = values;
}
} // namespace

void CameraRigDefinition::setCamera(unsigned long i, const CameraDefinition& camera)
{
    setElement(cameras_, i, camera);
}

void CameraRigDefinition::setCrop(unsigned long i, const CropDefinition& crop) { setElement(crops_, i, crop); }

void CameraRigDefinition::setLinked(unsigned long i, const LinkSet& links) { setElement(links_, i, links); }

void CameraRigDefinition::setCameras(const std::vector<CameraDefinition>& cameras) { setWhole(cameras_, cameras); }

void CameraRigDefinition::setCrops(const std::vector<CropDefinition>& crops) { setWhole(crops_, crops); }

void CameraRigDefinition::setLinks(const std::vector<LinkSet>& links) { setWhole(links_, links); }

void CameraRigDefinition::setNumberCameras(unsigned long n)
{
    // Entries below n survive a resize and new ones are default constructed.
    cameras_.resize(n);
    crops_.resize(n);
    links_.resize(n);
}

void CameraRigDefinition::setAutomaticCameraNames()
{
    for (unsigned long i = 0; i < cameras_.size(); ++i)
        cameras_[i].setName("camera" + std::to_string(i + 1));
}

void CameraRigDefinition::setAllLinked()
{
    if (cameras_.size() != links_.size())
        return;
    for (unsigned long i = 0; i < links_.size(); ++i) {
        LinkSet others;
        // A camera is not linked to itself: with three cameras, camera 1 gets {0, 2}.
        for (unsigned long j = 0; j < links_.size(); ++j)
            if (j != i)
                others.insert(j);
        links_[i] = others;
    }
}

void CameraRigDefinition::setCropsFromLenses()
{
    if (cameras_.empty() || cameras_.size() != crops_.size())
        return;
    for (unsigned long i = 0; i < cameras_.size(); ++i)
        crops_[i].setShape(cameras_[i].getProjection() == eProjectionRectilinear ? eCropRectangular : eCropElliptical);
}

void CameraRigDefinition::print() const
{
    qnDiagnosticStream() << "Camera Rig: cameras = " << cameras_.size() << "\n";
    for (unsigned long i = 0; i < cameras_.size(); ++i) {
        qnDiagnosticStream() << "Camera: " << i << "\n";
        cameras_[i].print();
        qnDiagnosticStream() << "_links = ";
        if (i < links_.size())
            for (unsigned long link : links_[i])
                qnDiagnosticStream() << " " << link;
        qnDiagnosticStream() << std::endl;
    }
}

} // namespace Research
} // namespace Quennel
