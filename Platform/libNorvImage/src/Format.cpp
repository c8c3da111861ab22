/*
 * Keeps one shared table of image formats, seeded with common film, video and texture sizes, and
 * hands out pointers to its entries. Lookups by size or by name, and additions, take the table's
 * mutex and scan from the oldest entry on, so the first match wins. Entries are appended and not
 * removed here, so a pointer stays good after the lock is released.
 */
#include <Norv/Image/Format.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

namespace Norv {
namespace Image {

namespace {

struct FormatList {
    std::mutex mutex;
    std::deque<Format> formats; // deque: pointers stay valid as it grows

    FormatList()
    {
        struct Known {
            int w, h;
            double pa;
            const char* name;
        };
        static const Known known[] = {
            {640, 480, 1.0, "PC_Video"},      {720, 486, 0.9, "NTSC"},         {720, 576, 1.0666, "PAL"},
            {1280, 720, 1.0, "HD_720"},       {1920, 1080, 1.0, "HD_1080"},    {2048, 1080, 1.0, "2K_DCP"},
            {2048, 1556, 1.0, "2K_Super_35"}, {3840, 2160, 1.0, "UHD_4K"},     {4096, 2160, 1.0, "4K_DCP"},
            {256, 256, 1.0, "square_256"},    {512, 512, 1.0, "square_512"},   {1024, 1024, 1.0, "square_1K"},
            {2048, 2048, 1.0, "square_2K"},   {1024, 512, 1.0, "LatLong_1K"},  {2048, 1024, 1.0, "LatLong_2K"},
            {4096, 2048, 1.0, "LatLong_4K"},  {8192, 4096, 1.0, "LatLong_8K"},
        };
        for (const Known& k : known)
            formats.emplace_back(k.w, k.h, k.pa, k.name);
    }
};

FormatList& list()
{
    // Built on the first call, so static initialisers elsewhere can look up formats whatever the
    // initialisation order.
    static FormatList l;
    return l;
}

// Absorbs rounding only: 1.0666 and 1.0667 differ by 0.0001 and count as different aspects.
bool sameAspect(double a, double b) { return std::fabs(a - b) < 1e-6; }

} // namespace

const Format Format::None;

Format::Format(int width, int height, double pixelAspect, const char* name)
    : Box(0, 0, width, height), width_(width), height_(height), pixelAspect_(pixelAspect), name_(name ? name : "")
{}

Format::Format(int width, int height, int x, int y, int r, int t, double pixelAspect, const char* name)
    : Box(x, y, r, t), width_(width), height_(height), pixelAspect_(pixelAspect), name_(name ? name : "")
{}

// Compares size, aspect and box but not the name, which add() weighs separately.
bool Format::sameAs(const Format& o) const
{
    return width_ == o.width_ && height_ == o.height_ && sameAspect(pixelAspect_, o.pixelAspect_) &&
           static_cast<const Box&>(*this) == static_cast<const Box&>(o);
}

Format* Format::findExisting(int width, int height, double pixelAspect)
{
    FormatList& l = list();
    std::lock_guard<std::mutex> g(l.mutex);
    for (Format& f : l.formats)
        if (f.width_ == width && f.height_ == height && sameAspect(f.pixelAspect_, pixelAspect))
            return &f;
    return nullptr;
}

Format* Format::findByName(const char* name)
{
    // add() can store unnamed formats, so an empty name would otherwise match the first of those.
    if (!name || !*name)
        return nullptr;
    FormatList& l = list();
    std::lock_guard<std::mutex> g(l.mutex);
    for (Format& f : l.formats)
        if (f.name_ == name)
            return &f;
    return nullptr;
}

Format* Format::add(const Format& fmt)
{
    FormatList& l = list();
    std::lock_guard<std::mutex> g(l.mutex);
    // An unnamed format settles for any entry of the same shape: a plain 1920x1080 at aspect 1.0
    // returns HD_1080. Under a new name the same shape becomes a second entry.
    for (Format& f : l.formats)
        if (f.sameAs(fmt) && (fmt.name_.empty() || f.name_ == fmt.name_))
            return &f;
    l.formats.push_back(fmt);
    return &l.formats.back();
}

std::vector<Format*> Format::all()
{
    FormatList& l = list();
    std::lock_guard<std::mutex> g(l.mutex);
    std::vector<Format*> out;
    for (Format& f : l.formats)
        out.push_back(&f);
    return out;
}

} // namespace Image
} // namespace Norv
