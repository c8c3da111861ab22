/*
 * Checks the small value types that image operators are built on: channel numbers and sets,
 * formats, boxes, the view list and output contexts. Channel names, formats and views live in
 * process-wide tables, so what one test creates stays there for later ones. Channel checks
 * therefore compare created numbers with each other or with a lower bound, not with fixed values.
 * The view test replaces the shared list and puts a list holding "main" back at its end.
 */
#include <Norv/Image/Box.h>
#include <Norv/Image/ChannelSet.h>
#include <Norv/Image/Format.h>
#include <Norv/Image/OutputContext.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace Norv::Image;

TEST(Channels, CreatedChannelsGetNumbersOfTwentyOrMore)
{
    EXPECT_EQ(getChannel("rgba.red"), Chan_Red);
    EXPECT_EQ(getChannel("alpha"), Chan_Alpha);
    EXPECT_EQ(getChannel("disparityR.y"), Chan_DisparityRY);
    Channel u = getChannel("stitch_map.u");
    Channel v = getChannel("stitch_map.v");
    // Other tests in the same process may have created channels earlier, so the exact number is
    // not known. Numbers are handed out in rising order, and since v is requested after u it must
    // be higher.
    EXPECT_GE(u, 20);
    EXPECT_GT(v, u);
    EXPECT_EQ(getChannel("stitch_map.u"), u);
    EXPECT_STREQ(getName(u), "stitch_map.u");
    EXPECT_EQ(getLayerName(u), "stitch_map");
    EXPECT_EQ(getChannelShortName(v), "v");
    // With false as second argument the name is looked up without being created, and Chan_Black is
    // the answer for "no channel". An empty name gives the same answer even when creation is
    // allowed.
    EXPECT_EQ(getChannel("never.made", false), Chan_Black);
    EXPECT_EQ(getChannel("", true), Chan_Black);
}

TEST(Channels, SetsIterateInAscendingOrder)
{
    Channel g = getChannel("layer_rgba_3.g");
    // The list is out of order, yet iteration follows the channel numbers: red, blue, then g,
    // which as a created channel is 20 or more.
    ChannelSet s{g, Chan_Blue, Chan_Red};
    EXPECT_EQ(s.toVector(), (std::vector<Channel>{Chan_Red, Chan_Blue, g}));
    EXPECT_EQ(s.size(), 3u);
    // chanNo gives the zero-based position among the set's members, so g, the third, is at 2. A
    // channel outside the set gives -1.
    EXPECT_EQ(s.chanNo(g), 2);
    EXPECT_EQ(s.chanNo(Chan_Green), -1);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "rgba.red rgba.blue layer_rgba_3.g");
    std::ostringstream one;
    one << ChannelName{g};
    EXPECT_EQ(one.str(), "layer_rgba_3.g");
}

TEST(Channels, NextFindsTheHighestChannelAndEndsAfterIt)
{
    // Chan_Max is itself a valid member, so the search must include the limit and not stop one
    // short of it.
    ChannelSet s{Chan_Red, Chan_Max - 1, Chan_Max};
    EXPECT_EQ(s.next(Chan_Black), Chan_Red);
    // next looks for the first member strictly above its argument. A negative argument therefore
    // starts from the beginning, and one at or past the limit ends the walk with Chan_Black.
    EXPECT_EQ(s.next(-5), Chan_Red);
    EXPECT_EQ(s.next(Chan_Red), Chan_Max - 1);
    EXPECT_EQ(s.next(Chan_Max - 1), Chan_Max);
    EXPECT_EQ(s.next(Chan_Max), Chan_Black);
    EXPECT_EQ(s.next(Chan_Max + 7), Chan_Black);
    EXPECT_EQ(ChannelSet(Chan_Red).next(Chan_Red), Chan_Black);
}

TEST(Channels, AddingAMaskAddsItsChannels)
{
    ChannelSet s(Chan_Z);
    s += Mask_RGB;
    EXPECT_EQ(s.toVector(), (std::vector<Channel>{Chan_Red, Chan_Green, Chan_Blue, Chan_Z}));
    // Mask_RGBA also names alpha, which the set never held; taking away an absent channel changes
    // nothing, and Chan_Z stays because the mask does not name it.
    s -= Mask_RGBA;
    EXPECT_EQ(s.toVector(), (std::vector<Channel>{Chan_Z}));
}

