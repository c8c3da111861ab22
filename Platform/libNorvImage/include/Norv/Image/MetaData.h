#pragma once
// Per-image metadata: an ordered map from key to a property holding ints,
// doubles or one text.
//
// Text form of a property (getString / getPropertyString): ints "%d",
// doubles "%.17g", elements of an array separated by one blank, text
// verbatim. Equal values always give equal text, so bundles can be compared
// by their texts.
#include <Norv/Image/Hash.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace Norv {
namespace Image {
namespace MetaData {

class Property {
public:
    enum class Type { Int, Double, String };

    Property() = default;
    explicit Property(std::vector<int> v);
    explicit Property(std::vector<double> v);
    explicit Property(std::string text);

    Type type() const { return type_; }
    // Number of elements; a text counts as one.
    std::size_t size() const;
    const std::vector<int>& ints() const { return ints_; }
    const std::vector<double>& doubles() const { return doubles_; }
    const std::string& text() const { return text_; }
    std::string toString() const;

    bool operator==(const Property& o) const;
    bool operator!=(const Property& o) const { return !(*this == o); }

private:
    Type type_ = Type::Int;
    std::vector<int> ints_;
    std::vector<double> doubles_;
    std::string text_;
};

class Bundle {
public:
    using Map = std::map<std::string, Property>;
    using const_iterator = Map::const_iterator;

    // Null when absent. The pointer stays valid until the key is erased or
    // the bundle destroyed; setData on the same key changes what it points to.
    const Property* getData(const std::string& key) const;
    // An int converts; an array gives element 0; a text is parsed as a number
    // (0 when it is none); absent or empty gives 0.
    double getDouble(const std::string& key) const;
    // The property's text form; absent gives "".
    std::string getString(const std::string& key) const;

    void setData(const std::string& key, int v);
    void setData(const std::string& key, double v);
    void setData(const std::string& key, const int* v, std::size_t n);
    void setData(const std::string& key, const double* v, std::size_t n);
    void setData(const std::string& key, const std::vector<int>& v);
    void setData(const std::string& key, const std::vector<double>& v);
    void setData(const std::string& key, const std::string& text);
    void setData(const std::string& key, const char* text); // null stores ""
    void setData(const std::string& key, const Property& p);

    bool erase(const std::string& key);
    void clear() { map_.clear(); }
    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }

    // Keys in ascending key order.
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    std::vector<std::string> keys() const;

    // Every key with its property's type and text, in key order.
    void append(Hash& hash) const;

    bool operator==(const Bundle& o) const { return map_ == o.map_; }
    bool operator!=(const Bundle& o) const { return map_ != o.map_; }

private:
    Map map_;
};

const Bundle& emptyBundle();

// Property access by element; a null property or an element out of range
// gives 0 / "". No conversion between int and double in the type queries.
std::size_t getPropertySize(const Property* p);
bool isPropertyInt(const Property* p);
bool isPropertyDouble(const Property* p);
bool isPropertyString(const Property* p);
int getPropertyInt(const Property* p, std::size_t i);
double getPropertyDouble(const Property* p, std::size_t i);
// Element i of a number property in text form; a text for i == 0.
std::string getPropertyString(const Property* p, std::size_t i);

} // namespace MetaData
} // namespace Image
} // namespace Norv
