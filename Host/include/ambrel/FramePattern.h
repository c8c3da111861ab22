// File names with frame numbers and view names in them.
//
// Frame numbers: "%d", "%0Nd" (printf style) or a run of N '#' (N digits,
// zero-padded). View names: "%V" (the whole name), "%v" (its first letter).
// "%%" stands for one '%'.
#pragma once

#include <string>

namespace Ambrel {

bool hasFrameNumber(const std::string& pattern);
bool hasViewName(const std::string& pattern);

// The pattern with every frame-number field replaced by `frame` and every view
// field by `view`. Text without fields comes back unchanged.
std::string expandFileName(const std::string& pattern, int frame, const std::string& view = "");

} // namespace Ambrel
