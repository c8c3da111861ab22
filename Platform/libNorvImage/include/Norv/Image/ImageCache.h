#pragma once
// The host's disk cache: opaque entries keyed by a Hash, one file each,
// named "<16 hex digits of the key>.qcache" in the cache folder. The folder
// is $AMBREL_CACHE_DIR, else $XDG_CACHE_HOME/ambrel, else ~/.cache/ambrel;
// it is made when an entry is first added.
//
// The cache serves only the interactive interface: while
// Application::IsGUIActive() is false every call answers false, null or "",
// and nothing is read or written.
#include <Norv/Image/Hash.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace Norv {
namespace Image {

class Image_Cache {
public:
    // Reads an entry from its start. Closing ends its use; the destructor
    // closes too.
    class Reader {
    public:
        explicit Reader(std::FILE* file) : file_(file) {}
        ~Reader() { close(); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Bytes actually read (fewer at the end of the entry).
        std::size_t read(void* buffer, std::size_t bytes);
        void close();

    private:
        std::FILE* file_;
    };

    // Writes an entry from its start, replacing what it held.
    class Writer {
    public:
        explicit Writer(std::FILE* file) : file_(file) {}
        ~Writer() { close(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;
        // Bytes actually written.
        std::size_t write(const void* buffer, std::size_t bytes);
        // False when anything failed to reach the file.
        bool close();

    private:
        std::FILE* file_;
        bool failed_ = false;
    };

    static Image_Cache& mainCache();

    // A reader of the entry, or null when there is none. The flag is kept for
    // callers that pass it; it changes nothing.
    std::unique_ptr<Reader> open(const Hash& key, bool flag = false);
    bool has_file(const Hash& key);
    // Registers an entry of the given size: its (empty) file exists from now
    // on, so has_file holds even while it stays unwritten. An existing entry
    // is left as it is. False when the file cannot be made.
    bool add_file(const Hash& key, std::size_t bytes);
    // The entry's path (whether or not it exists yet).
    std::string filename(const Hash& key);
    // A writer of the entry (made if absent), or null when it cannot be opened.
    std::unique_ptr<Writer> create(const Hash& key);
    // Removes the entry; false when there was none.
    bool remove(const Hash& key);

    // The cache folder now in use.
    std::string directory() const;
    // Overrides the folder (empty: back to the environment rule above).
    void setDirectory(const std::string& path);

private:
    Image_Cache() = default;
    std::string path(const Hash& key) const;
    bool makeDirectory() const;

    std::string directory_;
};

} // namespace Image
} // namespace Norv
