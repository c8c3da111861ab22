/*
 * Checks how texts are interned as small numeric ids, with one registry for each tag type.
 * Constructing an atom looks its text up in the tag's registry and adds it if it is new, so ids
 * depend on the order of first use. Registries outlive a single test, which is why exact ids are
 * checked either on tags private to this file or on names registered at startup.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Base/qnAny.h"
#include "Base/qnNameAtom.h"

using namespace Quennel::Base;

namespace {
// Used only as template arguments, so they need no definition. A test that expects ids from 1
// needs a tag no other test has touched.
struct FreshTag;
struct OtherTag;
struct OrderTag;
struct ThreadTag;
struct ClearTag;
} // namespace

TEST(NameAtom, FreshTagHandsOutIdsInFirstSeenOrder)
{
    using Atom = NameAtom<FreshTag>;
    EXPECT_EQ(Atom("a").id(), 1u);
    EXPECT_EQ(Atom("b").id(), 2u);
    EXPECT_EQ(Atom("a").id(), 1u);
    EXPECT_EQ(Atom::registry()->count(), 2u);
    // A lookup must not intern: the count stays 2 afterwards.
    EXPECT_EQ(Atom::registry()->find("never"), 0u);
    EXPECT_EQ(Atom::registry()->count(), 2u);
    EXPECT_EQ(Atom::registry()->name(5), "");
    EXPECT_EQ(Atom("b").name(), "b");
}

TEST(NameAtom, EmptyAndNullTextsAreIdZero)
{
    using Atom = NameAtom<OtherTag>;
    EXPECT_EQ(Atom("").id(), 0u);
    EXPECT_EQ(Atom(static_cast<const char*>(nullptr)).id(), 0u);
    EXPECT_EQ(Atom().name(), "");
    EXPECT_EQ(Atom::registry()->count(), 0u);
    EXPECT_EQ(Atom::registry()->find(""), 0u);
}

TEST(NameAtom, StartupIdsAreFixed)
{
    EXPECT_EQ(NameAtom<Quennel::Device::Memory>("buffer").id(), 1u);
    EXPECT_EQ(NameAtom<Quennel::Device::Memory>("texture").id(), 2u);
    EXPECT_EQ(MemoryKinds::Buffer.name(), "buffer");
    EXPECT_EQ(NameAtom<Dictionary>("NumCores").id(), 1u);
    EXPECT_EQ(NameAtom<Dictionary>("MemorySize").id(), 2u);
    EXPECT_EQ(NameAtom<Dictionary>("LongName").id(), 3u);
    EXPECT_EQ(DictionaryKeys::LongName.name(), "LongName");
    const char* valueTypes[] = {"bool",  "char",   "int8",  "uint8",  "int16",  "uint16",     "int32",  "uint32",
                                "int64", "uint64", "float", "double", "string", "dictionary", "vector", "timebase"};
    // Position in the list plus one is the id: "bool" is 1 and "timebase" is 16.
    for (std::uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(NameAtom<AnyType>(valueTypes[i]).id(), i + 1) << valueTypes[i];
    EXPECT_EQ(AnyTypeNames::TimeBase.name(), "timebase");
}

TEST(NameAtom, TagsAndLetterCaseAreSeparate)
{
    EXPECT_NE(NameAtom<Quennel::Device::Memory>("Buffer").id(), MemoryKinds::Buffer.id());
    NameAtom<OrderTag> first("zebra");
    NameAtom<OrderTag> second("apple");
    // Order follows the ids, not the alphabet: "zebra" came first and has 1, "apple" has 2.
    EXPECT_LT(first, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(NameAtom<OrderTag>("buffer").id(), 3u);
}

TEST(NameAtom, EightThreadsInterningOneTextGetOneId)
{
    using Atom = NameAtom<ThreadTag>;
    std::vector<std::uint32_t> ids(8);
    std::atomic<int> waiting{8};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread counts itself in and spins until the last arrives, so that the eight
            // calls compete for the first insertion.
            --waiting;
            while (waiting.load() > 0) {
            }
            ids[t] = Atom("shared").id();
        });
    for (std::thread& t : threads)
        t.join();
    for (std::uint32_t id : ids)
        EXPECT_EQ(id, 1u);
    EXPECT_EQ(Atom::registry()->count(), 1u);
}

TEST(NameAtom, ClearKeepsTheEmptyNameAtZero)
{
    using Atom = NameAtom<ClearTag>;
    Atom("x");
    Atom::registry()->clear();
    EXPECT_EQ(Atom::registry()->count(), 0u);
    EXPECT_EQ(Atom::registry()->name(0), "");
    // Numbering restarts, so the id "x" held now belongs to "y".
    EXPECT_EQ(Atom("y").id(), 1u);
}
