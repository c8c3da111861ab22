#pragma once
// Gaussian and Laplacian image pyramids (work in progress).
namespace Qir {
}
