// Metadata as lines of text: what ModifyMetaData reads from its knob and
// what `ambrel metadata` prints, so that one can be pasted into the other.
//
//   # a comment
//   vr/rig/numberOfCameras = 2                  (one whole number: int)
//   vr/rig/diameter = 0.5                       (other numbers: double)
//   vr/camera0/rotation = 0 90 0                (several numbers: doubles)
//   vr/camera0/links = int 1 2                  (several ints)
//   vr/camera0/name = "front left"              (anything else: text)
//   vr/rig/diameter = double 1                  (a type word fixes the type:
//   vr/camera0/name = string 12                  int, double or string)
//   erase vr/camera3/name
#pragma once

#include <Norv/Image/MetaData.h>

#include <stdexcept>
#include <string>

namespace Ambrel {

class MetaDataTextError : public std::runtime_error {
public:
    MetaDataTextError(int line, const std::string& message);
    int line() const { return line_; }

private:
    int line_;
};

// Applies every line to the bundle in order. Throws MetaDataTextError (with
// the line number) and leaves the bundle unchanged on a bad line.
void applyMetaDataText(const std::string& text, Norv::Image::MetaData::Bundle& bundle);

// Every key in key order, one line each, always with its type word.
std::string formatMetaData(const Norv::Image::MetaData::Bundle& bundle);

} // namespace Ambrel
