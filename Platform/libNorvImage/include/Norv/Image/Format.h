#pragma once
// Image formats: full size (width x height), pixel aspect and the box of
// valid pixels inside it. The host keeps one process-wide list; common
// formats (including 2048x1024 pixel aspect 1) are known at library load, so
// plug-in static initialisers may call findExisting before any node exists.
#include <Norv/Image/Box.h>

#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Format : public Box {
public:
    Format() = default;
    Format(int width, int height, double pixelAspect = 1.0, const char* name = nullptr);
    Format(int width, int height, int x, int y, int r, int t, double pixelAspect = 1.0, const char* name = nullptr);

    int width() const { return width_; }
    int height() const { return height_; }
    double pixel_aspect() const { return pixelAspect_; }
    const char* name() const { return name_.c_str(); }
    void width(int w) { width_ = w; }
    void height(int h) { height_ = h; }
    void pixel_aspect(double pa) { pixelAspect_ = pa; }
    void name(const char* n) { name_ = n ? n : ""; }

    bool sameAs(const Format& o) const; // size, aspect and box; names ignored

    // The 0 x 0 format of ops without a format.
    static const Format None;

    // A known format of that size and aspect (aspect compared to 1e-6), or null.
    static Format* findExisting(int width, int height, double pixelAspect);
    static Format* findByName(const char* name);
    // Adds a copy unless an equal format exists; returns the listed one.
    static Format* add(const Format& f);
    static std::vector<Format*> all();

private:
    int width_ = 0, height_ = 0;
    double pixelAspect_ = 1.0;
    std::string name_;
};

// The value of a format knob: the working format and the full-size format.
struct FormatPair {
    Format* format = nullptr;
    Format* fullSizeFormat = nullptr;
    Format desired; // owned copy when the knob's text names an unlisted format
};

} // namespace Image
} // namespace Norv
