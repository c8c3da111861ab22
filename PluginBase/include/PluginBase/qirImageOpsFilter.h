#pragma once
// Kernel image operations: filter group (work in progress).
namespace Qir { namespace ImageOps {
} }
