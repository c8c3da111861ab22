// Helpers of the host's tests: the shared scratch folders, `ambrel` runs and
// tiny image files, under the names these tests use.
#pragma once

#include <TestSupport/AmbrelRun.h>
#include <TestSupport/ImageFiles.h>

namespace AmbrelTest {
using namespace TessimTest;
} // namespace AmbrelTest
