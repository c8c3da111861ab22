/*
 * Exercises the on-disk image cache through its single shared instance, from refusals while the
 * GUI switch is off to writing, reading back and removing entries. The fixture points that
 * instance at a folder inside a fresh scratch directory before each test and undoes it afterwards,
 * because the folder setting and the switch outlive a test. Tests that need entries first hold a
 * ScopedGUIActive, then build a key and go through create() or add_file(). Results are checked
 * both through the cache and directly on disk.
 */
#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>

#include <TestSupport/ScratchDir.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace Norv::Image;
namespace fs = std::filesystem;

namespace {

class ImageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Not made yet: the cache makes its folder, and one test puts a file in its place.
        scratch_ = std::make_unique<TessimTest::ScratchDir>("norv-cache-test");
        dir_ = fs::path(scratch_->path()) / "cache";
        cache().setDirectory(dir_.string());
    }
    void TearDown() override
    {
        // Both settings are reset before the scratch folder is released, so the shared cache is
        // not left pointing into it.
        cache().setDirectory("");
        Application::setGUIActive(false);
        scratch_.reset();
    }
    static Image_Cache& cache() { return Image_Cache::mainCache(); }
    // Writes an entry through create(); false when any step fails.
    static bool writeEntry(const Hash& k, const std::string& text)
    {
        // A null writer or a short write stops the chain, so close() is reached only after the
        // full text went in.
        auto w = cache().create(k);
        return w && w->write(text.data(), text.size()) == text.size() && w->close();
    }
    static Hash key(int n)
    {
        // Equal numbers give equal hashes, so a test can rebuild a key instead of keeping it.
        Hash h;
        h.append("plane");
        h.append(n);
        return h;
    }

    std::unique_ptr<TessimTest::ScratchDir> scratch_;
    fs::path dir_;
};

} // namespace

TEST_F(ImageCacheTest, GuiSwitchIsOffByDefault) { EXPECT_FALSE(Application::IsGUIActive()); }

TEST_F(ImageCacheTest, EveryCallAnswersEmptyWhileTheInterfaceIsOff)
{
    {
        Application::ScopedGUIActive gui;
        ASSERT_TRUE(writeEntry(key(1), "data"));
    }
    // The entry exists on disk but is out of reach from a command-line render.
    EXPECT_FALSE(cache().has_file(key(1)));
    EXPECT_EQ(cache().open(key(1)), nullptr);
    // The refusal takes the form of the return type: null for streams, an empty name here, false
    // for the rest.
    EXPECT_EQ(cache().filename(key(1)), "");
    EXPECT_FALSE(cache().add_file(key(2), 100));
    EXPECT_EQ(cache().create(key(3)), nullptr);
    EXPECT_FALSE(cache().remove(key(1)));
    // The disk is asked directly, since the cache would deny both entries anyway: the first must
    // survive the refused remove(), the second must not have been made.
    EXPECT_TRUE(fs::exists(dir_ / (key(1).hex() + ".qcache")));
    EXPECT_FALSE(fs::exists(dir_ / (key(2).hex() + ".qcache")));
}

TEST_F(ImageCacheTest, AddFileThenWriteThroughTheFilenameThenReadBack)
{
    Application::ScopedGUIActive gui;
    const Hash k = key(7);
    EXPECT_FALSE(cache().has_file(k));
    EXPECT_EQ(cache().open(k, false), nullptr);
    // The 8-byte header plus three 4-byte floats make 20 bytes, which is what the two fwrite()
    // calls below produce.
    ASSERT_TRUE(cache().add_file(k, 8 + 3 * sizeof(float)));
    EXPECT_TRUE(cache().has_file(k));

    const std::string name = cache().filename(k);
    EXPECT_EQ(fs::path(name).filename().string(), k.hex() + ".qcache");
    EXPECT_EQ(fs::path(name).parent_path(), dir_);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const float values[3] = {1.5f, -2.0f, 3.25f};
    const char header[8] = {'!', 'R', 'I', 'Q', 1, 0, 0, 0};
    std::fwrite(header, 1, 8, f);
    std::fwrite(values, sizeof values, 1, f);
    std::fclose(f);

    auto reader = cache().open(k);
    ASSERT_TRUE(reader);
    char gotHeader[8];
    float got[3];
    EXPECT_EQ(reader->read(gotHeader, 8), 8u);
    EXPECT_EQ(reader->read(got, sizeof got), sizeof got);
    // The data is used up, so this read returns 0 and got keeps its values for the last check.
    EXPECT_EQ(reader->read(got, sizeof got), 0u);
    reader->close();
    EXPECT_EQ(std::string(gotHeader, 4), "!RIQ");
    EXPECT_EQ(got[2], 3.25f);
}

