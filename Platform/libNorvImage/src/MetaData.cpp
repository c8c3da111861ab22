/*
 * Keeps metadata as a map from keys to typed values, each a list of ints, a list of doubles or one
 * text. Lookups return a pointer that is null for a missing key, and the free reader functions
 * accept that null, so the two can be chained without a check. Readers convert between number
 * types and fall back to 0 or empty text instead of reporting an error. Hashing reuses the text
 * form of the values.
 */
#include <Norv/Image/MetaData.h>

#include <cstdio>
#include <cstdlib>

namespace Norv {
namespace Image {
namespace MetaData {

namespace {

std::string intText(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", v);
    return buf;
}

std::string doubleText(double v)
{
    // -0 equals 0 (a sine of zero gives it), so it must print the same.
    if (v == 0)
        v = 0;
    char buf[32];
    // 17 digits let different doubles print differently, at the price of 0.1 showing as
    // 0.10000000000000001. The longest such text, 24 characters, fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

template <typename T, typename F> std::string joined(const std::vector<T>& values, F format)
{
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += ' ';
        out += format(values[i]);
    }
    return out;
}

// Truncates toward zero; NaN gives 0 and the ends of the int range clamp.
int toInt(double v)
{
    if (!(v == v))
        return 0;
    // Casting a double outside the int range is undefined, so both ends are settled before the
    // cast. Inside it, 2.9 gives 2 and -2.9 gives -2.
    if (v >= 2147483647.0)
        return 2147483647;
    // The lowest int is written as a subtraction because 2147483648 by itself does not fit an int.
    if (v <= -2147483648.0)
        return -2147483647 - 1;
    return static_cast<int>(v);
}

} // namespace

// Each constructor fixes the type and fills only the matching member. An empty list still keeps
// its number type.
Property::Property(std::vector<int> v) : type_(Type::Int), ints_(std::move(v)) {}
Property::Property(std::vector<double> v) : type_(Type::Double), doubles_(std::move(v)) {}
Property::Property(std::string text) : type_(Type::String), text_(std::move(text)) {}

std::size_t Property::size() const
{
    switch (type_) {
    case Type::Int:
        return ints_.size();
    case Type::Double:
        return doubles_.size();
    case Type::String:
        // A text is one element, even when empty; number lists can have size 0.
        return 1;
    }
    return 0;
}

std::string Property::toString() const
{
    switch (type_) {
    case Type::Int:
        return joined(ints_, intText);
    case Type::Double:
        return joined(doubles_, doubleText);
    case Type::String:
        return text_;
    }
    return {};
}

// Types must match before values are compared, so the int 1 and the double 1.0 are different
// properties.
bool Property::operator==(const Property& o) const
{
    if (type_ != o.type_)
        return false;
    switch (type_) {
    case Type::Int:
        return ints_ == o.ints_;
    case Type::Double:
        return doubles_ == o.doubles_;
    case Type::String:
        return text_ == o.text_;
    }
    return false;
}

// The pointer refers into the bundle's own entry, so it must not be used after that key is erased
// or the bundle is gone.
const Property* Bundle::getData(const std::string& key) const
{
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

double Bundle::getDouble(const std::string& key) const
{
    const Property* p = getData(key);
    if (!p)
        return 0.0;
    // Text is read as far as it forms a number: "24 fps" gives 24, and "fps" gives 0.
    // getPropertyDouble() does no such parsing and returns 0 for text.
    if (p->type() == Property::Type::String) {
        const char* s = p->text().c_str();
        char* end = nullptr;
        const double v = std::strtod(s, &end);
        return end == s ? 0.0 : v;
    }
    return getPropertyDouble(p, 0);
}

// Gives the whole value, with list elements separated by spaces. A missing key and an empty text
// look the same here.
std::string Bundle::getString(const std::string& key) const
{
    const Property* p = getData(key);
    return p ? p->toString() : std::string();
}

// Setting an existing key replaces its type as well as its value. The argument type picks the
// stored one: 2 is kept as an int, 2.0 as a double.
void Bundle::setData(const std::string& key, const Property& p) { map_[key] = p; }
void Bundle::setData(const std::string& key, int v) { map_[key] = Property(std::vector<int>{v}); }
void Bundle::setData(const std::string& key, double v) { map_[key] = Property(std::vector<double>{v}); }

void Bundle::setData(const std::string& key, const int* v, std::size_t n)
{
    // A null pointer or zero count stores an empty list, so the key still exists afterwards.
    map_[key] = Property(v && n ? std::vector<int>(v, v + n) : std::vector<int>());
}

void Bundle::setData(const std::string& key, const double* v, std::size_t n)
{
    map_[key] = Property(v && n ? std::vector<double>(v, v + n) : std::vector<double>());
}

void Bundle::setData(const std::string& key, const std::vector<int>& v) { map_[key] = Property(v); }
void Bundle::setData(const std::string& key, const std::vector<double>& v) { map_[key] = Property(v); }
void Bundle::setData(const std::string& key, const std::string& text) { map_[key] = Property(text); }

// Building a std::string from null is undefined, so null becomes an empty text.
void Bundle::setData(const std::string& key, const char* text) { map_[key] = Property(std::string(text ? text : "")); }

bool Bundle::erase(const std::string& key) { return map_.erase(key) > 0; }

std::vector<std::string> Bundle::keys() const
{
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& kv : map_)
        out.push_back(kv.first);
    return out;
}

void Bundle::append(Hash& hash) const
{
    hash.append(static_cast<unsigned long>(map_.size()));
    for (const auto& kv : map_) {
        // Lengths keep ("ab", "c") apart from ("a", "bc").
        hash.append(static_cast<unsigned long>(kv.first.size()));
        hash.append(kv.first);
        // The type goes in because the int 1, the double 1.0 and the text "1" all have the same
        // text form.
        hash.append(static_cast<int>(kv.second.type()));
        const std::string text = kv.second.toString();
        hash.append(static_cast<unsigned long>(text.size()));
        hash.append(text);
    }
}

const Bundle& emptyBundle()
{
    // One shared object that lives until the program ends, so a reference to it can be kept.
    static const Bundle empty;
    return empty;
}

std::size_t getPropertySize(const Property* p) { return p ? p->size() : 0; }
bool isPropertyInt(const Property* p) { return p && p->type() == Property::Type::Int; }
bool isPropertyDouble(const Property* p) { return p && p->type() == Property::Type::Double; }
bool isPropertyString(const Property* p) { return p && p->type() == Property::Type::String; }

// Text, a null property and an index past the end all give 0, the same as a stored 0;
// getPropertySize() and the type tests tell them apart.
int getPropertyInt(const Property* p, std::size_t i)
{
    if (isPropertyInt(p) && i < p->ints().size())
        return p->ints()[i];
    if (isPropertyDouble(p) && i < p->doubles().size())
        return toInt(p->doubles()[i]);
    return 0;
}

double getPropertyDouble(const Property* p, std::size_t i)
{
    if (isPropertyDouble(p) && i < p->doubles().size())
        return p->doubles()[i];
    // An int always fits a double exactly, so this needs no clamping, unlike the opposite
    // direction.
    if (isPropertyInt(p) && i < p->ints().size())
        return p->ints()[i];
    return 0.0;
}

// Returns one element, where toString() joins them all: for the ints 3 and 7, index 1 gives "7". A
// text has only index 0.
std::string getPropertyString(const Property* p, std::size_t i)
{
    if (isPropertyString(p))
        return i == 0 ? p->text() : std::string();
    if (isPropertyInt(p) && i < p->ints().size())
        return intText(p->ints()[i]);
    if (isPropertyDouble(p) && i < p->doubles().size())
        return doubleText(p->doubles()[i]);
    return {};
}

} // namespace MetaData
} // namespace Image
} // namespace Norv
