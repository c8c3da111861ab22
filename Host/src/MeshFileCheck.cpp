// Cheap checks of a geometry file before the geometry reader sees it: the reader
// believes a header's counts and allocates for them, so a short file declaring
// billions of vertices would otherwise take all the memory there is.
#include "ambrel/MeshFileCheck.h"

#include <Norv/Image/Memory.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ambrel {

namespace {

// Where the header of a PLY must end.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// What the reader and the host's copy take per point and per face corner, and per
// byte of a file without counts (an OBJ: text of a few bytes a value), measured
// on files of a million triangles with some room.
constexpr long double kBytesPerPoint = 160;
constexpr long double kBytesPerCorner = 120;
constexpr long double kBytesPerTextByte = 24;

std::string text(std::uint64_t n) { return std::to_string(n); }

struct Fail {
    std::string why;
};

// Not std::isspace: its locale lookup a byte was most of a text body's walk.
inline bool blank(int c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }

// Reads forwards through the bytes in blocks; asks `stop` every few megabytes.
class Cursor {
public:
    Cursor(const MeshBytes& bytes, std::uint64_t at, const std::function<bool()>& stop,
           const std::function<void(double)>& progress)
        : bytes_(bytes), at_(at), start_(at), stop_(stop), progress_(progress)
    {}
    bool stopped() const { return stopped_; }
    std::uint64_t offset() const { return at_ - (end_ - next_); }
    // The next byte, or -1 at the end (or once stopped).
    int get()
    {
        if (next_ == end_ && !fill())
            return -1;
        return static_cast<unsigned char>(buffer_[next_++]);
    }
    // Skips n bytes; false when the file ends first.
    bool skip(std::uint64_t n)
    {
        const std::uint64_t inBuffer = end_ - next_;
        if (n <= inBuffer) {
            next_ += static_cast<std::size_t>(n);
            return true;
        }
        const std::uint64_t target = offset() + n;
        next_ = end_ = 0;
        at_ = target;
        if (target > bytes_.size())
            return false;
        return !checkStop();
    }
    // The next byte without taking it, or -1.
    int peek()
    {
        if (next_ == end_ && !fill())
            return -1;
        return static_cast<unsigned char>(buffer_[next_]);
    }
    // Past blank lines to the next value; false at the end.
    bool nextLine()
    {
        int c;
        while ((c = peek()) >= 0 && blank(c))
            ++next_;
        return c >= 0;
    }
    // Past the next value of the current line, into `word` when given; false at the
    // line's end. Runs over the buffer itself: this is most of a text body's walk.
    bool wordInLine(std::string* word)
    {
        if (word)
            word->clear();
        for (;;) {
            if (next_ == end_ && !fill())
                return false;
            const char *b = buffer_ + next_, *e = buffer_ + end_;
            while (b < e && *b != '\n' && blank(*b))
                ++b;
            next_ = static_cast<std::size_t>(b - buffer_);
            if (b < e)
                break;
        }
        if (buffer_[next_] == '\n')
            return false;
        for (;;) {
            const char *start = buffer_ + next_, *b = start, *e = buffer_ + end_;
            while (b < e && !blank(*b))
                ++b;
            if (word)
                word->append(start, std::min<std::size_t>(static_cast<std::size_t>(b - start),
                                                          64 - std::min<std::size_t>(word->size(), 64)));
            next_ = static_cast<std::size_t>(b - buffer_);
            if (b < e || !fill())
                return true;
        }
    }

    void endLine()
    {
        int c;
        while ((c = get()) >= 0 && c != '\n')
            ;
    }

private:
    bool checkStop()
    {
        if (at_ - lastAsked_ < (std::uint64_t(4) << 20))
            return false;
        lastAsked_ = at_;
        if (progress_ && bytes_.size() > start_)
            progress_(static_cast<double>(at_ - start_) / static_cast<double>(bytes_.size() - start_));
        if (stop_ && stop_())
            stopped_ = true;
        return stopped_;
    }
    bool fill()
    {
        if (stopped_ || checkStop())
            return false;
        next_ = 0;
        end_ = bytes_.read(at_, buffer_, sizeof buffer_);
        at_ += end_;
        return end_ > 0;
    }

