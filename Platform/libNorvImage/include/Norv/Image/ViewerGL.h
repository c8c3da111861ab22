#pragma once
// Drawing in the viewer. Operators draw their handles with GL 1.x calls and
// the host helpers below. While a GL context is current the calls go to GL;
// otherwise (headless, in tests) they are recorded into the draw calls of
// the viewer pass that is running (ViewerContext::drawCalls), with their
// numeric arguments, and nothing needs libGL. Outside a pass they do
// nothing. Texture names are handed out headless too: glIsTexture answers
// for them and glDeleteTextures releases them.
//
// Recorded forms: the GL function's name with its arguments as floats
// (glBegin's mode, glColor3ub's bytes, glTexImage2D's numbers without the
// pixel pointer, glLoadMatrixf / glMultMatrixf the sixteen elements);
// gl_text carries its text in DrawCall::text. Helpers that draw an outline
// or area (gl_circlef, gl_boxf, gl_quadi, gl_rectangle, gl_cylinderf) also
// pass their bounding corners as vertices, so that handle areas grow.
#include <GL/gl.h>

#include <cstdint>

namespace Norv {
namespace Image {

class ViewerContext;

// Text at the raster position, or at (x, y, z).
void gl_text(const char* text);
void gl_text(const char* text, float x, float y, float z = 0.f);
// A circle of the given size around (x, y, z) in the plane (0 xy, 1 yz,
// 2 xz), filled or as an outline; the last argument is the line width.
void gl_circlef(float x, float y, float z, float size, int plane, bool filled, float width = 1.f);
// The box from (x, y, z) to (r, t, f), filled or as edges.
void gl_boxf(float x, float y, float z, float r, float t, float f, bool filled);
// A cylinder at (x, y, z): bottom radius, height, top radius, along axis
// (0 z, 1 y, 2 x), with or without caps, filled or as lines.
void gl_cylinderf(float x, float y, float z, float bottomRadius, float height, float topRadius, int axis, bool capped,
                  bool filled);
void gl_quadi(int x, int y, int r, int t);             // filled rectangle
void gl_rectangle(float x, float y, float r, float t); // outline
// Colour 0xRRGGBBAA.
void glColor(std::uint32_t rgba);
// Hue, saturation and value, each 0..1 (hue 1 is red again), to red, green
// and blue 0..1.
void HSVtoRGB(const float hsv[3], float rgb[3]);

// The viewer the user looks at; null headless (gain 1, gamma 1 then).
ViewerContext* activeViewerContext();
void setActiveViewerContext(ViewerContext* ctx); // hosts and tests

} // namespace Image
} // namespace Norv
