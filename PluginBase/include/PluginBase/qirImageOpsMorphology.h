#pragma once
// Kernel image operations: morphology group (work in progress).
namespace Qir { namespace ImageOps {
} }