    const MeshBytes& bytes_;
    std::uint64_t at_, start_, lastAsked_ = 0;
    const std::function<bool()>& stop_;
    const std::function<void(double)>& progress_;
    char buffer_[1 << 16];
    std::size_t next_ = 0, end_ = 0;
    bool stopped_ = false;
};

// A count as a header writes it: digits only, below 2^32 (the reader's counts).
std::uint64_t wholeCount(const std::string& word, const std::string& what)
{
    bool digits = !word.empty() && word.size() <= 19;
    for (char c : word)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (!digits)
        throw Fail{"its count of " + what + " '" + word + "' is not a whole number from 0 up"};
    const std::uint64_t n = std::stoull(word);
    if (n > 0xffffffffull)
        throw Fail{"declares " + word + " " + what + ", more than the reader can count"};
    return n;
}

std::string plural(const std::string& element)
{
    if (element == "vertex")
        return "vertices";
    if (element == "face")
        return "faces";
    return "'" + element + "' elements";
}

// Bytes of a PLY scalar type, 0 for a name that is none.
int scalarBytes(const std::string& type)
{
    static const std::pair<const char*, int> types[] = {{"char", 1},  {"uchar", 1},   {"int8", 1},   {"uint8", 1},
                                                        {"short", 2}, {"ushort", 2},  {"int16", 2},  {"uint16", 2},
                                                        {"int", 4},   {"uint", 4},    {"int32", 4},  {"uint32", 4},
                                                        {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
    for (const auto& t : types)
        if (type == t.first)
            return t.second;
    return 0;
}

struct PlyProperty {
    int bytes = 0;     // scalar, or the items of a list
    int listBytes = 0; // the list's count, 0 for a scalar
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

struct Header {
    std::vector<PlyElement> elements;
    int format = 0; // 0 ascii, 1 little-endian, 2 big-endian
    std::uint64_t bodyStart = 0;
};

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

Header plyHeader(const MeshBytes& bytes)
{
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kHeaderLimit)), '\0');
    head.resize(bytes.read(0, head.data(), head.size()));
    Header h;
    std::size_t at = 0;
    bool sawFormat = false;
    for (int line = 0;; ++line) {
        const std::size_t end = head.find('\n', at);
        if (end == std::string::npos)
            throw Fail{bytes.size() > kHeaderLimit ? "its header has no end_header within its first 64 KiB"
                                                   : "its header ends before end_header"};
        const std::vector<std::string> w = words(head.substr(at, end - at));
        at = end + 1;
        if (line == 0)
            continue; // "ply"
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info")
            continue;
        if (w[0] == "end_header") {
            if (!sawFormat)
                throw Fail{"its header has no format line"};
            h.bodyStart = at;
            return h;
        }
        if (w[0] == "format") {
            static const char* const formats[] = {"ascii", "binary_little_endian", "binary_big_endian"};
            const auto found = w.size() >= 2 ? std::find(std::begin(formats), std::end(formats), w[1]) : nullptr;
            if (!found || found == std::end(formats))
                throw Fail{"its format '" + (w.size() >= 2 ? w[1] : std::string()) + "' is none of PLY's"};
            h.format = static_cast<int>(found - std::begin(formats));
            sawFormat = true;
        } else if (w[0] == "element") {
            if (w.size() < 3)
                throw Fail{"its header has an element line without a count"};
            h.elements.push_back({w[1], wholeCount(w[2], plural(w[1])), {}});
        } else if (w[0] == "property") {
            if (h.elements.empty())
                throw Fail{"its header has a property before any element"};
            PlyProperty p;
            if (w.size() >= 5 && w[1] == "list") {
                p.listBytes = scalarBytes(w[2]);
                p.bytes = scalarBytes(w[3]);
                if (!p.listBytes || !p.bytes)
                    throw Fail{"its property '" + w[4] + "' has a type that is none of PLY's"};
            } else if (w.size() >= 3) {
                p.bytes = scalarBytes(w[1]);
                if (!p.bytes)
                    throw Fail{"its property '" + w[2] + "' has a type that is none of PLY's"};
            } else {
                throw Fail{"its header has a property line without a type and a name"};
            }
            h.elements.back().properties.push_back(p);
        }
    }
}

// The fewest bytes a row of the element takes: two a value in text (a digit and a
// separator), the exact sizes in binary with every list empty.
std::uint64_t rowBytes(const PlyElement& e, int format)
{
    std::uint64_t n = 0;
    for (const PlyProperty& p : e.properties)
        n += format == 0 ? 2 : static_cast<std::uint64_t>(p.listBytes ? p.listBytes : p.bytes);
    // A row of nothing is still a line, and costs the reader memory all the same.
    return std::max<std::uint64_t>(n, 1);
}

bool hasList(const PlyElement& e)
{
    return std::any_of(e.properties.begin(), e.properties.end(), [](const PlyProperty& p) { return p.listBytes != 0; });
}

// Counts that cannot fit the body fail before anything reads them.
void checkPlyCounts(const Header& h, std::uint64_t fileSize, long double& memory)
{
    // The last value of a text file may end without a separator.
    std::uint64_t room = fileSize - h.bodyStart + (h.format == 0 ? 1 : 0);
    for (const PlyElement& e : h.elements) {
        const std::uint64_t each = rowBytes(e, h.format);
        const std::uint64_t most = room / each;
        if (e.count > most)
            throw Fail{"declares " + text(e.count) + " " + plural(e.name) + ", the file can hold at most " +
                       text(most)};
        room -= e.count * each;
        memory += static_cast<long double>(e.count) * (hasList(e) ? 3 * kBytesPerCorner : kBytesPerPoint);
    }
}

std::uint64_t unsignedOf(const unsigned char* b, int n, bool bigEndian)
{
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<std::uint64_t>(b[bigEndian ? n - 1 - i : i]) << (8 * i);
    return v;
}

// A list's count as a number of items; a negative signed count is refused.
std::uint64_t listCount(const unsigned char* b, int n, bool bigEndian, bool isSigned)
{
    std::uint64_t v = unsignedOf(b, n, bigEndian);
    if (isSigned && n < 8 && (v >> (8 * n - 1)) & 1)
        throw Fail{"a list in its body has a negative length"};
    return v;
}

// Walks the body row by row, so that a body ending before the header's counts
// fails here instead of giving fewer triangles without a word.
bool walkPlyBody(const MeshBytes& bytes, const Header& h, const std::function<bool()>& stop,
                 const std::function<void(double)>& progress, long double& memory)
{
    Cursor in(bytes, h.bodyStart, stop, progress);
    std::string w;
    unsigned char b[8];
    for (const PlyElement& e : h.elements) {
        // Binary rows of one size: the counts' check has seen that they fit.
        if (h.format != 0 && !hasList(e)) {
            const std::uint64_t each = e.properties.empty() ? 0 : rowBytes(e, h.format);
            const std::uint64_t left = bytes.size() - std::min(bytes.size(), in.offset());
            if (each && e.count > left / each)
                throw Fail{"ends after " + text(left / each) + " of its " + text(e.count) + " " + plural(e.name)};
            in.skip(e.count * each);
            if (in.stopped())
                return false;
            continue;
        }
        for (std::uint64_t row = 0; row < e.count; ++row) {
            // Text has a row a line; the reader takes a line that ends early (as files
            // that leave a list out of their rows do), but not a body that ends.
            if (h.format == 0 && !in.nextLine() && !in.stopped())
                throw Fail{"ends after " + text(row) + " of its " + text(e.count) + " " + plural(e.name)};
            bool shortLine = false;
            for (const PlyProperty& p : e.properties) {
                std::uint64_t items = 0;
                bool ok = true;
                if (h.format == 0) {
                    ok = in.wordInLine(p.listBytes ? &w : nullptr);
                    if (ok && p.listBytes) {
                        bool digits = !w.empty() && w.size() <= 9;
                        for (char c : w)
                            digits = digits && std::isdigit(static_cast<unsigned char>(c));
                        if (!digits)
                            throw Fail{"the length '" + w + "' of a list in " + e.name + " " + text(row) +
                                       " is not a whole number from 0 up"};
                        items = std::stoull(w);
                        for (std::uint64_t i = 0; i < items && ok; ++i)
                            ok = in.wordInLine(nullptr);
                    }
                } else if (p.listBytes) {
                    for (int i = 0; i < p.listBytes && ok; ++i) {
                        const int c = in.get();
                        ok = c >= 0;
                        b[i] = static_cast<unsigned char>(c);
                    }
                    if (ok) {
                        items = listCount(b, p.listBytes, h.format == 2, false);
                        ok = in.skip(items * static_cast<std::uint64_t>(p.bytes));
                    }
                } else {
                    ok = in.skip(static_cast<std::uint64_t>(p.bytes));
                }
                if (p.listBytes)
                    memory += static_cast<long double>(items > 3 ? items - 3 : 0) * kBytesPerCorner;
                // A short line is the last one when nothing but blanks follows it.
                shortLine = !ok && h.format == 0;
                if (!ok && (!shortLine || !in.nextLine()) && !in.stopped())
                    throw Fail{"ends after " + text(row) + " of its " + text(e.count) + " " + plural(e.name)};
                if (in.stopped())
                    return false;
                if (!ok)
                    break;
            }
            if (h.format == 0 && !shortLine)
                in.endLine();
        }
    }
    return true;
}

void checkPly(const MeshBytes& bytes, const std::function<bool()>& stop, const std::function<void(double)>& progress,
              MeshFileVerdict& verdict, long double& memory)
{
    const Header h = plyHeader(bytes);
    checkPlyCounts(h, bytes.size(), memory);
    const std::string tooMuch = Norv::Image::Memory::sizeProblem("reading it", memory);
    if (!tooMuch.empty())
        throw Fail{tooMuch};
    verdict.stopped = !walkPlyBody(bytes, h, stop, progress, memory);
}

// A binary STL: an 80-byte header, a count, 50 bytes a triangle. A file that starts
// with "solid" is text, unless its size is exactly that of a binary one.
void checkStl(const MeshBytes& bytes, long double& memory)
{
    unsigned char head[84] = {};
    const std::size_t n = bytes.read(0, head, sizeof head);
    std::size_t first = 0;
    while (first < n && std::isspace(head[first]))
        ++first;
    const bool solid = n - first >= 5 && std::memcmp(head + first, "solid", 5) == 0;
    if (n < 84) {
        if (!solid)
            throw Fail{"is shorter than the 84 bytes of a binary STL header"};
        memory += static_cast<long double>(bytes.size()) * kBytesPerTextByte;
        return;
    }
    const std::uint64_t count = unsignedOf(head + 80, 4, false);
    const std::uint64_t most = (bytes.size() - 84) / 50;
    if (solid && 84 + 50 * count != bytes.size()) {
        memory += static_cast<long double>(bytes.size()) * kBytesPerTextByte;
        return;
    }
    if (count > most)
        throw Fail{"declares " + text(count) + " triangles, the file can hold at most " + text(most)};
    memory += static_cast<long double>(count) * 3 * (kBytesPerPoint + kBytesPerCorner);
}

// OFF: "OFF" (with its optional prefixes), then the counts of vertices, faces and
// edges, then a vertex a line (three values) and a face a line (a count and corners).
void checkOff(const MeshBytes& bytes, long double& memory)
{
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kHeaderLimit)), '\0');
    head.resize(bytes.read(0, head.data(), head.size()));
    std::vector<std::string> counts;
    std::size_t at = 0, bodyStart = 0;
    bool sawTag = false;
    while (counts.size() < 3 && at < head.size()) {
        std::size_t end = head.find('\n', at);
        const bool lastLine = end == std::string::npos;
        if (lastLine)
            end = head.size();
        std::string line = head.substr(at, end - at);
        at = end + 1;
        line = line.substr(0, line.find('#'));
        for (const std::string& w : words(line)) {
            if (!sawTag) {
                sawTag = true;
                std::string tag = w;
                for (char& c : tag)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                if (tag.size() >= 3 && tag.compare(tag.size() - 3, 3, "OFF") == 0)
                    continue;
            }
            if (counts.size() < 3)
                counts.push_back(w);
        }
        bodyStart = std::min<std::size_t>(at, head.size());
        if (lastLine)
            break;
    }
    if (counts.size() < 2)
        throw Fail{bytes.size() > kHeaderLimit ? "has no counts of vertices and faces within its first 64 KiB"
                                               : "has no counts of vertices and faces"};
    const std::uint64_t vertices = wholeCount(counts[0], "vertices");
    const std::uint64_t faces = wholeCount(counts[1], "faces");
    // Two bytes a value: a vertex has three, a face at least a count and three corners.
    const std::uint64_t room = bytes.size() - bodyStart + 1;
    if (vertices > room / 6)
        throw Fail{"declares " + text(vertices) + " vertices, the file can hold at most " + text(room / 6)};
    const std::uint64_t left = room - vertices * 6;
    if (faces > left / 8)
        throw Fail{"declares " + text(faces) + " faces, the file can hold at most " + text(left / 8)};
    memory +=
        static_cast<long double>(vertices) * kBytesPerPoint + static_cast<long double>(faces) * 3 * kBytesPerCorner;
}

