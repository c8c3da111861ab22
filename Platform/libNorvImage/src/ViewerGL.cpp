// GL 1.x calls of handle drawing: forwarded to libGL while a GL context is
// current, recorded into the running viewer pass otherwise; the host's
// drawing helpers; the display table and the interface preferences.
#include <Norv/Image/LUT.h>
#include <Norv/Image/ViewerContext.h>
#include <Norv/Image/ViewerGL.h>

#include "ViewerDrawing.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <mutex>
#include <set>
#include <vector>

namespace Norv {
namespace Image {

namespace {

// The context that recording goes to on this thread. While it is null, the drawing calls record
// nothing.
thread_local ViewerContext* currentDrawing = nullptr;
// Shared by all threads and separate from currentDrawing: setting it does not start any recording.
std::atomic<ViewerContext*> activeViewer{nullptr};

// libGL only when the process has loaded it: nothing here links it.
void* glLibrary()
{
    // Looked up once, on the first call, and the result kept for the life of the process.
    // RTLD_NOLOAD returns a handle for a library already loaded and never loads one.
    static void* handle = [] {
        void* h = dlopen("libGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
        return h ? h : dlopen("libGL.so", RTLD_LAZY | RTLD_NOLOAD);
    }();
    return handle;
}

// Searches libGL's own handle rather than the whole process: this file defines functions of the
// same names, and finding those would make a forwarded call end up back here.
void* glSymbol(const char* name)
{
    void* lib = glLibrary();
    return lib ? dlsym(lib, name) : nullptr;
}

// A GL library that is loaded is not enough; a context must be current on the calling thread for
// its calls to mean anything.
bool glContextCurrent()
{
    using GetCurrent = void* (*)();
    static GetCurrent current = reinterpret_cast<GetCurrent>(glSymbol("glXGetCurrentContext"));
    return current && current();
}

// The libGL function for name, or null when the call should be recorded instead. F must match the
// true signature, as the cast cannot check it.
template <class F> F real(const char* name)
{
    return glContextCurrent() ? reinterpret_cast<F>(glSymbol(name)) : nullptr;
}

void rec(const char* name, std::initializer_list<float> values)
{
    if (ViewerContext* ctx = currentDrawing)
        ctx->record(name, values);
}

// Passes two opposite corners through vertex, which is enough to stretch an open handle's area
// over the whole box. They also show up in the record as two vertex calls after the shape's own.
void corners(float x, float y, float r, float t)
{
    if (ViewerContext* ctx = currentDrawing) {
        ctx->vertex(x, y);
        ctx->vertex(r, t);
    }
}

// Headless texture names.
struct Textures {
    // Guards live and next, as texture names may be made and deleted from different threads.
    std::mutex mutex;
    std::set<GLuint> live;
    // Starts at 1 because GL reserves the name 0 for the default texture.
    GLuint next = 1;
};
Textures& textures()
{
    static Textures t;
    return t;
}

} // namespace

ViewerContext* drawingContext() { return currentDrawing; }
// Scopes may nest: each remembers the context it replaced and its destructor puts that back. They
// must end in reverse order on the thread that made them, which plain local variables ensure.
DrawingInto::DrawingInto(ViewerContext* ctx) : previous_(currentDrawing) { currentDrawing = ctx; }
DrawingInto::~DrawingInto() { currentDrawing = previous_; }

ViewerContext* activeViewerContext() { return activeViewer; }
void setActiveViewerContext(ViewerContext* ctx) { activeViewer = ctx; }

// ---- host helpers ----

void gl_text(const char* text)
{
    // Text is recorded without any vertex, so it does not widen the pick area of the handle it is
    // drawn in.
    if (ViewerContext* ctx = currentDrawing)
        ctx->record("gl_text", {}, text ? text : "");
}

void gl_text(const char* text, float x, float y, float z)
{
    if (ViewerContext* ctx = currentDrawing)
        ctx->record("gl_text", {x, y, z}, text ? text : "");
}

void gl_circlef(float x, float y, float z, float size, int plane, bool filled, float width)
{
    // The record holds floats, so the plane number and the flag are stored as such, filled being 1
    // and outline 0.
    rec("gl_circlef", {x, y, z, size, static_cast<float>(plane), filled ? 1.f : 0.f, width});
    // Only a circle in plane 0 widens the handle area. Centre (10, 20) with size 5 covers 5 to 15
    // across and 15 to 25 up.
    if (plane == 0)
        corners(x - size, y - size, x + size, y + size);
}

void gl_boxf(float x, float y, float z, float r, float t, float f, bool filled)
{
    rec("gl_boxf", {x, y, z, r, t, f, filled ? 1.f : 0.f});
    // The area is flat, so the depths z and f are recorded but play no part in picking.
    corners(x, y, r, t);
}

void gl_cylinderf(float x, float y, float z, float bottomRadius, float height, float topRadius, int axis, bool capped,
                  bool filled)
{
    rec("gl_cylinderf",
        {x, y, z, bottomRadius, height, topRadius, static_cast<float>(axis), capped ? 1.f : 0.f, filled ? 1.f : 0.f});
    // The wider end decides: radii 2 and 6 give a square reaching 6 to each side of x and y.
    // Height and axis do not enter into it.
    const float radius = std::max(bottomRadius, topRadius);
    corners(x - radius, y - radius, x + radius, y + radius);
}

void gl_quadi(int x, int y, int r, int t)
{
    rec("gl_quadi", {static_cast<float>(x), static_cast<float>(y), static_cast<float>(r), static_cast<float>(t)});
    corners(static_cast<float>(x), static_cast<float>(y), static_cast<float>(r), static_cast<float>(t));
}

void gl_rectangle(float x, float y, float r, float t)
{
    rec("gl_rectangle", {x, y, r, t});
    corners(x, y, r, t);
}

void glColor(std::uint32_t rgba)
{
    // Red sits in the top byte and alpha in the lowest: 0xff800040 gives r 1, g about 0.502, b 0
    // and a about 0.251.
    const float r = ((rgba >> 24) & 0xff) / 255.f, g = ((rgba >> 16) & 0xff) / 255.f;
    const float b = ((rgba >> 8) & 0xff) / 255.f, a = (rgba & 0xff) / 255.f;
    // Unlike the shape helpers above, the colour reaches GL when a context is current; otherwise
    // it is recorded under this function's name.
    if (auto f = real<void (*)(GLfloat, GLfloat, GLfloat, GLfloat)>("glColor4f"))
        return f(r, g, b, a);
    rec("glColor", {r, g, b, a});
}

void HSVtoRGB(const float hsv[3], float rgb[3])
{
    // Saturation is held to 0 to 1, but the value is not, so results brighter than 1 come through.
    const float s = std::clamp(hsv[1], 0.f, 1.f), v = hsv[2];
    // Hue is a turn and wraps: 1.25 and 0.25 are the same, and -0.25 becomes 0.75.
    float h = hsv[0] - std::floor(hsv[0]);
    // An infinite or NaN hue leaves NaN here, which must not reach the conversion to int below; it
    // is taken as red.
    if (!std::isfinite(h))
        h = 0;
    h *= 6;
    // A tiny negative hue can round up to a full 1 in the wrap, giving 6 here. The limit keeps the
    // index in the table, and with f at 1 the last row yields red, as it should.
    const int sector = std::min(static_cast<int>(h), 5);
    const float f = h - sector;
    const float p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    // One row per sixth of the turn. Hue 0.25 with s and v at 1 gives sector 1 and f 0.5, so q is
    // 0.5 and the result is (0.5, 1, 0).
    const float table[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    for (int c = 0; c < 3; ++c)
        rgb[c] = table[sector][c];
}

// ---- display table and preferences ----

LUT* LUT::getLut(int dataType)
{
    // One shared table, built on first use, which callers must not delete. Any data type but 0
    // gives null, so the result needs a check.
    static LUT display(false);
    return dataType == 0 ? &display : nullptr;
}

LUT* LUT::Linear()
{
    static LUT linear(true);
    return &linear;
}

unsigned char LUT::to_byte(float v) const
{
    if (!(v > 0.f))
        return 0; // NaN too
    if (v >= 1.f)
        return 255;
    // Rounds to the nearest byte: 0.5 becomes 128.
    if (linear_)
        return static_cast<unsigned char>(std::lround(v * 255.f));
    // The sRGB curve, straight near black and a power above: 0.5 becomes about 0.735 and so byte
    // 188.
    const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.f / 2.4f) - 0.055f;
    return static_cast<unsigned char>(std::lround(s * 255.f));
}

float LUT::from_byte(unsigned char b) const
{
    // The inverse curve, exact only to the byte's precision: 0.5 goes out as 188 and comes back as
    // about 0.503.
    const float s = b / 255.f;
    if (linear_)
        return s;
    return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f);
}

void LUT::from_byte(float* to, const unsigned char* from, int n, int delta) const
{
    // delta is the step between source bytes, such as 4 for one channel of packed RGBA; the output
    // is written without gaps.
    for (int i = 0; i < n; ++i)
        to[i] = from_byte(from[static_cast<long>(i) * delta]);
}

// The curve rises with the value (checked over every float below 1): a
// value's byte is the number of least values at or below it, found from
// its run's byte in a step or two instead of a pow.
LUT::LUT(bool linear) : linear_(linear)
{
    // Bit patterns of floats from 0 up sort in the same order as their values, so counting through
    // the bits walks through every float in turn.
    const auto valueOf = [](std::uint32_t bits) {
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    least_[0] = 0.f;
    for (int b = 1; b < 256; ++b) {
        // Binary search for the smallest float whose byte is at least b. In the linear table, b =
        // 1 ends near 0.5 / 255, about 0.00196, where rounding first reaches 1.
        std::uint32_t lo = 0, hi = 0x3f800000u; // to_byte(1) is 255
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (to_byte(valueOf(mid)) >= b)
                hi = mid;
            else
                lo = mid + 1;
        }
        least_[b] = valueOf(lo);
    }
    // A run is the 65536 floats that share their upper 16 bits; start_ holds the byte of a run's
    // first one. The runs below 0x3f80 cover exactly the values from 0 up to, but not including,
    // 1.
    for (std::uint32_t k = 0; k < 0x3f80u; ++k)
        start_[k] = to_byte(valueOf(k << 16));
    // The value at which byte b gives way to the next, so a conversion steps up while v is at or
    // above next_[b].
    for (int b = 0; b < 255; ++b)
        next_[b] = least_[b + 1];
    // No value below 1 reaches infinity, so stepping stops at 255 and never reads past the end.
    next_[255] = std::numeric_limits<float>::infinity();
}

namespace {

std::atomic<bool>& wideTableRowsOn()
{
    static std::atomic<bool> on{true};
    return on;
}

bool wideTableRows()
{
#if defined(__x86_64__)
    // The processor is asked once; the switch is read on every call, so it can be turned while the
    // program runs.
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide && wideTableRowsOn().load(std::memory_order_relaxed);
#else
    return false;
#endif
}

} // namespace

// Changes speed, not results: both ways of converting a row give the same bytes.
void setWideTableRows(bool on) { wideTableRowsOn().store(on); }

// One value as the row conversion finds its byte. Selects, not branches: a
// row's values fall either side of 0 and 1 and of a run's edges at random.
// A run of 65536 floats spans less than two bytes of either curve, so two
// steps from its first byte reach the value's; the loop is the guard.
inline unsigned char LUT::rowByte(float v) const
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // NaN fails both comparisons and so counts as outside, ending as 0.
    const bool inside = v > 0.f && v < 1.f;
    // Values outside 0 to 1 have bits that could point past the table, so they read entry 0 and
    // their byte is set by the last line instead.
    unsigned b = start_[inside ? bits >> 16 : 0];
    b += v >= next_[b];
    // Not a repeat of the line before: b may have moved, so this compares with the next edge.
    b += v >= next_[b];
    while (inside && v >= next_[b])
        ++b;
    return static_cast<unsigned char>(v >= 1.f ? 255u : inside ? b : 0u);
}

#if defined(__x86_64__)
// rowByte of eight values a step; a block where two steps do not reach
// every value's byte is left to rowByte. A row's last values come with the
// seven before them (written twice, the same bytes). Returns the values
// done: all of them, or none of a row shorter than a block.
__attribute__((target("avx2"))) int LUT::wideRowBytes(unsigned char* to, const float* from, int n) const
{
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.f);
    const __m256i low = _mm256_set1_epi32(0xff);
    if (n < 8)
        return 0;
    for (int start = 0; start < n; start += 8) {
        // The last block is moved back to end at n: with n = 10 the blocks start at 0 and 2.
        // Source values are thus read again after bytes were written, so to and from must not
        // overlap.
        const int i = std::min(start, n - 8);
        const __m256 v = _mm256_loadu_ps(from + i);
        // Ordered comparisons are false for NaN, which therefore takes the same path as values out
        // of range.
        const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GT_OQ), _mm256_cmp_ps(v, one, _CMP_LT_OQ));
        // The mask is all ones or all zeros per value, so a value outside gets run 0 and the
        // lookup stays within the table.
        const __m256i run =
            _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(v), 16), _mm256_castps_si256(inside));
        // start_ is padded so that four bytes read at its last entry stay inside.
        __m256i b = _mm256_and_si256(
            _mm256_i32gather_epi32(reinterpret_cast<const int*>(static_cast<const void*>(start_)), run, 1), low);
        // A true comparison is -1 as an integer, so subtracting it adds one to the byte of that
        // value.
        for (int step = 0; step < 2; ++step)
            b = _mm256_sub_epi32(b,
                                 _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_i32gather_ps(next_, b, 4), _CMP_GE_OQ)));
        // Marks values that would need a third step. One is enough to send the whole block to
        // rowByte, which loops as far as needed.
        const __m256 beyond = _mm256_and_ps(inside, _mm256_cmp_ps(v, _mm256_i32gather_ps(next_, b, 4), _CMP_GE_OQ));
        if (_mm256_movemask_ps(beyond)) {
            for (int k = 0; k < 8; ++k)
                to[i + k] = rowByte(from[i + k]);
            continue;
        }
        __m256i out = _mm256_and_si256(b, _mm256_castps_si256(inside));
        // Values outside were cleared to 0 just before; those at 1 or above, infinity included,
        // now get 255.
        out = _mm256_or_si256(out, _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, one, _CMP_GE_OQ)), low));
        // Narrows 32 bits to 16 and then 8. Taking the two halves apart first keeps the values in
        // order, and as none exceeds 255 the saturation changes nothing. The store writes exactly
        // eight bytes.
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(out), _mm256_extracti128_si256(out, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(words, words));
    }
    return n;
}
#endif

