/*
 * Makes synthetic test images, writes them through OpenImageIO and reads them back. Pixels holds
 * interleaved floats, row after row, with one name per channel; patternPixels fills it, the
 * fixture writers store it and readFixture rebuilds it from disk. Both fixture writers and that
 * reader ask for unassociated alpha, so that OpenImageIO does not multiply colour by alpha on the
 * way and values stay comparable. A failed assertion in a writer ends only that writer, so the
 * calling test runs on; a file that cannot be opened gives the readers an empty result.
 */
#include "TestSupport/ImageFiles.h"

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace TessimTest {

Pixels patternPixels(int width, int height, std::vector<std::string> channels, bool eightBit)
{
    Pixels p;
    p.width = width;
    p.height = height;
    p.channels = std::move(channels);
    const size_t n = p.channels.size();
    p.values.resize(size_t(width) * height * n);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (size_t c = 0; c < n; ++c) {
                // Mixes position and channel so that swapped rows, columns or channels show. For
                // x=2, y=3, c=1 the sum is 14+93+53=160: 160/255 in eight bits, which is an exact
                // UINT8 step, or 0.16+1.11-0.5=0.77 as float. Float values also go below 0 and
                // above 1.
                const int k = int((x * 7 + y * 31 + int(c) * 53) % 256);
                p.values[(size_t(y) * width + x) * n + c] =
                    eightBit ? k / 255.0f : 0.001f * k + 0.37f * float(y) - 0.5f * float(c);
            }
    return p;
}

void writeFixture(const std::string& path, const Pixels& p, const std::vector<std::string>& views, bool eightBit)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    const OIIO::TypeDesc type = eightBit ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::FLOAT;
    std::vector<OIIO::ImageSpec> specs;
    // An empty view list still writes one part, without the view attributes.
    const size_t parts = std::max<size_t>(views.size(), 1);
    for (size_t v = 0; v < parts; ++v) {
        OIIO::ImageSpec imageSpec(p.width, p.height, int(p.channels.size()), type);
        imageSpec.channelnames = p.channels;
        imageSpec.attribute("oiio:UnassociatedAlpha", 1);
        if (!views.empty()) {
            imageSpec.attribute("view", views[v]);
            imageSpec.attribute("oiio:subimagename", views[v]);
        }
        specs.push_back(imageSpec);
    }
    for (size_t v = 0; v < parts; ++v) {
        // The first open announces the specs of all parts, which a multi-part EXR header needs up
        // front; later parts are then appended in that same order.
        ASSERT_TRUE(v == 0 ? out->open(path, int(parts), specs.data())
                           : out->open(path, specs[v], OIIO::ImageOutput::AppendSubimage))
            << out->geterror();
        // Each view differs a little so that a mix-up shows.
        std::vector<float> values = p.values;
        // Float view v is raised by v as a whole. Eight-bit views stay equal, since a step of 1
        // would saturate them.
        for (float& f : values)
            f += eightBit ? 0.0f : float(v);
        ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data())) << out->geterror();
    }
    // Buffered data may reach the disk only here, so a late write error shows in this result.
    ASSERT_TRUE(out->close());
}

void writeFixtureAs(const std::string& path, const Pixels& p, const std::string& type)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    // The type is an OpenImageIO type name such as "half" or "uint16"; write_image converts the
    // floats to it.
    OIIO::ImageSpec imageSpec(p.width, p.height, int(p.channels.size()), OIIO::TypeDesc(type.c_str()));
    imageSpec.channelnames = p.channels;
    imageSpec.attribute("oiio:UnassociatedAlpha", 1);
    ASSERT_TRUE(out->open(path, imageSpec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, p.values.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

std::string fixtureType(const std::string& path)
{
    auto in = OIIO::ImageInput::open(path);
    return in ? std::string(in->spec().format.c_str()) : std::string();
}

Pixels readFixture(const std::string& path, int subimage)
{
    Pixels p;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &config);
    if (!in || !in->seek_subimage(subimage, 0))
        return p;
    const OIIO::ImageSpec& imageSpec = in->spec();
    p.width = imageSpec.width;
    p.height = imageSpec.height;
    p.channels = imageSpec.channelnames;
    p.values.resize(size_t(imageSpec.width) * imageSpec.height * imageSpec.nchannels);
    in->read_image(subimage, 0, 0, imageSpec.nchannels, OIIO::TypeDesc::FLOAT, p.values.data());
    return p;
}

std::vector<std::string> fixtureViews(const std::string& path)
{
    std::vector<std::string> views;
    auto in = OIIO::ImageInput::open(path);
    // Seeking past the last subimage fails and ends the loop. A part without a view attribute adds
    // an empty string, so the list's size is the number of parts.
    for (int s = 0; in && in->seek_subimage(s, 0); ++s)
        views.push_back(in->spec().get_string_attribute("view"));
    return views;
}

void writeFlatImage(const std::string& path, int width, int height, const std::vector<std::string>& channels,
                    unsigned char value)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec imageSpec(width, height, int(channels.size()), OIIO::TypeDesc::UINT8);
    imageSpec.channelnames = channels;
    const auto alpha = std::find(channels.begin(), channels.end(), "A");
    // -1 tells OpenImageIO that there is no alpha; the channels R, G, B, A give 3.
    imageSpec.alpha_channel = alpha == channels.end() ? -1 : int(alpha - channels.begin());
    const std::vector<unsigned char> pixels(size_t(width) * height * channels.size(), value);
    ASSERT_TRUE(out->open(path, imageSpec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::UINT8, pixels.data())) << out->geterror();
    ASSERT_TRUE(out->close());
}

} // namespace TessimTest