// GLB: a 12-byte header (magic, version, length) and chunks of a length and a
// type; version 1 has one content length after the header instead.
void checkGlb(const MeshBytes& bytes, long double& memory)
{
    unsigned char head[20] = {};
    const std::size_t n = bytes.read(0, head, sizeof head);
    if (n < 12)
        throw Fail{"is shorter than the 12 bytes of a GLB header"};
    const std::uint64_t version = unsignedOf(head + 4, 4, false);
    const std::uint64_t length = unsignedOf(head + 8, 4, false);
    if (length > bytes.size())
        throw Fail{"declares " + text(length) + " bytes, the file has " + text(bytes.size())};
    if (version == 1) {
        if (n < 20)
            throw Fail{"is shorter than the 20 bytes of a GLB header"};
        const std::uint64_t content = unsignedOf(head + 12, 4, false);
        if (content > length - 20)
            throw Fail{"declares a content of " + text(content) + " bytes, the file holds " + text(length - 20) +
                       " after its header"};
    } else {
        std::uint64_t at = 12;
        for (int chunk = 0; at + 8 <= length; ++chunk) {
            unsigned char c[8];
            if (bytes.read(at, c, 8) < 8)
                break;
            const std::uint64_t size = unsignedOf(c, 4, false);
            if (size > length - at - 8)
                throw Fail{"declares a chunk " + text(chunk) + " of " + text(size) + " bytes, the file holds " +
                           text(length - at - 8) + " after it"};
            at += 8 + size;
        }
    }
    memory += static_cast<long double>(bytes.size()) * 4;
}