void LUT::to_byte(unsigned char* to, const float* from, int n, int delta) const
{
    // Counts the values already done, so the loop below converts the whole row, a row too short
    // for a block, or nothing.
    int i = 0;
#if defined(__x86_64__)
    // The wide path loads neighbouring floats, so it serves only a step of 1.
    if (delta == 1 && wideTableRows())
        i = wideRowBytes(to, from, n);
#endif
    for (; i < n; ++i)
        to[i] = rowByte(from[static_cast<long>(i) * delta]);
}

// The curve is all that tells two tables apart, so tables of the same kind add the same text to
// the hash.
void LUT::append(Hash& h) const { h.append(linear_ ? "linear table" : "sRGB display table"); }

const char* const kUIFontSize = "UIFontSize";

// Knows a single preference; any other name, or null, gives 0.
unsigned GetUIntPreference(const char* name)
{
    if (name && std::strcmp(name, kUIFontSize) == 0)
        return 12;
    return 0;
}

} // namespace Image
} // namespace Norv

// ---- GL 1.x ----

using Norv::Image::real;
using Norv::Image::rec;

namespace {

// Recorded arguments are floats. Integers up to 16777216 keep their exact value; larger ones, such
// as a mask with all bits set, may be rounded.
float f(double v) { return static_cast<float>(v); }

} // namespace

