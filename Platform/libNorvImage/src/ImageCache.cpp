/*
 * Keeps cache entries as files, one per hash key, in a directory picked at run time. Opening,
 * creating and removing entries build the file's path from the key, and are refused unless the
 * application reports an active GUI. Readers and writers wrap a C file handle until close() gives
 * it up. The mutex guards the directory override, not the files.
 */
#include <Norv/Image/Application.h>
#include <Norv/Image/ImageCache.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace Norv {
namespace Image {

namespace {

std::mutex gDirectoryMutex;

} // namespace

std::size_t Image_Cache::Reader::read(void* buffer, std::size_t bytes)
{
    if (!file_ || !buffer || bytes == 0)
        return 0;
    return std::fread(buffer, 1, bytes, file_);
}

void Image_Cache::Reader::close()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
}

std::size_t Image_Cache::Writer::write(const void* buffer, std::size_t bytes)
{
    if (!file_ || !buffer || bytes == 0)
        return 0;
    const std::size_t n = std::fwrite(buffer, 1, bytes, file_);
    // A short write marks the writer as failed, and later good writes do not clear that, so
    // close() still reports it.
    if (n != bytes)
        failed_ = true;
    return n;
}

bool Image_Cache::Writer::close()
{
    if (!file_)
        return !failed_;
    // Closing flushes buffered data, so a full disk may show up here even though the writes seemed
    // to succeed.
    if (std::fclose(file_) != 0)
        failed_ = true;
    file_ = nullptr;
    return !failed_;
}

Image_Cache& Image_Cache::mainCache()
{
    static Image_Cache cache;
    return cache;
}

std::string Image_Cache::directory() const
{
    {
        // An override from setDirectory() wins over the environment, and setting an empty path
        // brings the lookup below back. The lock ends before the environment is read.
        std::lock_guard<std::mutex> lock(gDirectoryMutex);
        if (!directory_.empty())
            return directory_;
    }
    const char* dir = std::getenv("AMBREL_CACHE_DIR");
    if (dir && *dir)
        return dir;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && *xdg)
        return (fs::path(xdg) / "ambrel").string();
    const char* home = std::getenv("HOME");
    if (home && *home)
        return (fs::path(home) / ".cache" / "ambrel").string();
    return (fs::temp_directory_path() / "ambrel-cache").string();
}

void Image_Cache::setDirectory(const std::string& path)
{
    std::lock_guard<std::mutex> lock(gDirectoryMutex);
    directory_ = path;
}

std::string Image_Cache::path(const Hash& key) const
{
    return (fs::path(directory()) / (key.hex() + ".qcache")).string();
}

bool Image_Cache::makeDirectory() const
{
    std::error_code ec;
    fs::create_directories(directory(), ec);
    return !ec;
}

std::unique_ptr<Image_Cache::Reader> Image_Cache::open(const Hash& key, bool)
{
    if (!has_file(key))
        return nullptr;
    std::FILE* f = std::fopen(path(key).c_str(), "rb");
    return f ? std::make_unique<Reader>(f) : nullptr;
}

bool Image_Cache::has_file(const Hash& key)
{
    if (!Application::IsGUIActive())
        return false;
    std::error_code ec;
    // The error_code overload turns a filesystem error into false instead of an exception.
    return fs::is_regular_file(path(key), ec);
}

bool Image_Cache::add_file(const Hash& key, std::size_t)
{
    if (!Application::IsGUIActive() || !makeDirectory())
        return false;
    // "ab" makes the file without touching an existing entry.
    std::FILE* f = std::fopen(path(key).c_str(), "ab");
    if (!f)
        return false;
    return std::fclose(f) == 0;
}

std::string Image_Cache::filename(const Hash& key)
{
    if (!Application::IsGUIActive())
        return {};
    // Callers open the path themselves, so its folder must be there.
    makeDirectory();
    return path(key);
}

std::unique_ptr<Image_Cache::Writer> Image_Cache::create(const Hash& key)
{
    if (!Application::IsGUIActive() || !makeDirectory())
        return nullptr;
    // Mode "wb" empties an existing entry at once, before the first write.
    std::FILE* f = std::fopen(path(key).c_str(), "wb");
    return f ? std::make_unique<Writer>(f) : nullptr;
}

bool Image_Cache::remove(const Hash& key)
{
    if (!Application::IsGUIActive())
        return false;
    std::error_code ec;
    // False means either that there was no such entry or that removing it failed.
    return fs::remove(path(key), ec);
}

} // namespace Image
} // namespace Norv