// Whether the first bytes, past any line ends when `pastLineEnds`, are `what` in either
// case. The reader takes a file by these bytes whatever its name: "ply" starting the
// first line ("PLY", "plyx" and one line end before it too), "off" starting the file.
bool startsAs(const MeshBytes& bytes, const char* what, bool pastLineEnds)
{
    char head[64];
    const std::size_t got = bytes.read(0, head, sizeof head), n = std::strlen(what);
    std::size_t at = 0;
    while (pastLineEnds && at < got && (head[at] == '\n' || head[at] == '\r'))
        ++at;
    if (got - at < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(head[at + i])) != what[i])
            return false;
    return true;
}

bool startsWith(const MeshBytes& bytes, const char* what)
{
    const std::size_t n = std::strlen(what);
    std::string head(n, '\0');
    return bytes.read(0, head.data(), n) == n && head == what;
}

class FileBytes : public MeshBytes {
public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got =
                ::pread(fd_, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    int fd_;
    std::uint64_t size_;
};

class StringBytes : public MeshBytes {
public:
    explicit StringBytes(const std::string& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(std::uint64_t offset, void* out, std::size_t n) const override
    {
        if (offset >= bytes_.size())
            return 0;
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - offset));
        std::memcpy(out, bytes_.data() + offset, n);
        return n;
    }

private:
    const std::string& bytes_;
};

} // namespace

