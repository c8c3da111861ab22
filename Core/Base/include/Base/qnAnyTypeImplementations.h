/*
 * Supplies the per-type operations that a holder calls through the AnyType interface when its
 * value's type is known only at run time. A base template covers creation, deletion, copying and
 * hashing for a T, and a second template adds text input and output through the stream operators.
 * Time, dictionary and vector values derive from the base directly, with their own text and hash
 * functions.
 */
#pragma once

#include <istream>
#include <ostream>
#include <vector>

#include "Base/qnAny.h"
#include "Base/qnDictionary.h"
#include "Base/qnTimeBase.h"

namespace Quennel {
namespace Base {
namespace Impl {

// Storage, copy and hash of a T; the text form is left to subclasses.
template <class T> class CopyTemplateAnyType : public AnyType {
public:
    explicit CopyTemplateAnyType(NameAtom<AnyType> name) : AnyType(typeid(T), name) {}

    // The parentheses value-initialise, so a new int is 0, not indeterminate. The result must go
    // back to destroyValue of the same T.
    void* createValue() const override { return new T(); }
    void destroyValue(void* value) const override { delete static_cast<T*>(value); }
    // Hashing the raw object bytes suits only a T that keeps its whole value inline, without
    // pointers or padding.
    Hash& hashValue(Hash& hash, const Any& value) const override { return hash.append(value.data(), sizeof(T)); }
    void copyValue(const void* source, void* target) const override
    {
        if (source != target)
            *static_cast<T*>(target) = *static_cast<const T*>(source);
    }
};

// A text hashes its characters, not its object bytes.
template <> Hash& CopyTemplateAnyType<std::string>::hashValue(Hash& hash, const Any& value) const;

// Text form through the stream insertion and extraction of T.
template <class T> class TemplatedAnyType : public CopyTemplateAnyType<T> {
public:
    using CopyTemplateAnyType<T>::CopyTemplateAnyType;

    void write(std::ostream& os, const Any& value) const override { os << *static_cast<const T*>(value.data()); }
    // The holder must already contain a T. Extraction stops at white space, so a std::string reads
    // only "a" from "a b".
    void read(std::istream& is, Any& value) const override { is >> *static_cast<T*>(value.data()); }
};

class TimeBaseType : public CopyTemplateAnyType<TimeBase> {
public:
    TimeBaseType();
    void write(std::ostream& os, const Any& value) const override;
    void read(std::istream& is, Any& value) const override;
    Hash& hashValue(Hash& hash, const Any& value) const override;
};

class DictionaryType : public CopyTemplateAnyType<Dictionary> {
public:
    DictionaryType();
    void write(std::ostream& os, const Any& value) const override;
    void read(std::istream& is, Any& value) const override;
    Hash& hashValue(Hash& hash, const Any& value) const override;
};

class VectorType : public CopyTemplateAnyType<std::vector<Any>> {
public:
    VectorType();
    void write(std::ostream& os, const Any& value) const override;
    void read(std::istream& is, Any& value) const override;
    // Replaces the byte hash, which would cover the vector's internal pointers and give equal
    // vectors different digests.
    Hash& hashValue(Hash& hash, const Any& value) const override;
};

} // namespace Impl
} // namespace Base
} // namespace Quennel
