// Animation-key edits of host knobs that the tracker applies to its
// rotation knobs. A key exactly at t always stays.
#pragma once

namespace Norv {
namespace Image {
class Knob;
} // namespace Image
} // namespace Norv

namespace Quennel {
namespace Research {

// Every key of every component later (earlier) than t.
void deleteKnobKeysAfter(Norv::Image::Knob* knob, double t);
void deleteKnobKeysBefore(Norv::Image::Knob* knob, double t);
// Every key, last first.
void deleteAllKnobKeys(Norv::Image::Knob* knob);
// One component's keys (or plain value) from source into target.
void copyKnobComponent(Norv::Image::Knob* source, Norv::Image::Knob* target, int component);

} // namespace Research
} // namespace Quennel