MeshFileVerdict checkMeshBytes(const std::string& bytes, const std::string& extension,
                               const std::function<bool()>& stop, const std::function<void(double)>& progress)
{
    return checkMeshBytes(StringBytes(bytes), extension, stop, progress);
}

MeshFileVerdict checkMeshBytes(const MeshBytes& bytes, const std::string& extension, const std::function<bool()>& stop,
                               const std::function<void(double)>& progress)
{
    MeshFileVerdict verdict;
    long double memory = 0;
    try {
        // The reader takes a file by its name first: a binary STL's header is free text
        // and may well start "ply" or "off".
        if (extension == ".stl")
            checkStl(bytes, memory);
        else if (startsAs(bytes, "ply", true))
            checkPly(bytes, stop, progress, verdict, memory);
        else if (startsWith(bytes, "glTF"))
            checkGlb(bytes, memory);
        else if (extension == ".off" || startsAs(bytes, "off", false))
            checkOff(bytes, memory);
        else if (extension == ".ply")
            throw Fail{"does not start with the line \"ply\""};
        else if (extension == ".glb")
            throw Fail{"does not start with the GLB magic \"glTF\""};
        else
            memory += static_cast<long double>(bytes.size()) * kBytesPerTextByte;
        if (verdict.problem.empty() && !verdict.stopped)
            verdict.problem = Norv::Image::Memory::sizeProblem("reading it", memory);
    } catch (const Fail& f) {
        verdict.problem = f.why;
    }
    return verdict;
}

