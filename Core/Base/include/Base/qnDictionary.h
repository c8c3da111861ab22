#pragma once

#include <iosfwd>
#include <map>

#include "Base/qnAny.h"

namespace Quennel {
namespace Base {

// Named dynamic values, ordered by key id (first-interning order).
class Dictionary {
public:
    using Key = NameAtom<Dictionary>;
    using Entries = std::map<Key, Any>;

    Dictionary() = default;
    Dictionary(const Dictionary&) = default; // entries are owning copies
    Dictionary& operator=(const Dictionary& other);

    // Inserts an empty entry for a missing key.
    Any& operator[](Key key);
    // A shared empty holder for a missing key.
    const Any& operator[](Key key) const;
    bool has(Key key) const;
    Any* find(Key key);
    const Any* find(Key key) const;
    bool remove(Key key);

    Hash& hash(Hash& hash) const;
    // There is no text form: both raise NotImplemented.
    void write(std::ostream& os) const;
    void read(std::istream& is);

    const Entries& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    static const Any& emptyValue();

private:
    Entries entries_;
};

} // namespace Base
} // namespace Quennel
