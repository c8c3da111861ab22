#pragma once
// Host material graphs as chains of ray shaders. The walk runs once per instance on the
// scene-building thread; knob values are read at the operator's output context.
#include <RayRender/RayShaders.h>

namespace Norv {
namespace Image {
class Knob;
class Op;
class OutputContext;
} // namespace Image
} // namespace Norv

namespace Ambrel {
namespace Ray {

class RayRender;

// Never null: a missing node gives black.
Quennel::Ray::ref_ptr<RayMaterial> translateMaterial(Norv::Image::Op* node, bool lightsPresent, uint32_t depth,
                                                     RayRender& op);

// Component `component` of a knob's value at a context; 0 for a missing knob.
double knobValue(const Norv::Image::Knob* knob, int component, const Norv::Image::OutputContext& context);

// Reads n (3 or 4) colour components with their channel numbers: drops entries of channel
// 0 and alpha (4) entries, whose value becomes the alpha; kept pairs stay paired and come
// first. Returns the number kept.
struct ColorChannels {
    int kept = 0;
    float alpha = 1.0f;
    int channels[4] = {0, 0, 0, 0};
    float values[4] = {0, 0, 0, 0};
};
ColorChannels readColorChannels(const Norv::Image::Knob* channelKnob, const Norv::Image::Knob* colorKnob, int n,
                                const Norv::Image::OutputContext& context);

} // namespace Ray
} // namespace Ambrel
