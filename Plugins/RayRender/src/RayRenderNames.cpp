// The operator's names and help, built on first use (registration reads them
// during static initialisation).
#include <RayRender/RayRender.h>

namespace Ambrel {
namespace Ray {

namespace {
// Appends the pieces in the order given, with no separator; an empty list gives an empty string.
std::string joined(std::initializer_list<const char*> pieces)
{
    std::string s;
    for (const char* p : pieces)
        s += p;
    return s;
}
} // namespace

const std::string& RayRender::registeredClassName()
{
    // Lives until the program ends, so the c_str() pointer handed to the operator's description
    // stays valid and callers may keep the reference.
    static const std::string name = "S_ZirIvozov1_0";
    return name;
}

const std::string& RayRender::secondClassName()
{
    static const std::string name = "RI_DedOzeroz1_0";
    return name;
}

const std::string& RayRender::displayString()
{
    // The pieces join to "S_RayRender 1.0v2"; the blank is a piece of its own because nothing is
    // put between them.
    static const std::string text = joined({"S", "_", "RayRender", " ", "1", ".", "0", "v2"});
    return text;
}

const std::string& RayRender::helpString()
{
    // Calling displayString() here completes that string first, whichever of the two is asked for
    // first, and keeps the heading equal to the displayed name.
    static const std::string text =
        "<h3>" + displayString() +
        "</h3>"
        "Ray-trace renderer for spherical projections and omnidirectional stereoscopic views.<p><b>'obj/scn' "
        "input:</b> (required) Scene containing objects or an individual object to be rendered.</p><p>When "
        "connected to a Scene all the objects and lights connected to that scene will be rendered.</p><p><b>'cam' "
        "input:</b> (optional) Viewing camera.  If the camera input is not connected, the renderer will use a "
        "default camera positioned at the origin and facing in the negative Z direction.</p><p><b>'bg' input:</b> "
        "(optional) Determines the output format and background. If not used, will default to root.format or "
        "root.proxy_format.</p>";
    return text;
}

} // namespace Ray
} // namespace Ambrel
