// Registers the operator with the host when the plug-in file is loaded: the
// built class name and the same name written out, as older hosts looked it
// up by the literal.
#include <ColourMatcher/ColourMatcherPlugin.h>

#include <Norv/Image/Description.h>

namespace {

using Quennel::Research::ColourMatcherPlugin;

const Norv::Image::Op::Description description(ColourMatcherPlugin::registeredClassName().c_str(),
                                               Quennel::Research::buildColourMatcherPlugin, "Sep  7 2016 for 9.0v6");
const Norv::Image::Op::Description literalDescription("S_ColourMatcher1_0", Quennel::Research::buildColourMatcherPlugin,
                                                      "Sep  7 2016 for 9.0v6");

} // namespace