MeshFileVerdict checkMeshFile(const std::string& path, const std::function<bool()>& stop,
                              const std::function<void(double)>& progress)
{
    MeshFileVerdict verdict;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        verdict.problem = std::strerror(errno);
        return verdict;
    }
    if (S_ISDIR(st.st_mode))
        verdict.problem = "it is a folder";
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        verdict.problem = "it is a device";
    else if (S_ISFIFO(st.st_mode))
        verdict.problem = "it is a FIFO (a named pipe)";
    else if (S_ISSOCK(st.st_mode))
        verdict.problem = "it is a socket";
    else if (!S_ISREG(st.st_mode))
        verdict.problem = "it is not a regular file";
    if (!verdict.problem.empty())
        return verdict;
    // Not blocking: the file may have been swapped for a FIFO since the stat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        verdict.problem = std::strerror(errno);
        return verdict;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        verdict.problem = "it is not a regular file";
        return verdict;
    }
    std::string extension;
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos)
        for (std::size_t i = dot; i < path.size(); ++i)
            extension.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(path[i]))));
    const FileBytes bytes(fd, static_cast<std::uint64_t>(opened.st_size));
    verdict = checkMeshBytes(bytes, extension, stop, progress);
    ::close(fd);
    return verdict;
}

} // namespace Ambrel