TEST(Channels, MasksAndSetAlgebra)
{
    ChannelSet rgb(Mask_RGB), rgba(Mask_RGBA);
    EXPECT_EQ(rgb, (ChannelSet{Chan_Red, Chan_Green, Chan_Blue}));
    // Bits 0 and 1 of a mask stand for Chan_Red and Chan_Green, so 0x3 is exactly that pair.
    EXPECT_EQ(ChannelSet(static_cast<ChannelSetInit>(0x3)), (ChannelSet{Chan_Red, Chan_Green}));
    EXPECT_TRUE(rgba.contains(rgb));
    EXPECT_FALSE(rgb.contains(rgba));
    EXPECT_TRUE(rgb.intersects(ChannelSet(Chan_Blue)));
    EXPECT_FALSE(rgb.intersects(ChannelSet(Chan_Alpha)));
    EXPECT_EQ(rgba - rgb, ChannelSet(Chan_Alpha));
    EXPECT_EQ((rgba & ChannelSet{Chan_Alpha, Chan_Z}), ChannelSet(Chan_Alpha));
    ChannelSet all(Mask_All);
    EXPECT_TRUE(all.all());
    EXPECT_TRUE(all.contains(getChannel("stitch_map.u")));
    // Meeting the marker with an explicit set gives the explicit set back.
    EXPECT_EQ(all & rgb, rgb);
    // The marker covers the channels in use only, not the free numbers
    // between the built-ins and the created channels.
    const Channel u = getChannel("stitch_map.u");
    EXPECT_FALSE(all.contains(Chan_Last_Builtin + 1));
    std::vector<Channel> listed = all.toVector();
    EXPECT_EQ(all.size(), listed.size());
    // Listing and position must agree: the member at index k has a name and chanNo returns k for
    // it.
    for (size_t k = 0; k < listed.size(); ++k) {
        EXPECT_NE(std::string(getName(listed[k])), "") << listed[k];
        EXPECT_EQ(all.chanNo(listed[k]), static_cast<int>(k)) << listed[k];
    }
    // The built-in channels take positions 0 to Chan_Last_Builtin - 1, so the first created
    // channel sits at Chan_Last_Builtin although its number is higher. The distance of u from
    // Chan_First_Created is added to that.
    EXPECT_EQ(all.chanNo(u), Chan_Last_Builtin + (u - Chan_First_Created));
    ChannelSet allButRed = all;
    // Erasing from the marker has to leave every other channel in use, so the size drops by one
    // and the first member becomes green.
    allButRed.erase(Chan_Red);
    EXPECT_EQ(allButRed.size(), all.size() - 1);
    EXPECT_EQ(allButRed.first(), Chan_Green);
    EXPECT_TRUE(ChannelSet().empty());
    EXPECT_EQ(ChannelSet().first(), Chan_Black);
}

TEST(Formats, CommonFormatsAreKnownAtLoad)
{
    Format* f = Format::findExisting(2048, 1024, 1.0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width(), 2048);
    EXPECT_EQ(f->r(), 2048);
    EXPECT_EQ(f->t(), 1024);
    // The third value takes part in the match, so the same size with 2.0 is a different format.
    EXPECT_EQ(Format::findExisting(2048, 1024, 2.0), nullptr);
    Format* added = Format::add(Format(33, 17, 1.0));
    EXPECT_EQ(Format::findExisting(33, 17, 1.0), added);
    // Adding an equal format returns the entry already in the table, which lets callers compare
    // formats by pointer.
    EXPECT_EQ(Format::add(Format(33, 17, 1.0)), added);
    EXPECT_EQ(Format::None.width(), 0);
}

