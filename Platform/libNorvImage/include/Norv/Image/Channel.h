#pragma once
// Channel numbers. Built-ins are below 20; every channel created by name gets
// a number of 20 or more (callers that cache a number re-ask while it is
// below 20). Names are "layer.chan", e.g. "rgba.red", "layer_rgba_3.g".
#include <ostream>
#include <string>

namespace Norv {
namespace Image {

using Channel = int;

enum : Channel {
    Chan_Black = 0, // "no channel"
    Chan_Red = 1,
    Chan_Green = 2,
    Chan_Blue = 3,
    Chan_Alpha = 4,
    Chan_Z = 5,
    Chan_DisparityLX = 6,
    Chan_DisparityLY = 7,
    Chan_DisparityRX = 8,
    Chan_DisparityRY = 9,
    Chan_Last_Builtin = 9,
    Chan_First_Created = 20,
    Chan_Max = 1023 // highest channel number; Pixel holds 1024 floats
};

// The channel named (full name, or the short built-in aliases "red", "r",
// "green", ...). Absent: created when `create`, else Chan_Black. Also
// Chan_Black once all 1024 numbers are used. Thread-safe.
Channel getChannel(const char* name, bool create = true);
inline Channel getChannel(const std::string& name, bool create = true) { return getChannel(name.c_str(), create); }
// Full name; "" for unknown numbers.
const char* getName(Channel c);
// Layer part ("rgba") and channel part ("red") of the full name.
std::string getLayerName(Channel c);
std::string getChannelShortName(Channel c);
// Highest channel number in use (built-ins and created ones).
Channel lastChannel();

} // namespace Image
} // namespace Norv
