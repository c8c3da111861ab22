#include "ambrel/BuiltinNodes.h"

namespace Ambrel {

using namespace Norv::Image;

namespace {
struct Builtin {
    const char* file;
    Channel channel;
};
constexpr Builtin kBuiltins[] = {
    {"R", Chan_Red}, {"G", Chan_Green}, {"B", Chan_Blue}, {"A", Chan_Alpha}, {"Z", Chan_Z}};
} // namespace

Channel channelForFileName(const std::string& name)
{
    for (const Builtin& b : kBuiltins)
        if (name == b.file)
            return b.channel;
    // A bare name has no layer; give it one so that it reads back the same.
    return getChannel(name.find('.') == std::string::npos ? "other." + name : name, true);
}

std::string fileNameForChannel(Channel channel)
{
    for (const Builtin& b : kBuiltins)
        if (channel == b.channel)
            return b.file;
    std::string name = getName(channel);
    if (name.rfind("other.", 0) == 0)
        name = name.substr(6);
    return name;
}

} // namespace Ambrel