TEST(Boxes, IntersectMergeAndClamp)
{
    Box a(0, 0, 10, 5);
    // The result runs from the larger lower edges, max(0, 5) = 5 and max(0, 2) = 2, to the smaller
    // upper ones, min(10, 20) = 10 and min(5, 20) = 5.
    EXPECT_EQ(Box::intersection(a, Box(5, 2, 20, 20)), Box(5, 2, 10, 5));
    Box miss = Box::intersection(a, Box(20, 20, 30, 30));
    EXPECT_TRUE(miss.is_empty());
    // Plain subtraction of the edges would give 10 - 20 = -10 here; a box without overlap must
    // report a width of 0 instead.
    EXPECT_EQ(miss.w(), 0);
    Box m = a;
    m.merge(Box(-2, 3, 1, 9));
    EXPECT_EQ(m, Box(-2, 0, 10, 9));
    EXPECT_EQ(a.clampx(-5), 0);
    // The right edge is exclusive: a box from 0 to 10 has 9 as its last column, so 50 clamps to 9.
    EXPECT_EQ(a.clampx(50), 9);
    EXPECT_EQ(a.clampy(4), 4);
}

TEST(Views, ScriptViewListLookupAndCreate)
{
    // An empty list falls back to the single view "main". Views are numbered from 1 and slot 0 has
    // an empty name, so the count is 2 for one view.
    OutputContext::setViews({});
    EXPECT_EQ(OutputContext::viewcount(), 2);
    EXPECT_EQ(OutputContext::viewname(1), "main");
    EXPECT_EQ(OutputContext::viewname(0), "");
    EXPECT_EQ(OutputContext::lookup_view("main"), 1);
    EXPECT_EQ(OutputContext::lookup_view("left"), -1);
    EXPECT_EQ(OutputContext::create_view("cam1"), 2);
    // Creating a view that exists returns its number and adds no second entry.
    EXPECT_EQ(OutputContext::create_view("cam1"), 2);
    OutputContext::setViews({"left", "right"});
    EXPECT_EQ(OutputContext::lookup_view("right"), 2);
    EXPECT_EQ(OutputContext::lookup_view("main"), -1);
    EXPECT_EQ(OutputContext::viewname(9), "");
    // The list is shared by the whole process, so later tests need "main" back as view 1.
    OutputContext::setViews({"main"});
}

TEST(Views, ContextEqualityAndHash)
{
    OutputContext a(3, 1), b(3, 1);
    EXPECT_EQ(a, b);
    // The proxy scale is part of a context's identity: equality and hash must both see it, or
    // results keyed by context would be mixed up between scales.
    b.setProxyScale(0.5f, 0.5f);
    EXPECT_NE(a, b);
    Hash ha, hb;
    a.append(ha);
    b.append(hb);
    EXPECT_NE(ha, hb);
    EXPECT_FLOAT_EQ(OutputContext().scaleX(), 1.f);
    EXPECT_DOUBLE_EQ(OutputContext().frame(), 1.0);
    EXPECT_EQ(OutputContext().view(), 1);
}

// Taking an explicit set from another leaves what erasing its channels one by
// one leaves: empty sets, channels at the word edges and at the limit, the
// all-channels marker on either side.
TEST(Channels, TakingASetAwayLeavesWhatErasingEachChannelLeaves)
{
    const std::vector<Channel> edges{Chan_Red, 31, 32, 63, 64, 65, 511, 512, Chan_Max - 1, Chan_Max};
    std::vector<ChannelSet> sets{ChannelSet(), ChannelSet(Mask_RGBA), ChannelSet(Chan_Max), ChannelSet(Mask_All)};
    ChannelSet all, odd, even;
    for (std::size_t k = 0; k < edges.size(); ++k) {
        all.insert(edges[k]);
        (k % 2 ? odd : even).insert(edges[k]);
    }
    sets.insert(sets.end(), {all, odd, even});
    for (std::size_t a = 0; a < sets.size(); ++a)
        for (std::size_t b = 0; b < sets.size(); ++b) {
            ChannelSet got = sets[a], want = sets[a];
            got -= sets[b];
            // Erasing one by one is the reference result. The pairs include a set taken from
            // itself, which must end up empty.
            for (Channel c : sets[b])
                want.erase(c);
            EXPECT_EQ(got.toVector(), want.toVector()) << "set " << a << " less set " << b;
            EXPECT_EQ(got.size(), want.size()) << "set " << a << " less set " << b;
            // Whether the marker holds a number such as 64 depends on the channels created so far,
            // so the expected answer is computed from the two source sets.
            for (Channel c : edges)
                EXPECT_EQ(got.contains(c), sets[a].contains(c) && !sets[b].contains(c))
                    << "channel " << c << " of set " << a << " less set " << b;
        }
}