TEST_F(ImageCacheTest, RegisteredButUnwrittenEntryOpensEmpty)
{
    Application::ScopedGUIActive gui;
    const Hash k = key(8);
    ASSERT_TRUE(cache().add_file(k, 1024));
    auto reader = cache().open(k);
    ASSERT_TRUE(reader);
    char header[8];
    EXPECT_EQ(reader->read(header, 8), 0u);
}

TEST_F(ImageCacheTest, AddFileKeepsAnExistingEntry)
{
    Application::ScopedGUIActive gui;
    const Hash k = key(9);
    ASSERT_TRUE(writeEntry(k, "abc"));
    // Registering an existing entry succeeds without truncating it.
    ASSERT_TRUE(cache().add_file(k, 3));
    EXPECT_EQ(fs::file_size(cache().filename(k)), 3u);
}

TEST_F(ImageCacheTest, CreateWritesAndRemoveDeletes)
{
    Application::ScopedGUIActive gui;
    const Hash k = key(10);
    {
        auto w = cache().create(k);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->write("zoom", 4), 4u);
    } // the destructor closes
    auto r = cache().open(k);
    ASSERT_TRUE(r);
    // Zero-filled and longer than the 4 bytes expected, so the text is terminated for std::string.
    char buf[8] = {};
    EXPECT_EQ(r->read(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf), "zoom");
    r.reset();
    EXPECT_TRUE(cache().remove(k));
    EXPECT_FALSE(cache().has_file(k));
    EXPECT_FALSE(cache().remove(k));
}

TEST_F(ImageCacheTest, ChannelKeysAreDistinctEntries)
{
    Application::ScopedGUIActive gui;
    Hash red = key(11), green = key(11);
    red.append(1);
    green.append(2);
    ASSERT_TRUE(cache().add_file(red, 8));
    EXPECT_TRUE(cache().has_file(red));
    EXPECT_FALSE(cache().has_file(green));
}

TEST_F(ImageCacheTest, FolderComesFromTheEnvironmentWithoutAnOverride)
{
    cache().setDirectory("");
    const char* saved = std::getenv("AMBREL_CACHE_DIR");
    // Copied, because the setenv() below may invalidate the pointer from getenv().
    const std::string savedValue = saved ? saved : "";
    ::setenv("AMBREL_CACHE_DIR", dir_.c_str(), 1);
    EXPECT_EQ(cache().directory(), dir_.string());
    Application::ScopedGUIActive gui;
    ASSERT_TRUE(cache().add_file(key(12), 8));
    EXPECT_TRUE(fs::exists(dir_ / (key(12).hex() + ".qcache")));
    if (saved)
        ::setenv("AMBREL_CACHE_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("AMBREL_CACHE_DIR");
    // Asked again after the restore, so directory() has to follow the environment rather than keep
    // its earlier answer.
    EXPECT_NE(cache().directory(), dir_.string());
}

TEST_F(ImageCacheTest, UnwritableFolderFailsCleanly)
{
    Application::ScopedGUIActive gui;
    // A regular file where the folder should be.
    std::FILE* f = std::fopen(dir_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_FALSE(cache().add_file(key(13), 8));
    EXPECT_EQ(cache().create(key(13)), nullptr);
    EXPECT_FALSE(cache().has_file(key(13)));
    fs::remove(dir_);
}
