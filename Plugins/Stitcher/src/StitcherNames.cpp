// The names and statics of the stitcher file, built on first use so that the
// registration may read them during static initialisation.

#include <Stitcher/StitcherPlugin.h>

#include <string>

namespace Quennel {
namespace Research {

namespace {

const std::string& displayNameText()
{
    static const std::string name = std::string("S_") + "Stitcher";
    return name;
}

} // namespace

const char* stitcherDisplayName() { return displayNameText().c_str(); }

const char* stitcherClassName()
{
    static const std::string name = displayNameText() + "1_0";
    return name.c_str();
}

const char* stitcherVersionName()
{
    static const std::string name = displayNameText() + " 1.0v2";
    return name.c_str();
}

const char* stitcherBuildStamp() { return "Sep  7 2016 for 9.0v6"; }

Norv::Image::Format* defaultPanoramaFormat()
{
    static Norv::Image::Format* const format = Norv::Image::Format::findExisting(2048, 1024, 1.0);
    return format;
}

} // namespace Research
} // namespace Quennel
