/*
 * Stores Any values under interned names and feeds them into a hash. A key can be present without
 * a value, so presence and having a value are separate questions: has() and find() answer the
 * first, the held type answers the second. Copies are deep, so two dictionaries never share an
 * entry.
 */
#include "Base/qnDictionary.h"

namespace Quennel {
namespace Base {

namespace {
const std::uint8_t kOpen = '(';
const std::uint8_t kClose = ')';
const std::uint8_t kEntryEnd = '|';
} // namespace

Dictionary& Dictionary::operator=(const Dictionary& other)
{
    // Owning copies of every entry, as the copy constructor makes; the map's
    // own assignment would convert into our existing holders instead.
    if (this != &other) {
        Entries copy(other.entries_);
        // The copy is complete before the swap, so a failure while copying leaves this dictionary
        // as it was.
        entries_.swap(copy);
    }
    return *this;
}

// Adds an empty entry when the key is missing, so even a read through this form makes has() true.
Any& Dictionary::operator[](Key key) { return entries_[key]; }

const Any& Dictionary::operator[](Key key) const
{
    auto it = entries_.find(key);
    // The shared empty value makes a missing key look like an entry without a value; use find() to
    // tell them apart.
    return it == entries_.end() ? emptyValue() : it->second;
}

bool Dictionary::has(Key key) const { return entries_.count(key) != 0; }

Any* Dictionary::find(Key key)
{
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const Any* Dictionary::find(Key key) const
{
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

bool Dictionary::remove(Key key) { return entries_.erase(key) == 1; }

Hash& Dictionary::hash(Hash& hash) const
{
    hash.append(&kOpen, 1);
    // The order of entries_ is part of the result, so it must depend on the keys alone. A single
    // key "a" without a value feeds "(a|)".
    for (const auto& entry : entries_) {
        const std::string& key = entry.first.name();
        hash.append(key.data(), key.size());
        // An entry that was never given a value contributes its key alone.
        if (const AnyType* type = entry.second.type()) {
            // The type's name keeps values apart that have equal bytes but different types.
            const std::string& typeName = type->name().name();
            hash.append(typeName.data(), typeName.size());
            entry.second.hash(hash);
        }
        hash.append(&kEntryEnd, 1);
    }
    hash.append(&kClose, 1);
    return hash;
}

void Dictionary::write(std::ostream&) const
{
    throwDecorated(NotImplemented(), "Core/Base/src/qnDictionary", 165,
                   "void Quennel::Base::Dictionary::write(std::basic_ostream<char, std::char_traits<char>> &) const");
}

void Dictionary::read(std::istream&)
{
    throwDecorated(NotImplemented(), "Core/Base/src/qnDictionary", 182,
                   "void Quennel::Base::Dictionary::read(std::basic_istream<char, std::char_traits<char>> &)");
}

const Any& Dictionary::emptyValue()
{
    static const Any empty;
    return empty;
}

} // namespace Base
} // namespace Quennel