// Calls libGL and returns from the function around it when a context is current; otherwise
// execution falls through to the recording below. The return carries no value, so it suits void
// functions only, and sig must repeat the function's own parameter types.
#define NORV_GL_FORWARD(name, sig, ...)                                                                                \
    if (auto fn = real<void(*) sig>(#name)) {                                                                          \
        fn(__VA_ARGS__);                                                                                               \
        return;                                                                                                        \
    }

extern "C" {

void glBegin(GLenum mode)
{
    NORV_GL_FORWARD(glBegin, (GLenum), mode)
    rec("glBegin", {f(mode)});
}
void glEnd(void)
{
    NORV_GL_FORWARD(glEnd, ())
    rec("glEnd", {});
}
void glVertex2f(GLfloat x, GLfloat y)
{
    // Vertices go through the context's vertex and not rec, since that is what widens the open
    // handle's area. The other glVertex forms convert to float and do the same.
    NORV_GL_FORWARD(glVertex2f, (GLfloat, GLfloat), x, y)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->vertex(x, y, 0.f);
}
void glVertex3f(GLfloat x, GLfloat y, GLfloat z)
{
    NORV_GL_FORWARD(glVertex3f, (GLfloat, GLfloat, GLfloat), x, y, z)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->vertex(x, y, z);
}
void glVertex2i(GLint x, GLint y)
{
    NORV_GL_FORWARD(glVertex2i, (GLint, GLint), x, y)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->vertex(f(x), f(y), 0.f);
}
void glVertex2d(GLdouble x, GLdouble y)
{
    NORV_GL_FORWARD(glVertex2d, (GLdouble, GLdouble), x, y)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->vertex(f(x), f(y), 0.f);
}
void glVertex3d(GLdouble x, GLdouble y, GLdouble z)
{
    NORV_GL_FORWARD(glVertex3d, (GLdouble, GLdouble, GLdouble), x, y, z)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->vertex(f(x), f(y), f(z));
}
void glColor3f(GLfloat r, GLfloat g, GLfloat b)
{
    NORV_GL_FORWARD(glColor3f, (GLfloat, GLfloat, GLfloat), r, g, b)
    rec("glColor3f", {r, g, b});
}
void glColor4f(GLfloat r, GLfloat g, GLfloat b, GLfloat a)
{
    NORV_GL_FORWARD(glColor4f, (GLfloat, GLfloat, GLfloat, GLfloat), r, g, b, a)
    rec("glColor4f", {r, g, b, a});
}
void glColor3ub(GLubyte r, GLubyte g, GLubyte b)
{
    // Recorded as 0 to 255, not scaled to 0 to 1 as the float colour calls are.
    NORV_GL_FORWARD(glColor3ub, (GLubyte, GLubyte, GLubyte), r, g, b)
    rec("glColor3ub", {f(r), f(g), f(b)});
}
void glRasterPos3f(GLfloat x, GLfloat y, GLfloat z)
{
    NORV_GL_FORWARD(glRasterPos3f, (GLfloat, GLfloat, GLfloat), x, y, z)
    rec("glRasterPos3f", {x, y, z});
}
void glTexCoord2f(GLfloat s, GLfloat t)
{
    NORV_GL_FORWARD(glTexCoord2f, (GLfloat, GLfloat), s, t)
    rec("glTexCoord2f", {s, t});
}
void glMatrixMode(GLenum mode)
{
    NORV_GL_FORWARD(glMatrixMode, (GLenum), mode)
    rec("glMatrixMode", {f(mode)});
}
void glPushMatrix(void)
{
    NORV_GL_FORWARD(glPushMatrix, ())
    rec("glPushMatrix", {});
}
void glPopMatrix(void)
{
    NORV_GL_FORWARD(glPopMatrix, ())
    rec("glPopMatrix", {});
}
void glLoadIdentity(void)
{
    NORV_GL_FORWARD(glLoadIdentity, ())
    rec("glLoadIdentity", {});
}
void glLoadMatrixf(const GLfloat* m)
{
    // m must point to 16 floats; all are copied into the record, so the caller's array may change
    // afterwards.
    NORV_GL_FORWARD(glLoadMatrixf, (const GLfloat*), m)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->record("glLoadMatrixf", std::vector<float>(m, m + 16));
}
void glMultMatrixf(const GLfloat* m)
{
    NORV_GL_FORWARD(glMultMatrixf, (const GLfloat*), m)
    if (auto* ctx = Norv::Image::drawingContext())
        ctx->record("glMultMatrixf", std::vector<float>(m, m + 16));
}
// Matrix calls are recorded in sequence but not applied to later vertices: areas are kept in the
// coordinates the drawing code passes in.
void glTranslatef(GLfloat x, GLfloat y, GLfloat z)
{
    NORV_GL_FORWARD(glTranslatef, (GLfloat, GLfloat, GLfloat), x, y, z)
    rec("glTranslatef", {x, y, z});
}
void glScalef(GLfloat x, GLfloat y, GLfloat z)
{
    NORV_GL_FORWARD(glScalef, (GLfloat, GLfloat, GLfloat), x, y, z)
    rec("glScalef", {x, y, z});
}
void glRotatef(GLfloat a, GLfloat x, GLfloat y, GLfloat z)
{
    NORV_GL_FORWARD(glRotatef, (GLfloat, GLfloat, GLfloat, GLfloat), a, x, y, z)
    rec("glRotatef", {a, x, y, z});
}
void glOrtho(GLdouble l, GLdouble r, GLdouble b, GLdouble t, GLdouble n, GLdouble fa)
{
    NORV_GL_FORWARD(glOrtho, (GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble), l, r, b, t, n, fa)
    rec("glOrtho", {f(l), f(r), f(b), f(t), f(n), f(fa)});
}
void glPushAttrib(GLbitfield mask)
{
    NORV_GL_FORWARD(glPushAttrib, (GLbitfield), mask)
    rec("glPushAttrib", {f(mask)});
}
void glPopAttrib(void)
{
    NORV_GL_FORWARD(glPopAttrib, ())
    rec("glPopAttrib", {});
}
void glPushClientAttrib(GLbitfield mask)
{
    NORV_GL_FORWARD(glPushClientAttrib, (GLbitfield), mask)
    rec("glPushClientAttrib", {f(mask)});
}
void glPopClientAttrib(void)
{
    NORV_GL_FORWARD(glPopClientAttrib, ())
    rec("glPopClientAttrib", {});
}
void glEnable(GLenum cap)
{
    NORV_GL_FORWARD(glEnable, (GLenum), cap)
    rec("glEnable", {f(cap)});
}
void glDisable(GLenum cap)
{
    NORV_GL_FORWARD(glDisable, (GLenum), cap)
    rec("glDisable", {f(cap)});
}
void glLineWidth(GLfloat w)
{
    NORV_GL_FORWARD(glLineWidth, (GLfloat), w)
    rec("glLineWidth", {w});
}
void glLineStipple(GLint factor, GLushort pattern)
{
    NORV_GL_FORWARD(glLineStipple, (GLint, GLushort), factor, pattern)
    rec("glLineStipple", {f(factor), f(pattern)});
}
void glPointSize(GLfloat s)
{
    NORV_GL_FORWARD(glPointSize, (GLfloat), s)
    rec("glPointSize", {s});
}
void glGenTextures(GLsizei n, GLuint* names)
{
    NORV_GL_FORWARD(glGenTextures, (GLsizei, GLuint*), n, names)
    if (!names || n <= 0)
        return;
    // Without a context, names come from a counter shared by the process. It is not wound back on
    // deletion, so a stale name does not come to mean a newer texture.
    auto& t = Norv::Image::textures();
    std::lock_guard<std::mutex> g(t.mutex);
    for (GLsizei i = 0; i < n; ++i) {
        names[i] = t.next++;
        t.live.insert(names[i]);
    }
}
GLboolean glIsTexture(GLuint name)
{
    using IsTexture = GLboolean (*)(GLuint);
    // Written out rather than through the macro, because this function returns a value.
    if (auto fn = real<IsTexture>("glIsTexture"))
        return fn(name);
    auto& t = Norv::Image::textures();
    std::lock_guard<std::mutex> g(t.mutex);
    // A headless name counts as a texture from glGenTextures until it is deleted; GL itself waits
    // until the name is first bound.
    return t.live.count(name) ? GL_TRUE : GL_FALSE;
}
void glDeleteTextures(GLsizei n, const GLuint* names)
{
    NORV_GL_FORWARD(glDeleteTextures, (GLsizei, const GLuint*), n, names)
    if (!names || n <= 0)
        return;
    auto& t = Norv::Image::textures();
    std::lock_guard<std::mutex> g(t.mutex);
    // Unknown names, 0 among them, are passed over in silence, as GL does.
    for (GLsizei i = 0; i < n; ++i)
        t.live.erase(names[i]);
}
void glBindTexture(GLenum target, GLuint name)
{
    NORV_GL_FORWARD(glBindTexture, (GLenum, GLuint), target, name)
    rec("glBindTexture", {f(target), f(name)});
}
void glTexParameteri(GLenum target, GLenum pname, GLint value)
{
    NORV_GL_FORWARD(glTexParameteri, (GLenum, GLenum, GLint), target, pname, value)
    rec("glTexParameteri", {f(target), f(pname), f(value)});
}
void glTexEnvi(GLenum target, GLenum pname, GLint value)
{
    NORV_GL_FORWARD(glTexEnvi, (GLenum, GLenum, GLint), target, pname, value)
    rec("glTexEnvi", {f(target), f(pname), f(value)});
}
void glPixelStorei(GLenum pname, GLint value)
{
    NORV_GL_FORWARD(glPixelStorei, (GLenum, GLint), pname, value)
    rec("glPixelStorei", {f(pname), f(value)});
}
void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const GLvoid* pixels)
{
    // Without a context the pixels are neither read nor recorded; only the target, sizes and
    // formats are kept.
    NORV_GL_FORWARD(glTexImage2D, (GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const GLvoid*),
                    target, level, internalFormat, width, height, border, format, type, pixels)
    rec("glTexImage2D", {f(target), f(level), f(internalFormat), f(width), f(height), f(border), f(format), f(type)});
}

} // extern "C"
