/*
 * Checks the keyed container of holders: lookup and insertion, entry order, copying and hashing.
 * Mutable indexing inserts an empty entry, whereas const indexing returns one shared empty value.
 * The hash runs over the entries in key order and frames them with brackets and bars, so the order
 * of the keys is part of every digest. Copies own their values even where the source is bound to a
 * variable.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Base/qnDictionary.h"

#include "AnyTestSupport.h"

using namespace Quennel::Base;
using Quennel::Base::Testing::holding;

namespace {

Hash::Digest hashOf(const Dictionary& d)
{
    Hash h;
    return d.hash(h).digest();
}

Hash::Digest textHash(const std::string& text) { return Hash().append(text.data(), text.size()).digest(); }

// The whole literal, embedded zero bytes included.
template <std::size_t N> Hash::Digest bytesHash(const char (&text)[N]) { return Hash().append(text, N - 1).digest(); }

} // namespace

TEST(Dictionary, HashesKeyTypeNameValueAndEntryEnds)
{
    Dictionary d;
    EXPECT_EQ(hashOf(d), textHash("()"));
    d[DictionaryKeys::LongName] = holding(std::string("GPU"));
    // An entry is hashed as key name, type name, value and a closing bar, and the brackets enclose
    // all entries.
    EXPECT_EQ(hashOf(d), textHash("(LongNamestringGPU|)"));

    d[DictionaryKeys::NumCores] = holding(1);
    // NumCores was added second but is hashed first, because key order and not insertion order
    // counts. The int goes in as four raw bytes, so the literal has embedded zeros and needs the
    // length-based helper.
    EXPECT_EQ(hashOf(d), bytesHash("(NumCoresint32\x01\0\0\0|LongNamestringGPU|)"));
}

TEST(Dictionary, NestedAndEmptyEntriesHash)
{
    Dictionary inner;
    inner[DictionaryKeys::MemorySize] = holding(2ULL);
    Dictionary outer;
    outer[DictionaryKeys::NumCores] = holding(inner);
    // Indexing alone creates the entry. Being empty, it adds its key name and the bar but no type
    // name or value.
    outer[DictionaryKeys::LongName];
    EXPECT_EQ(hashOf(outer), bytesHash("(NumCoresdictionary(MemorySizeuint64\x02\0\0\0\0\0\0\0|)|LongName|)"));
}

TEST(Dictionary, LookupsAndInsertion)
{
    Dictionary d;
    const NameAtom<Dictionary> key("DictionaryTestKey");
    const Dictionary& constD = d;
    EXPECT_EQ(&constD[key], &Dictionary::emptyValue());
    EXPECT_FALSE(d.has(key));
    EXPECT_EQ(d.find(key), nullptr);
    // Inserts the key with an empty holder: has then reports true although there is no value, so
    // presence and emptiness are separate questions.
    d[key];
    EXPECT_TRUE(d.has(key));
    EXPECT_TRUE(d.find(key)->empty());
    EXPECT_TRUE(d.remove(key));
    EXPECT_FALSE(d.remove(key));
    EXPECT_TRUE(Dictionary::emptyValue().empty());
}

TEST(Dictionary, EntriesFollowKeyIdsNotAlphabet)
{
    Dictionary d;
    d[DictionaryKeys::LongName] = holding(1);
    d[DictionaryKeys::NumCores] = holding(2);
    d[DictionaryKeys::MemorySize] = holding(3);
    std::vector<std::string> order;
    for (const auto& entry : d.entries())
        order.push_back(entry.first.name());
    // The order is neither alphabetical nor that of insertion. Code that walks or hashes entries
    // depends on the key ids behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"NumCores", "MemorySize", "LongName"}));
}

TEST(Dictionary, CopiesOwnTheirValues)
{
    unsigned long memory = 64;
    Dictionary d;
    d[DictionaryKeys::MemorySize] = bindingTo(memory);
    Dictionary copy(d);
    // The copy holds its own number, so this write must not reach the variable, while the same
    // write through the original does.
    copy[DictionaryKeys::MemorySize].ref<unsigned long>() = 1;
    EXPECT_EQ(memory, 64u);
    d[DictionaryKeys::MemorySize].ref<unsigned long>() = 65;
    EXPECT_EQ(memory, 65u);

    Dictionary assigned;
    assigned[DictionaryKeys::MemorySize] = holding(std::string("text"));
    assigned = d; // replaces entries; no conversion into the old holder
    // Had the entry been converted into the old string holder, it would still be a string. It has
    // the source's type, and the value it had at the time of copying.
    EXPECT_EQ(assigned[DictionaryKeys::MemorySize].ref<unsigned long>(), 65u);
    EXPECT_FALSE(assigned[DictionaryKeys::MemorySize].isBound());
    // Self-assignment must not clear the entries before they are copied.
    assigned = assigned;
    EXPECT_EQ(assigned.size(), 1u);
}

TEST(Dictionary, HasNoTextForm)
{
    Dictionary d;
    std::stringstream io;
    try {
        d.read(io);
        ADD_FAILURE();
    } catch (const NotImplemented& e) {
        EXPECT_EQ(e.userMessage(), "Unimplemented code path.");
        EXPECT_EQ(*e.findValue<int>("ThrowLine"), 182);
        EXPECT_EQ(*e.findValue<std::string>("ThrowFunction"),
                  "void Quennel::Base::Dictionary::read(std::basic_istream<char, std::char_traits<char>> &)");
    }
    EXPECT_THROW(d.write(io), NotImplemented);
}
