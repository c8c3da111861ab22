/*
 * Chooses the compute devices for a plug-in node and builds the knobs that let the user prefer GPU
 * or CPU. The constructor runs selectDevices, which fills the CPU pointer, the GPU list and the
 * current GPU, taken from the front of that list; the checkbox knob then writes the user's choice
 * into useGPUIfAvailable_. At render time renderDevices turns this state into a group of identical
 * GPUs, one GPU or the CPU, while processingDevice gives a single device. The free functions
 * compare and rank devices without touching that state.
 */
#include "PluginBase/qirSettings.h"

#include <Norv/Image/Knob.h>

#include <algorithm>

#include "Qir/QirLibrary.h"
#include "SysInfo/qirSysInfo.h"

namespace Quennel {
namespace AmbrelPlugins {

namespace {

constexpr int kOpenCL = Device::eOpenCL;
constexpr int kCUDA = Device::eCUDA;

// The words "Not available" in this text match what gpuDescription returns, so change both
// together.
const char* const kGpuNameTooltip =
    "This is the GPU that will be used for rendering, when <b>Use GPU if available</b> is selected.\n\n"
    "If you have more than one GPU in your machine, you can select a different <b>GPU Device</b> to use by "
    "editing your <b>Preferences</b>. (Note that selecting a different GPU will require a restart of Ambrel to "
    "take effect.)\n\n"
    "<b>Local GPU</b> will be shown as <b>Not available</b> when any of the following is true:\n"
    "\t * <b>Use CPU</b> is selected as the <b>GPU Device</b> in your <b>Preferences</b>.\n"
    "\t * No suitable GPU was found on your system. Please refer to the documentation for details of the "
    "requirements for GPU acceleration.\n"
    "\t * It was not possible to create a context for processing on the selected GPU. For example, this can "
    "happen when there is not enough free memory available on the GPU.\n\n\n"
    "\tTo use the GPU when rendering from the command line, add <b>--gpu</b> to your command.\n";

const char* const kUseGpuTooltip =
    "Select this to render on the <b>Local GPU</b>, if available.\n\n"
    "You can select this even if no GPU is currently available on your machine. The GPU will then be used "
    "whenever the script is opened on a machine which does have a GPU available. You should also select this if "
    "you wish to render from the command line with the <b>--gpu</b> option.\n\n"
    "If this node requires full frames from its inputs, and is therefore unable to reduce its memory overhead, "
    "it will fall back to the CPU if an attempt to render a frame on the GPU fails due to lack of memory. When "
    "this occurs, a warning message will be printed to the console.";

// Two devices count as the same model when description, core count and memory size all agree.
struct DeviceKey {
    std::string text;
    int cores = 0;
    unsigned long long memory = 0;

