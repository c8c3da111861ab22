// Tiny image files for tests, written and read with OpenImageIO.
#pragma once

#include <string>
#include <vector>

namespace TessimTest {

// Pixels in file order (top row first), interleaved.
struct Pixels {
    int width = 0, height = 0;
    std::vector<std::string> channels;
    std::vector<float> values;
};

// A picture whose every value differs: value(x, y, c) from a simple formula,
// quantised to 8 bits when `eightBit` so that 8-bit files hold it exactly.
Pixels patternPixels(int width, int height, std::vector<std::string> channels, bool eightBit = false);
// Writes a file; views given: one EXR part per view (each view a little different).
void writeFixture(const std::string& path, const Pixels& pixels, const std::vector<std::string>& views = {},
                  bool eightBit = false);
// One view stored as `type` ("uint8", "uint16", "half", "float").
void writeFixtureAs(const std::string& path, const Pixels& pixels, const std::string& type);
// An 8-bit picture of one value in every channel; a channel named "A" is the
// file's alpha (alone, it would otherwise read as grey).
void writeFlatImage(const std::string& path, int width, int height, const std::vector<std::string>& channels,
                    unsigned char value);
Pixels readFixture(const std::string& path, int subimage = 0);
std::string fixtureType(const std::string& path); // the file's sample type name
std::vector<std::string> fixtureViews(const std::string& path);

} // namespace TessimTest
