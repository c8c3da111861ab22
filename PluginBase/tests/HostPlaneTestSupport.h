#pragma once

// Host-side fixtures of the plane tests: a source operator with a coded
// pattern, and a disk cache in a fresh folder with the interface switched on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Row.h>

namespace planetest {

using namespace Norv::Image;

// 1000 c + 10 y + x: position and channel apart at a glance.
inline float code(int x, int y, int c) { return static_cast<float>(1000 * c + 10 * y + x); }

// Rows of code() over its box for its channels.
class Source : public Iop {
public:
    explicit Source(const Box& box, const ChannelSet& channels = Mask_RGBA, const char* cls = "PbSource")
        : Iop(nullptr), box_(box), channels_(channels), class_(cls)
    {}
    const char* Class() const override { return class_; }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }
    void _validate(bool) override
    {
        info_ = IopInfo();
        info_.set(box_);
        info_.channels(channels_);
    }
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        for (Channel c : channels) {
            float* out = row.writable(c);
            for (int i = x; i < r; ++i)
                out[i] = channels_.contains(c) ? code(i, y, c) : 0.f;
        }
    }

private:
    Box box_;
    ChannelSet channels_;
    const char* class_;
};

// Fills every component of a plane with code() of its channel.
inline void fillCoded(ImagePlane& plane, float offset = 0.f)
{
    for (Channel c : plane.channels())
        for (int y = plane.box().y(); y < plane.box().t(); ++y)
            for (int x = plane.box().x(); x < plane.box().r(); ++x)
                plane.writableAt(x, y, plane.chanNo(c)) = code(x, y, c) + offset;
}

inline ::testing::AssertionResult planeIsCoded(const ImagePlane& plane, Channel c, float offset = 0.f)
{
    const int z = plane.chanNo(c);
    for (int y = plane.box().y(); y < plane.box().t(); ++y)
        for (int x = plane.box().x(); x < plane.box().r(); ++x)
            if (plane.at(x, y, z) != code(x, y, c) + offset)
                return ::testing::AssertionFailure()
                       << "channel " << c << " at (" << x << ", " << y << ") is " << plane.at(x, y, z);
    return ::testing::AssertionSuccess();
}

// A disk cache in a folder of its own, with the interface on.
class CacheFolder {
public:
    CacheFolder() : gui_(true)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pb-cache-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (!made)
            throw std::runtime_error("cannot make a cache folder");
        folder_ = made;
        Image_Cache::mainCache().setDirectory(folder_);
    }
    ~CacheFolder()
    {
        Image_Cache::mainCache().setDirectory("");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;

    const std::string& folder() const { return folder_; }
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder_, ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::string pathOf(const Hash& key) const { return folder_ + "/" + key.hex() + ".qcache"; }

private:
    Application::ScopedGUIActive gui_;
    std::string folder_;
};

} // namespace planetest
