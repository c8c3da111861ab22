// File-name rules that the host and the image file module both go by.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

namespace Ambrel {

// The extension in lower case, "" when the last name has none.
inline std::string lowerExtension(const std::string& path)
{
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

} // namespace Ambrel
