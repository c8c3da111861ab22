#pragma once

// Procedural noise without tables or state: every lattice value is a lookup3 hash of its
// integer cell. Signed gradient noise ("PerlinNoise"), the same mapped to 0..1
// ("UPerlinNoise") and one value per cell ("CellNoise"), each with a float, Vec2f or Vec3f
// result of a float, Vec2f or Vec3f input.

#include <Ray/qnRayVector.h>

namespace Quennel {
namespace Ray {

// Signed three-dimensional gradient noise, roughly in -1..1.
float perlinNoise3D(const Vec3f& p);

void perlinNoise(float& result, const float& x);
void perlinNoise(float& result, const Vec2f& p);
void perlinNoise(float& result, const Vec3f& p);
void perlinNoise(Vec2f& result, const float& x);
void perlinNoise(Vec2f& result, const Vec2f& p);
void perlinNoise(Vec2f& result, const Vec3f& p);
void perlinNoise(Vec3f& result, const float& x);
void perlinNoise(Vec3f& result, const Vec2f& p);
void perlinNoise(Vec3f& result, const Vec3f& p);

void uperlinNoise(float& result, const float& x);
void uperlinNoise(float& result, const Vec2f& p);
void uperlinNoise(float& result, const Vec3f& p);
void uperlinNoise(Vec2f& result, const float& x);
void uperlinNoise(Vec2f& result, const Vec2f& p);
void uperlinNoise(Vec2f& result, const Vec3f& p);
void uperlinNoise(Vec3f& result, const float& x);
void uperlinNoise(Vec3f& result, const Vec2f& p);
void uperlinNoise(Vec3f& result, const Vec3f& p);

void cellNoise(float& result, const float& x);
void cellNoise(float& result, const Vec2f& p);
void cellNoise(float& result, const Vec3f& p);
void cellNoise(Vec2f& result, const float& x);
void cellNoise(Vec2f& result, const Vec2f& p);
void cellNoise(Vec2f& result, const Vec3f& p);
void cellNoise(Vec3f& result, const float& x);
void cellNoise(Vec3f& result, const Vec2f& p);
void cellNoise(Vec3f& result, const Vec3f& p);

} // namespace Ray
} // namespace Quennel