    bool operator==(const DeviceKey& o) const { return text == o.text && cores == o.cores && memory == o.memory; }
};

// A device without info gets the default key, so two such devices compare equal and fall into one
// group.
DeviceKey keyOf(const Device::DeviceBase& device)
{
    const Device::Info* info = device.info();
    if (!info)
        return {};
    return {deviceDescriptionText(device), info->coreCount(), info->memorySize()};
}

} // namespace

Norv::Image::Knob* KnobFlagWrapper::operator()(int kind, int storage, void* data, const char* name, const char* label,
                                               const void* extra)
{
    Norv::Image::Knob* knob = Knob_ClosureWrapper::operator()(kind, storage, data, name, label, extra);
    // The null test comes first because the flags are set through the pointer; outside a
    // knob-making pass the knob is returned unchanged.
    if (knob && flags_ && makeKnobs())
        knob->set_flag(flags_);
    return knob;
}

// Picks api 1 (OpenCL) where OpenCL GPUs are allowed and api 0 (CUDA) otherwise.
QirSettings::QirSettings() : QirSettings(Qir::SysInfo::openCLGPUAllowed() ? 1 : 0) {}

QirSettings::QirSettings(int api) { selectDevices(api); }

QirSettings::~QirSettings()
{
    // CPU first, then the list, then the current GPU.
    cpuDevice_.reset();
    gpuDevices_.clear();
    // gpuDevice_ is a copy of a list entry, so clearing the list alone does not end this object's
    // hold on the GPU.
    gpuDevice_.reset();
}

// Accepts every device, null included, so gpuDescription and renderDevices test for null
// themselves.
bool QirSettings::isGPUUsable(const Qir::Compute::DevicePtr&) { return true; }

void QirSettings::selectDevices(int api)
{
    // Each call sets the choice back to GPU, whatever the knob had stored before.
    useGPUIfAvailable_ = true;
    cpuDevice_ = QirLibrary::GetCurrentCPUContext();
    switch (api) {
    case 0:
        gpuDevices_ = QirLibrary::GetGPUContexts(kCUDA);
        break;
    case 1:
        // Asked for its effect on the framework's device discovery only.
        Qir::Compute::Device::findInfo(kOpenCL, Device::eGPU);
        gpuDevices_ = QirLibrary::GetGPUContexts(kOpenCL);
        break;
    // Any other number means no GPU at all, which leaves the CPU as the device to render on.
    default:
        gpuDevice_.reset();
        gpuDevices_.clear();
        break;
    }
    if (!gpuDevices_.empty())
        gpuDevice_ = gpuDevices_.front();
    multipleGPUs_ = gpuDevices_.size() >= 2;
    openCLGPUAllowed_ = Qir::SysInfo::openCLGPUAllowed();
}

// The count in front covers the whole list, not just cards of the same model: a list of two whose
// current GPU is named A gives "2x A", a list of one gives "A".
std::string QirSettings::gpuDescription()
{
    if (!gpuDevice_ || !isGPUUsable(gpuDevice_) || !gpuDevice_->info())
        return "Not available";
    std::string text;
    if (gpuDevices_.size() >= 2)
        text = std::to_string(gpuDevices_.size()) + "x ";
    return text + gpuDevice_->info()->name();
}

KnobFlagWrapper QirSettings::addGPUKnobs(Norv::Image::Knob_Callback f, const GPUKnobOptions& options)
{
    Norv::Image::Text_knob(f, "Local GPU:", "");
    // Held in a local so that the pointer from c_str() stays valid during the knob call.
    const std::string description = gpuDescription();
    Norv::Image::Named_Text_knob(f, "gpuName", "", description.c_str());
    Norv::Image::Tooltip(f, kGpuNameTooltip);
    Norv::Image::Text_knob(f, " ", "");
    // The knob is given the member's address, so this object has to outlive the knobs.
    Norv::Image::Bool_knob(f, &useGPUIfAvailable_, "useGPUIfAvailable", "Use GPU if available");
    Norv::Image::Tooltip(f, kUseGpuTooltip);
    // Older scripts saved this; it loads and does nothing.
    Norv::Image::Obsolete_knob(f, "enableMultiGPU", nullptr);
    if (options.trailingText)
        Norv::Image::Text_knob(f, nullptr, nullptr);
    return KnobFlagWrapper(f);
}

// With GPUs A, B, A and current A, the result is both A cards if several GPUs may be used, else
// the first A alone.
DeviceList QirSettings::renderDevices()
{
    DeviceList candidates;
    if (useGPUIfAvailable_ && gpuDevice_) {
        if (multipleGPUs_ && openCLGPUAllowed_)
            candidates = matchingGPUs(gpuDevice_, gpuDevices_);
        else
            candidates.push_back(gpuDevice_);
    }
    DeviceList result;
    for (const Qir::Compute::DevicePtr& d : candidates)
        if (isGPUUsable(d))
            result.push_back(d);
    // The CPU is used only when no GPU is left; without a CPU device too, the list comes back
    // empty.
    if (result.empty() && cpuDevice_)
        result.push_back(cpuDevice_);
    return result;
}

Qir::Compute::DevicePtr QirSettings::processingDevice() const
{
    return useGPUIfAvailable_ && gpuDevice_ ? gpuDevice_ : cpuDevice_;
}

// The same 0 or 1 that selectDevices takes as its api number.
int QirSettings::openCLGPUAllowedInt() { return Qir::SysInfo::openCLGPUAllowed() ? 1 : 0; }

bool QirSettings::openCLGPUAllowedBool() { return Qir::SysInfo::openCLGPUAllowed(); }

std::string deviceTypeText(const Device::Type& type)
{
    // The explicit std::string makes the first + a text concatenation even if displayName yields a
    // plain character pointer.
    return std::string(Device::displayName(type.api)) + " (" + Device::displayName(type.vendor) + "/" +
           Device::displayName(type.kind) + ")";
}

// This text is also part of DeviceKey, so dropping a detail here can make different cards count as
// identical.
std::string deviceDescriptionText(const Device::DeviceBase& device)
{
    const Device::Info* info = device.info();
    return info ? info->name() + " - " + deviceTypeText(info->type()) : std::string();
}

DeviceList matchingGPUs(const Qir::Compute::DevicePtr& current, const DeviceList& list)
{
    DeviceList result;
    if (!current)
        return result;
    const DeviceKey key = keyOf(*current);
    for (const Qir::Compute::DevicePtr& d : list)
        if (d && keyOf(*d) == key)
            result.push_back(d);
    return result;
}

// Weighs each group by members times cores: two cards of 2000 cores score 4000 and beat one card
// of 3000.
DeviceList largestIdenticalGPUGroup(const DeviceList& list)
{
    struct Group {
        DeviceKey key;
        std::vector<unsigned> members;
    };
    std::vector<Group> groups;
    for (unsigned i = 0; i < list.size(); ++i) {
        if (!list[i])
            continue;
        const DeviceKey key = keyOf(*list[i]);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
        if (it == groups.end())
            groups.push_back({key, {i}});
        else
            it->members.push_back(i);
    }
    DeviceList result;
    if (groups.empty())
        return result;
    std::size_t best = 0;
    // Only a higher score replaces the best, so ties, and groups that all score 0, go to the group
    // seen first.
    long long bestScore = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // Widened before the multiplication so that the product is not computed in int.
        const long long score = static_cast<long long>(groups[g].members.size()) * groups[g].key.cores;
        if (score > bestScore) {
            bestScore = score;
            best = g;
        }
    }
    for (unsigned i : groups[best].members)
        result.push_back(list[i]);
    return result;
}

Qir::Compute::DevicePtr deviceWithMostCores(const DeviceList& list)
{
    Qir::Compute::DevicePtr best;
    int bestCores = 0;
    for (const Qir::Compute::DevicePtr& d : list) {
        const int cores = d && d->info() ? d->info()->coreCount() : 0;
        // The test for an empty best lets a device with 0 cores or no info win when nothing better
        // follows; on a tie the earlier device stays.
        if (d && (!best || cores > bestCores)) {
            best = d;
            bestCores = cores;
        }
    }
    return best;
}

Qir::Compute::DevicePtr currentOpenCLGPUContext() { return QirLibrary::GetCurrentGPUContext(kOpenCL); }

Qir::Compute::DevicePtr currentCUDAGPUContext() { return QirLibrary::GetCurrentGPUContext(kCUDA); }

} // namespace AmbrelPlugins
} // namespace Quennel
