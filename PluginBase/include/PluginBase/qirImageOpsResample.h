#pragma once
// Kernel image operations: resample group (work in progress).
namespace Qir { namespace ImageOps {
} }
