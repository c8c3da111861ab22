#pragma once
// Kernel image operations: spherical group (work in progress).
namespace Qir { namespace ImageOps {
} }
