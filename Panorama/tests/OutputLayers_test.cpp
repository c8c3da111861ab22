/*
 * Checks how layer numbers are read from channel names and how sets of numbered layer channels are
 * made. A LayerChannelNames registry is passed to every layer function and keeps each name it has
 * built, so asking twice adds nothing. The stitch map channels need no registry and are asked for
 * from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <Norv/Image/Channel.h>

#include "Panorama/OutputLayers.h"

namespace {

using namespace Quennel::Research;
using Norv::Image::Channel;
using Norv::Image::ChannelSet;
using Norv::Image::getChannel;

TEST(OutputLayers, LayerNumberOfAChannel)
{
    // The number stands between the last underscore and the dot, may be negative, and may follow a
    // prefix as in "zz.layer_rgba_42.r". Without a dot part, or with letters in place of digits,
    // the answer is -1.
    const struct {
        const char* name;
        int number;
    } cases[] = {
        {"layer_rgba_3.g", 3}, {"layer_uv_12.v", 12}, {"layer_rgba_-4.a", -4},    {"rgba.red", -1},
        {"layer_rgba_8", -1},  {"layer_uv_x.u", -1},  {"zz.layer_rgba_42.r", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(layerNumber(getChannel(c.name, true)), c.number) << c.name;
    EXPECT_EQ(layerNumber(Norv::Image::Chan_Red), -1);
}

TEST(OutputLayers, LayerNumberOfASet)
{
    // A set has a number only if all its channels agree on it. The kind of layer does not matter:
    // r2 with u2 gives 2, while r2 with u3 gives -1, as does an ordinary channel in the mix.
    const Channel r2 = getChannel("layer_rgba_2.r"), a2 = getChannel("layer_rgba_2.a");
    const Channel u3 = getChannel("layer_uv_3.u"), u2 = getChannel("layer_uv_2.u");
    EXPECT_EQ(layerNumber(ChannelSet{r2, a2}), 2);
    EXPECT_EQ(layerNumber(ChannelSet{r2, u2}), 2);
    EXPECT_EQ(layerNumber(ChannelSet{r2, u3}), -1);
    EXPECT_EQ(layerNumber(ChannelSet{Norv::Image::Chan_Red, r2}), -1);
    EXPECT_EQ(layerNumber(ChannelSet()), -1);
    EXPECT_EQ(layerNumber(ChannelSet(Norv::Image::Mask_All)), -1);
}

TEST(OutputLayers, LayerSetsAreNamedAndRegisteredOnce)
{
    LayerChannelNames registry;
    const ChannelSet rgba = getLayerRGBAChannels(registry, 5);
    const std::vector<Channel> list = rgba.toVector();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], getChannel("layer_rgba_5.r", false));
    EXPECT_EQ(list[3], getChannel("layer_rgba_5.a", false));
    EXPECT_EQ(registry.size(), 4u);

    // RGB and alpha reuse the four names of the full set, so the registry stays at 4 until the two
    // UV names raise it to 6.
    EXPECT_EQ(getLayerRGBAChannels(registry, 5), rgba);
    EXPECT_EQ(getLayerRGBChannels(registry, 5), rgba - ChannelSet(getChannel("layer_rgba_5.a", false)));
    EXPECT_EQ(getLayerAlphaChannels(registry, 5), ChannelSet(getChannel("layer_rgba_5.a", false)));
    EXPECT_EQ(registry.size(), 4u);

    const ChannelSet uv = getLayerUVChannels(registry, 5);
    EXPECT_EQ(uv, (ChannelSet{getChannel("layer_uv_5.u", false), getChannel("layer_uv_5.v", false)}));
    EXPECT_EQ(registry.size(), 6u);
    EXPECT_EQ(layerNumber(uv), 5);

    // The name handed out is the registry's own copy.
    const ChannelName a = rgbaChannelName(registry, 5, "a"), b = rgbaChannelName(registry, 5, "a");
    // This compares pointers, not text: both objects must refer to one stored string.
    EXPECT_EQ(a.name(), b.name());
    EXPECT_STREQ(uvChannelName(registry, -1, "v").name(), "layer_uv_-1.v");
}

TEST(OutputLayers, ChannelNameAsksTheHostUntilItHasACreatedChannel)
{
    LayerChannelNames registry;
    ChannelName n = rgbaChannelName(registry, 31, "g");
    const Channel c = n.channel();
    // A number from Chan_First_Created upwards shows that the name was turned into a real created
    // channel.
    EXPECT_GE(c, Norv::Image::Chan_First_Created);
    EXPECT_EQ(c, getChannel("layer_rgba_31.g", false));
    EXPECT_EQ(n.channel(), c);
}

TEST(OutputLayers, StitchMapChannelsExistAfterFirstUseFromEightThreads)
{
    // Sized before the threads start, so each writes its own element and the vector never moves
    // under them.
    std::vector<ChannelSet> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = getStitchMapChannels(); });
    // The results may be read only after each thread has been joined.
    for (std::thread& t : threads)
        t.join();
    const Channel u = getChannel("stitch_map.u", false), v = getChannel("stitch_map.v", false);
    EXPECT_GE(u, Norv::Image::Chan_First_Created);
    EXPECT_GE(v, Norv::Image::Chan_First_Created);
    for (const ChannelSet& s : results)
        EXPECT_EQ(s, (ChannelSet{u, v}));
    EXPECT_EQ(getStitchMapChannels(), (ChannelSet{u, v}));
}

} // namespace
