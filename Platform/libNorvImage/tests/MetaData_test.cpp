/*
 * Checks that metadata bundles keep typed values under string keys and give them back as numbers,
 * text and hashes. Values go in through setData and come out by key from the bundle, or through
 * the Property pointer of getData and free functions that take an element index. Equal values must
 * give equal text and equal hashes, so that comparing either one shows whether something changed.
 */
#include <Norv/Image/MetaData.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Norv::Image::MetaData;

TEST(MetaDataPropertyText, NumbersAndTextHaveTheHostForm)
{
    struct Case {
        const char* name;
        Bundle b;
        const char* expected;
    };
    // Lets each table row below build a filled bundle in place, as setData cannot be called inside
    // an initializer.
    auto make = [](auto setter) {
        Bundle b;
        setter(b);
        return b;
    };
    const double third[] = {1.0 / 3.0};
    // Doubles are written with up to 17 significant digits, so 0.1 shows its stored value while
    // 17.0 stays "17". Array elements are joined by one blank, strings keep their own blanks, and
    // a null text pointer reads as empty text.
    const Case cases[] = {
        {"int", make([](Bundle& b) { b.setData("k", 42); }), "42"},
        {"negative int", make([](Bundle& b) { b.setData("k", -7); }), "-7"},
        {"double", make([](Bundle& b) { b.setData("k", 0.1); }), "0.10000000000000001"},
        {"whole double", make([](Bundle& b) { b.setData("k", 17.0); }), "17"},
        {"array", make([](Bundle& b) {
             b.setData("k", std::vector<double>{1.5, -2, 3});
         }),
         "1.5 -2 3"},
        {"pointer array", make([&](Bundle& b) { b.setData("k", third, 1); }), "0.33333333333333331"},
        {"int array", make([](Bundle& b) {
             b.setData("k", std::vector<int>{1, 2});
         }),
         "1 2"},
        {"empty array", make([](Bundle& b) { b.setData("k", std::vector<double>{}); }), ""},
        {"string", make([](Bundle& b) { b.setData("k", std::string(" a  b ")); }), " a  b "},
        {"text", make([](Bundle& b) { b.setData("k", "cam1 cam2"); }), "cam1 cam2"},
        {"null text", make([](Bundle& b) { b.setData("k", static_cast<const char*>(nullptr)); }), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.b.getString("k"), c.expected) << c.name;
}

TEST(MetaDataPropertyText, EqualValuesGiveEqualTextAndAbsentKeysGiveEmptyText)
{
    Bundle a, b;
    a.setData("vr/rig/diameter", 0.25);
    // The division is exact in binary, so both bundles hold the very same double.
    b.setData("vr/rig/diameter", 0.5 / 2.0);
    EXPECT_EQ(a.getString("vr/rig/diameter"), b.getString("vr/rig/diameter"));
    EXPECT_EQ(a.getString("missing"), "");

    // A negative zero equals zero and must not read as a changed value.
    a.setData("vr/rig/rotation", std::vector<double>{0.0, -0.0, 90});
    b.setData("vr/rig/rotation", std::vector<double>{-0.0, 0.0, 90});
    EXPECT_EQ(a.getString("vr/rig/rotation"), "0 0 90");
    EXPECT_EQ(a.getString("vr/rig/rotation"), b.getString("vr/rig/rotation"));
    // Reading a single element must drop the sign of a negative zero just as the joined text does.
    EXPECT_EQ(getPropertyString(a.getData("vr/rig/rotation"), 1), "0");
    Norv::Image::Hash ha, hb;
    // The two zeros differ in their sign bit, so hashing the raw bytes would tell these equal
    // bundles apart.
    a.append(ha);
    b.append(hb);
    EXPECT_EQ(ha, hb);
}

TEST(MetaDataPropertyText, DoublesRoundTripThroughTheirText)
{
    // Seventeen significant digits are enough to restore a double exactly, so the check uses plain
    // equality even for very small and very large values.
    const double values[] = {0.1, 1e-300, 123456789.123456789, -2.5e17};
    for (double v : values) {
        Bundle b;
        b.setData("k", v);
        EXPECT_EQ(std::stod(b.getString("k")), v);
    }
}

TEST(MetaDataBundle, GetDataIsNullOnlyForAbsentKeys)
{
    Bundle b;
    EXPECT_EQ(b.getData("x"), nullptr);
    // An empty array still counts as present: the pointer is set and only the size is 0.
    b.setData("x", std::vector<double>{});
    ASSERT_NE(b.getData("x"), nullptr);
    EXPECT_EQ(getPropertySize(b.getData("x")), 0u);
}

TEST(MetaDataBundle, GetDoubleConvertsIntsTakesFirstElementAndDefaultsToZero)
{
    Bundle b;
    b.setData("int", 3);
    b.setData("array", std::vector<double>{2.5, 9});
    // Text is parsed as a number. A word, an empty array and an absent key all give 0, so
    // getDouble alone cannot tell them from a stored zero; getData can show whether the key is
    // there.
    b.setData("number text", "4.75");
    b.setData("word", "left");
    b.setData("empty", std::vector<int>{});
    EXPECT_EQ(b.getDouble("int"), 3.0);
    EXPECT_EQ(b.getDouble("array"), 2.5);
    EXPECT_EQ(b.getDouble("number text"), 4.75);
    EXPECT_EQ(b.getDouble("word"), 0.0);
    EXPECT_EQ(b.getDouble("empty"), 0.0);
    EXPECT_EQ(b.getDouble("absent"), 0.0);
}

TEST(MetaDataBundle, KeysIterateInKeyOrder)
{
    Bundle b;
    // Keys sort as plain text, not by camera number: camera10 comes before camera2 because '1' is
    // below '2', and camera1 comes before camera10 because '/' is below '0'.
    b.setData("vr/camera2/name", "b");
    b.setData("vr/camera10/name", "c");
    b.setData("vr/camera1/name", "a");
    b.setData("vr/rig/numberOfCameras", 3);
    std::vector<std::string> seen;
    for (const auto& kv : b)
        seen.push_back(kv.first);
    const std::vector<std::string> expected = {"vr/camera1/name", "vr/camera10/name", "vr/camera2/name",
                                               "vr/rig/numberOfCameras"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(b.keys(), expected);
}

TEST(MetaDataBundle, CopiesAreIndependent)
{
    Bundle a;
    a.setData("k", 1);
    Bundle b = a;
    // Changing a copy must not reach its source, whether the copy was constructed or assigned.
    b.setData("k", 2);
    Bundle c;
    c = b;
    c.setData("other", 1.0);
    EXPECT_EQ(a.getString("k"), "1");
    EXPECT_EQ(b.getString("k"), "2");
    EXPECT_EQ(b.size(), 1u);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_NE(a, b);
}

TEST(MetaDataBundle, SetDataReplacesTheTypeOfAKey)
{
    Bundle b;
    b.setData("k", 1);
    // The new value replaces the int together with its type, so a single erase leaves the bundle
    // empty.
    b.setData("k", "text");
    EXPECT_TRUE(isPropertyString(b.getData("k")));
    EXPECT_TRUE(b.erase("k"));
    EXPECT_FALSE(b.erase("k"));
    EXPECT_TRUE(b.empty());
}

TEST(MetaDataBundle, EmptyBundleIsEmptyAndShared)
{
    EXPECT_TRUE(emptyBundle().empty());
    // Equal addresses show that each call returns the same object, so the change made to the copy
    // below must not reach it.
    EXPECT_EQ(&emptyBundle(), &emptyBundle());
    Bundle copy = emptyBundle();
    copy.setData("k", 1);
    EXPECT_TRUE(emptyBundle().empty());
}

TEST(MetaDataProperty, TypeQueriesDoNotConvertBetweenIntAndDouble)
{
    Bundle b;
    b.setData("i", 5);
    b.setData("d", 5.0);
    b.setData("s", "5");
    EXPECT_TRUE(isPropertyInt(b.getData("i")));
    EXPECT_FALSE(isPropertyDouble(b.getData("i")));
    EXPECT_TRUE(isPropertyDouble(b.getData("d")));
    EXPECT_FALSE(isPropertyInt(b.getData("d")));
    EXPECT_FALSE(isPropertyInt(b.getData("s")));
    EXPECT_FALSE(isPropertyDouble(b.getData("s")));
    EXPECT_FALSE(isPropertyInt(nullptr));
    // Text counts as one element, whatever its length.
    EXPECT_EQ(getPropertySize(b.getData("s")), 1u);
}

TEST(MetaDataProperty, ElementsReadByIndexWithSafeDefaults)
{
    Bundle b;
    b.setData("pos", std::vector<double>{0.5, -1.25, 2});
    b.setData("ints", std::vector<int>{7, 8});
    b.setData("links", "0 1 2");
    const Property* pos = b.getData("pos");
    EXPECT_EQ(getPropertySize(pos), 3u);
    EXPECT_EQ(getPropertyDouble(pos, 1), -1.25);
    // Index 3 is one past the last element and gives the default instead of reading beyond the
    // array.
    EXPECT_EQ(getPropertyDouble(pos, 3), 0.0);
    EXPECT_EQ(getPropertyString(pos, 2), "2");
    EXPECT_EQ(getPropertyInt(b.getData("ints"), 1), 8);
    EXPECT_EQ(getPropertyInt(b.getData("ints"), 9), 0);
    // Text is not split at its blanks: element 0 is the whole of it and element 1 is empty.
    EXPECT_EQ(getPropertyString(b.getData("links"), 0), "0 1 2");
    EXPECT_EQ(getPropertyString(b.getData("links"), 1), "");
    EXPECT_EQ(getPropertyDouble(nullptr, 0), 0.0);
    EXPECT_EQ(getPropertyString(nullptr, 0), "");
}

TEST(MetaDataProperty, IntReadOfAnOutOfRangeDoubleClampsInsteadOfOverflowing)
{
    Bundle b;
    // Converting a double outside the range of int is undefined in C++, so the value must be
    // limited before the cast. NaN has no nearest int and gives 0, and -2.9 is cut toward zero to
    // -2.
    b.setData("k", std::vector<double>{1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), -2.9});
    const Property* p = b.getData("k");
    EXPECT_EQ(getPropertyInt(p, 0), std::numeric_limits<int>::max());
    EXPECT_EQ(getPropertyInt(p, 1), std::numeric_limits<int>::min());
    EXPECT_EQ(getPropertyInt(p, 2), 0);
    EXPECT_EQ(getPropertyInt(p, 3), -2);
}

TEST(MetaDataBundle, HashFollowsKeysTypesAndValues)
{
    auto hashOf = [](const Bundle& b) {
        Norv::Image::Hash h;
        b.append(h);
        return h;
    };
    Bundle a;
    a.setData("vr/rig/diameter", 0.3);
    a.setData("vr/camera1/name", "front");
    Bundle same = a;
    EXPECT_EQ(hashOf(a), hashOf(same));

    Bundle value = a;
    value.setData("vr/rig/diameter", 0.31);
    Bundle type = a;
    // This is the text that the double 0.3 itself prints as, so the two bundles differ only in
    // type.
    type.setData("vr/rig/diameter", "0.29999999999999999");
    Bundle split;
    // Key and value run together as "abc" in both bundles, so the hash must also take in where the
    // key ends.
    split.setData("ab", "c");
    Bundle joined;
    joined.setData("a", "bc");
    EXPECT_NE(hashOf(a), hashOf(value));
    EXPECT_NE(hashOf(a), hashOf(type));
    EXPECT_NE(hashOf(split), hashOf(joined));
    // Even an empty bundle leaves a mark in the hash it is added to.
    EXPECT_NE(hashOf(Bundle()), Norv::Image::Hash());
}
