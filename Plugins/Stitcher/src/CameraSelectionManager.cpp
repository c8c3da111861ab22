// The cameras tab: whether the user overrides the rig's cameras and links.

#include <Stitcher/KnobManagers.h>
#include <Stitcher/StitcherPlugin.h>

#include <Norv/Image/Knob.h>

#include <algorithm>

namespace Quennel {
namespace Research {

using Norv::Image::Knob;

CameraSelectionManager::CameraSelectionManager(StitcherPlugin* owner) : owner_(owner) {}

void CameraSelectionManager::knobs(Norv::Image::Knob_Callback f)
{
    using namespace Norv::Image;
    Tab_knob(f, "Cameras");
    Bool_knob(f, &overrideCameras_, "overrideCameras", "Override Cameras");
    Tooltip(f, "Allow customisation of which cameras and links are used for stitching.");
}

bool CameraSelectionManager::knobChanged(Knob*) { return false; }

int CameraSelectionManager::numberOfCameras() const
{
    if (owner_->mainKnobs().isLatLongInput())
        return owner_->inputManager().numberOfCameras();
    return static_cast<int>(owner_->metaData().getNumberCameras());
}

std::vector<int> CameraSelectionManager::linksOf(int c) const
{
    std::vector<int> links;
    if (owner_->mainKnobs().isLatLongInput()) {
        for (int l = c + 1, n = numberOfCameras(); l < n; ++l)
            links.push_back(l);
        return links;
    }
    for (unsigned long l : owner_->metaData().getLinks(c + 1))
        links.push_back(static_cast<int>(l));
    return links;
}

std::set<int> CameraSelectionManager::enabledCameras() const
{
    std::set<int> all;
    for (int i = 0, n = numberOfCameras(); i < n; ++i)
        all.insert(i);
    return all;
}

std::set<CameraSelectionManager::Link> CameraSelectionManager::enabledLinks() const
{
    std::set<Link> all;
    for (int i = 0, n = numberOfCameras(); i < n; ++i)
        for (int l : linksOf(i))
            if (l >= 0 && l != i && l < n)
                all.insert({std::min(i, l), std::max(i, l)});
    return all;
}

void CameraSelectionManager::append(Norv::Image::Hash& h) const { h.append(overrideCameras_); }

void CameraSelectionManager::appendRendererHash(Norv::Image::Hash& h) const { h.append(overrideCameras_); }

} // namespace Research
} // namespace Quennel
