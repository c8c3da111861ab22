#pragma once
// Display lookup tables: linear values to the bytes a viewer shows, and the
// host's user-interface preferences.
#include <Norv/Image/Hash.h>

namespace Norv {
namespace Image {

class LUT {
public:
    // Data type 0 is the viewer's display table (sRGB); other types give
    // null.
    static LUT* getLut(int dataType);
    // The identity table: byte b is b / 255 and back (for alpha and data
    // channels that must not be display-corrected).
    static LUT* Linear();

    // 0 maps to 0, 1 to 255; values outside [0, 1] clamp.
    unsigned char to_byte(float v) const;
    // n values from `from` (every `delta`-th float) into n bytes.
    void to_byte(unsigned char* to, const float* from, int n, int delta = 1) const;
    // The inverse for 8-bit rows: n bytes (every `delta`-th of `from`) into n
    // floats; to_byte of the result gives the bytes back.
    float from_byte(unsigned char b) const;
    void from_byte(float* to, const unsigned char* from, int n, int delta = 1) const;
    void append(Hash& h) const; // what the table contributes to a hash

private:
    explicit LUT(bool linear);
    unsigned char rowByte(float v) const;
    int wideRowBytes(unsigned char* to, const float* from, int n) const;
    bool linear_;
    // The row conversion's tables, made from the single-value one so that
    // both give the same bytes: least_[b] is the least value whose byte is
    // b or more, start_[k] the byte of the least value of the k-th run of
    // 65536 floats (the values below 1 are 0x3f80 runs).
    float least_[256];
    // next_[b] is least_[b + 1], the last one beyond every value.
    float next_[256];
    // Four bytes past the last entry, so that a row may read a word at any.
    unsigned char start_[0x3f80 + 4] = {};
};

// Rows convert eight values at a time where the processor can (the same
// bytes); off, one at a time. For tests.
void setWideTableRows(bool on);

extern const char* const kUIFontSize; // points; 12
// The preference's value; 0 for an unknown name.
unsigned GetUIntPreference(const char* name);

} // namespace Image
} // namespace Norv
