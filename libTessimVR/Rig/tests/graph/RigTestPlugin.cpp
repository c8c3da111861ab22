// Plug-in file for the tests: registers the rig writer and reader with the
// host when it is loaded.
#include "RigTestOps.h"

#include <Norv/Image/Description.h>

namespace {
using namespace RigTestOps;

const NI::Description writerDescription("TestRigWriter", [](NI::Node* n) -> NI::Op* { return new RigWriterOp(n); });
const NI::Description readerDescription("TestRigReader",
                                        [](NI::Node* n) -> NI::Op* { return new RigReaderOp(n, true); });
} // namespace
