// Geometry files through assimp: polygons as the file has them (no
// triangulation), points shared by position, corner normals, uvs and colours.
#include "MeshCodec.h"

#include <assimp/DefaultIOSystem.h>
#include <assimp/IOStream.hpp>
#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace Ambrel {

namespace {

// Points are shared by exact position (bit for bit), -0 and 0 alike.
struct Key {
    // Comparing bits rather than floats lets a coordinate that is NaN match itself when its bits
    // are the same; with == on floats it would match nothing, and each such vertex would become a
    // new point.
    std::uint32_t bits[3];
    bool operator==(const Key& o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};

Key keyOf(float x, float y, float z)
{
    Key k;
    // Adding 0.0f turns -0 into 0 and leaves other numbers as they are, so both zeros give the
    // same bits here. A build option that lets the compiler drop the addition would split points
    // at -0 from points at 0.
    const float v[3] = {x + 0.0f, y + 0.0f, z + 0.0f};
    std::memcpy(k.bits, v, sizeof k.bits);
    return k;
}

std::uint64_t hashOf(const Key& k)
{
    // The two multiplications carry differences upwards, so the last step folds the upper half
    // into the lower. That fold leaves the upper half itself unchanged: PointIndex takes the start
    // slot from the low bits and the tag from the high ones.
    std::uint64_t h = (std::uint64_t(k.bits[0]) << 32 | k.bits[1]) * 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 29) ^ k.bits[2]) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

// Open addressing over the points already kept: a slot holds the upper half of the key's
// hash and the point's number, so that most probes that miss do not read the point.
class PointIndex {
public:
    // `points` is held by reference and should be empty here, because the table starts empty and a
    // new point is numbered by the vector's size. The capacity is a power of two, so that `& (size
    // - 1)` can stand for a remainder, and at least twice `expected`: 100 expected points give 256
    // slots.
    PointIndex(std::vector<float>& points, std::size_t expected) : points_(points)
    {
        std::size_t capacity = 16;
        while (capacity < 2 * expected)
            capacity *= 2;
        slots_.assign(capacity, kFree);
    }

    // Asks for the slot where (x, y, z) starts its probe, some points before finding it:
    // the table is far larger than the caches. (GCC 12 drops __builtin_prefetch here as
    // dead code.)
    void prefetch(float x, float y, float z) const
    {
        // Must work out the same start slot as find(), or the wrong cache line is fetched. It is
        // only a hint: a table that grows in between makes it useless but does no harm.
        const std::uint64_t* slot = slots_.data() + (hashOf(keyOf(x, y, z)) & (slots_.size() - 1));
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("prefetcht0 %0" : : "m"(*slot));
#else
        __builtin_prefetch(slot);
#endif
    }

    // The number of the point at (x, y, z), added to `points` when it is new.
    unsigned find(float x, float y, float z)
    {
        // Probes from the key's start slot to the first free one. The probe ends because the table
        // is kept at most half full, so a free slot is there to be met.
        const Key key = keyOf(x, y, z);
        const std::uint64_t h = hashOf(key);
        const std::uint64_t tag = h & ~std::uint64_t(0xffffffff);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == kFree)
                break;
            // An equal tag only makes a match likely, since different keys can share the upper
            // half of their hash; the coordinates of the kept point decide. They go through keyOf
            // again because points_ holds them as they came, perhaps with a -0.
            if ((slot & ~std::uint64_t(0xffffffff)) == tag) {
                const unsigned p = static_cast<unsigned>(slot);
                if (keyOf(points_[3 * std::size_t(p)], points_[3 * std::size_t(p) + 1],
                          points_[3 * std::size_t(p) + 2]) == key)
                    return p;
            }
        }
        const unsigned p = static_cast<unsigned>(points_.size() / 3);
        points_.insert(points_.end(), {x, y, z});
        // Grows before the new point has a slot, so grow() moves only the older ones and place()
        // below adds this one once. With 16 slots the ninth point (p = 8) gives 18 > 16 and the
        // table goes to 32. The mask has to be taken again, as the start slot depends on the new
        // size.
        if (2 * (std::size_t(p) + 1) > slots_.size()) {
            grow();
            mask = slots_.size() - 1;
        }
        place(tag | p, h & mask);
        return p;
    }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t(0);

    // Takes the first free slot from `i` on without comparing keys, so the caller must know that
    // the point is not in the table yet.
    void place(std::uint64_t slot, std::size_t i)
    {
        const std::size_t mask = slots_.size() - 1;
        while (slots_[i] != kFree)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }

    // Doubles the table and places each slot again. A slot keeps only the upper half of the hash,
    // while its position comes from the low bits, so the hash is worked out anew from the point's
    // coordinates.
    void grow()
    {
        std::vector<std::uint64_t> old(2 * slots_.size(), kFree);
        old.swap(slots_);
        for (std::uint64_t slot : old)
            if (slot != kFree) {
                const std::size_t p = static_cast<unsigned>(slot);
                const std::uint64_t h = hashOf(keyOf(points_[3 * p], points_[3 * p + 1], points_[3 * p + 2]));
                place(slot, h & (slots_.size() - 1));
            }
    }

    std::vector<float>& points_;
    std::vector<std::uint64_t> slots_;
};

// A file as the reader is handed it: pieces of text and of the file, in order.
struct Piece {
    // A piece with `length` 0 counts as text even when the text is empty; it then adds no bytes.
    std::string text;                   // when `length` is 0
    std::uint64_t from = 0, length = 0; // bytes of the file
};

// A read-only stream that shows the pieces as one continuous file. Positions and sizes given to
// the reader are those of the joined pieces, not of the file on disk.
class PiecesStream : public Assimp::IOStream {
public:
    // Takes over `f` and closes it when the stream is deleted, so the caller must not close it
    // after this.
    PiecesStream(std::FILE* f, std::vector<Piece> pieces) : f_(f), pieces_(std::move(pieces))
    {
        for (const Piece& p : pieces_)
            size_ += p.length ? p.length : p.text.size();
    }
    ~PiecesStream() override { std::fclose(f_); }
    size_t Read(void* buffer, size_t size, size_t count) override
    {
        if (!size || !count)
            return 0;
        char* out = static_cast<char*>(buffer);
        // Cut to what is left of the joined pieces, so a read at the end gets 0 bytes.
        const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(size) * count, size_ - std::min(size_, at_));
        std::uint64_t got = 0, start = 0;
        for (const Piece& p : pieces_) {
            const std::uint64_t n = p.length ? p.length : p.text.size();
            // `start` is where this piece begins in the joined stream. With 100 bytes of text
            // followed by 50 bytes of the file from offset 500, reading 20 bytes at 90 takes 10
            // from the text at 90, then 10 from the file at 500.
            if (got < want && at_ + got < start + n) {
                const std::uint64_t in = at_ + got - start, take = std::min(n - in, want - got);
                if (!p.length) {
                    // The file's own position says nothing about at_, so each piece of the file is
                    // sought before it is read. When that fails or comes up short, the piece's
                    // bytes are not counted and at_ stays at the end of the last full copy.
                    std::memcpy(out + got, p.text.data() + in, take);
                } else if (fseeko(f_, static_cast<off_t>(p.from + in), SEEK_SET) != 0 ||
                           std::fread(out + got, 1, take, f_) != take) {
                    break;
                }
                got += take;
            }
            start += n;
        }
        at_ += got;
        // As with fread, the result is a number of whole items, though at_ has moved by bytes: 10
        // bytes read as items of 4 return 2.
        return static_cast<size_t>(got / size);
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        // From the end, the unsigned offset counts backwards and stops at the start of the stream.
        // Going exactly to size_ is allowed; going past it fails and leaves the position where it
        // was.
        const std::uint64_t base = origin == aiOrigin_CUR ? at_ : origin == aiOrigin_END ? size_ : 0;
        const std::uint64_t to = origin == aiOrigin_END ? base - std::min<std::uint64_t>(base, offset) : base + offset;
        if (to > size_)
            return aiReturn_FAILURE;
        at_ = to;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return static_cast<size_t>(at_); }
    size_t FileSize() const override { return static_cast<size_t>(size_); }
    void Flush() override {}

private:
    std::FILE* f_;
    std::vector<Piece> pieces_;
    std::uint64_t size_ = 0, at_ = 0;
};

// Bytes of a PLY scalar type, 0 for a name that is none.
int plyTypeBytes(const std::string& type)
{
    // The order carries the sizes: the first four names are 1 byte, the next four 2, the next six
    // 4 and the last two 8. A name put elsewhere in the list changes the bounds in the loop below.
    static const char* const names[] = {"char", "uchar", "int8",  "uint8",  "short", "ushort",  "int16",  "uint16",
                                        "int",  "uint",  "int32", "uint32", "float", "float32", "double", "float64"};
    for (int i = 0; i < 16; ++i)
        if (type == names[i])
            return i < 4 ? 1 : i < 8 ? 2 : i < 14 ? 4 : 8;
    return 0;
}

// One element of a PLY header. `from` and `to` are offsets in the whole file, `to` being one past
// the last byte; both stay 0 until findRows sets them.
struct PlyElement {
    std::string name, lines;                     // its header lines
    std::uint64_t count = 0, from = 0, to = 0;   // rows; its bytes in the body
    std::vector<std::pair<int, int>> properties; // list count bytes (0: a scalar), value bytes
};

// Finds where each element's rows lie in the body (one line a row in text, blank lines
// between them), from `at` on.
bool findRows(std::FILE* f, std::uint64_t at, std::uint64_t size, int format, std::vector<PlyElement>& elements)
{
    // `format` is 0 for text, 1 for little-endian and 2 for big-endian binary. `at` is kept equal
    // to the file's read position throughout, since it becomes the elements' bounds. False means
    // that the rows do not fit in the file or that it could not be sought.
    if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0)
        return false;
    const auto get = [&]() {
        const int c = std::getc(f);
        at += c == EOF ? 0 : 1;
        return c;
    };
    for (PlyElement& e : elements) {
        e.from = at;
        const bool lists = std::any_of(e.properties.begin(), e.properties.end(), [](auto p) { return p.first; });
        // Binary rows without lists all have the same length, so they are skipped in one step:
        // three floats and three uchars make 15 bytes, and 1000 rows 15000.
        if (format != 0 && !lists) {
            std::uint64_t row = 0;
            for (const auto& p : e.properties)
                row += std::uint64_t(p.second);
            // Dividing what is left by the row length, instead of multiplying by the count, keeps
            // a huge count in the header from overflowing.
            if (row && e.count > (size - at) / row)
                return false;
            at += e.count * row;
            if (fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0)
                return false;
        }
        for (std::uint64_t row = 0; row < e.count && (format == 0 || lists);) {
            if (format == 0) {
                bool blank = true;
                for (int c = get(); c != '\n'; c = get()) {
                    // The end of the file may close a last row that has no line end, but with
                    // nothing on the line there are fewer rows than the header promised.
                    if (c == EOF) {
                        if (blank)
                            return false;
                        break;
                    }
                    blank = blank && std::isspace(c);
                }
                // A blank line is passed over without counting, so its bytes fall in the range of
                // the element whose next row is being sought.
                row += blank ? 0 : 1;
                continue;
            }
            // A row with a list has to be walked to learn its length: a uchar count of 4 followed
            // by four ints takes 1 + 16 bytes, a count of 3 only 1 + 12.
            for (const auto& [countBytes, valueBytes] : e.properties) {
                std::uint64_t n = 1;
                if (countBytes) {
                    unsigned char b[8];
                    n = 0;
                    for (int i = 0; i < countBytes; ++i) {
                        const int c = get();
                        if (c == EOF)
                            return false;
                        b[i] = static_cast<unsigned char>(c);
                    }
                    // Puts the count together from its lowest byte up, which is the last one in a
                    // big-endian file: the bytes 00 04 give b[1] = 4 unshifted and b[0] = 0
                    // shifted by 8, so 4.
                    for (int i = 0; i < countBytes; ++i)
                        n |= std::uint64_t(b[format == 2 ? countBytes - 1 - i : i]) << (8 * i);
                }
                for (std::uint64_t k = 0; k < n * std::uint64_t(valueBytes); ++k)
                    if (get() == EOF)
                        return false;
            }
            ++row;
        }
        e.to = at;
    }
    return true;
}

// The reader loses its place in a PLY header at a comment or obj_info line after the
// format line (an element's properties after one go missing, or the element itself), and
// refuses faces that come before the vertices. It is handed the file with those lines
// left out and, where needed, the vertices moved ahead (their header lines and their
// rows); false when the file needs neither or is no PLY it could read anyway.
bool plyForTheReader(std::FILE* f, std::uint64_t size, std::vector<Piece>& pieces)
{
    // The whole header has to lie in the first 64 KiB. If end_header is not found in them, the
    // result is false and the file is read as it is.
    std::string head(65536, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), f));
    if (head.size() < 3 || (head.compare(0, 3, "ply") != 0 && head.compare(0, 3, "PLY") != 0))
        return false;
    std::string header, last;
    std::vector<PlyElement> elements;
    int format = -1;
    bool dropped = false;
    std::uint64_t bodyStart = 0;
    for (std::size_t at = 0; !bodyStart;) {
        const std::size_t end = head.find('\n', at);
        if (end == std::string::npos)
            return false;
        const std::string line = head.substr(at, end + 1 - at);
        at = end + 1;
        std::vector<std::string> w;
        for (std::size_t i = 0; (i = line.find_first_not_of(" \t\r\n", i)) != std::string::npos;) {
            const std::size_t j = std::min(line.find_first_of(" \t\r\n", i), line.size());
            w.push_back(line.substr(i, j - i));
            i = j;
        }
        // The header is gathered in three parts so that elements can change places: `header` for
        // what precedes the first element, each element's own `lines`, and `last` for end_header.
        if (header.empty()) {
            header = line; // "ply"
        } else if (!w.empty() && (w[0] == "comment" || w[0] == "obj_info")) {
            dropped = true;
        } else if (!w.empty() && w[0] == "end_header") {
            last = line;
            bodyStart = at;
        } else if (!w.empty() && w[0] == "element") {
            // The count must be a plain number to its end; "12x" leaves `stop` at the x and the
            // file is not touched.
            char* stop = nullptr;
            const std::uint64_t count = w.size() >= 3 ? std::strtoull(w[2].c_str(), &stop, 10) : 0;
            if (w.size() < 3 || !stop || *stop)
                return false;
            elements.push_back({w[1], line, count, 0, 0, {}});
        } else if (!w.empty() && w[0] == "property" && !elements.empty()) {
            const bool list = w.size() >= 5 && w[1] == "list";
            const std::pair<int, int> p = list ? std::make_pair(plyTypeBytes(w[2]), plyTypeBytes(w[3]))
                                               : std::make_pair(0, w.size() >= 3 ? plyTypeBytes(w[1]) : 0);
            // A type of unknown size would make the row lengths wrong, so such a file is left
            // alone.
            if (!p.second || (list && !p.first))
                return false;
            elements.back().properties.push_back(p);
            elements.back().lines += line;
        } else if (elements.empty()) {
            if (w.size() >= 2 && w[0] == "format")
                format = w[1] == "ascii"                  ? 0
                         : w[1] == "binary_little_endian" ? 1
                         : w[1] == "binary_big_endian"    ? 2
                                                          : -1;
            header += line;
        } else {
            // A line of no known kind among the elements, a blank one included, cannot be assigned
            // to an element that may move, so the file goes to the reader unchanged.
            return false;
        }
    }
    const auto named = [&](const char* name) {
        return std::find_if(elements.begin(), elements.end(), [&](const PlyElement& e) { return e.name == name; });
    };
    const auto vertices = named("vertex"), faces = named("face");
    // Without a face element `faces` is end(), which does not lie before `vertices`, so nothing is
    // moved. The format must be known because findRows needs it to measure the rows.
    const bool reorder = format >= 0 && vertices != elements.end() && faces < vertices;
    if (!dropped && !reorder)
        return false;
    // When lines were only dropped, the body goes on as one piece from bodyStart, and its rows are
    // not looked at.
    std::uint64_t rest = bodyStart;
    bool endsInLine = true;
    if (reorder) {
        if (!findRows(f, bodyStart, size, format, elements))
            return false;
        // Has to be taken before the rotation, while the last element is still the last in the
        // file.
        rest = elements.back().to;
        // A text file may end without a line end. If its last row is the vertex "0 0 1" and moves
        // ahead of the face "3 0 1 2", the two would run together as "0 0 13 0 1 2".
        if (format == 0 && rest == size && size > 0 && fseeko(f, static_cast<off_t>(size - 1), SEEK_SET) == 0)
            endsInLine = std::getc(f) == '\n';
        // Brings the vertices to the front and keeps the order of the others: edge, face, vertex
        // becomes vertex, edge, face. The header lines and the rows are both written in this new
        // order below, so they still agree.
        std::rotate(elements.begin(), vertices, vertices + 1);
    }
    for (const PlyElement& e : elements)
        header += e.lines;
    // Pieces are added only from here on, past the last return of false, so a refused file leaves
    // `pieces` as it was.
    pieces.push_back({header + last});
    if (reorder)
        for (const PlyElement& e : elements) {
            if (e.to > e.from)
                pieces.push_back({"", e.from, e.to - e.from});
            // The file's last text row, without a line end, is not the last here.
            if (!endsInLine && e.to == size && e.to > e.from)
                pieces.push_back({"\n"});
        }
    // Whatever follows the last element's rows is passed on unchanged.
    if (size > rest)
        pieces.push_back({"", rest, size - rest});
    return true;
}

// Files that plyForTheReader has pieces for are opened as a PiecesStream; the rest, and files
// opened for writing, get assimp's ordinary stream. The first bytes decide, not the file's
// extension.
class PlyForTheReader : public Assimp::DefaultIOSystem {
public:
    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        if (std::FILE* f = std::strchr(mode, 'w') ? nullptr : std::fopen(file, "rb")) {
            std::vector<Piece> pieces;
            off_t size = -1;
            // The size comes from seeking to the end, so the file has to be rewound before its
            // header is read. On success the new stream owns `f`; otherwise it is closed and the
            // file opened again the ordinary way.
            if (fseeko(f, 0, SEEK_END) == 0 && (size = ftello(f)) >= 0 && fseeko(f, 0, SEEK_SET) == 0 &&
                plyForTheReader(f, static_cast<std::uint64_t>(size), pieces))
                return new PiecesStream(f, std::move(pieces));
            std::fclose(f);
        }
        return Assimp::DefaultIOSystem::Open(file, mode);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }
};

// Thrown by addNode to leave its recursion at once when the host asks to stop; readMeshFile
// catches it.
struct Stopped {};

// The reader's own steps are the first half of the work, the host's copy the second.
class Progress : public Assimp::ProgressHandler {
public:
    explicit Progress(const MeshReadProgress* p) : p_(p) {}
    bool Update(float percentage) override { return report(0.5f * std::min(std::max(percentage, 0.0f), 1.0f)); }
    bool report(float fraction)
    {
        // Once the host has answered false it is not asked again, and each later report is false
        // too. Without a callback nothing stops the work.
        stopped_ = stopped_ || (p_ && p_->update && !p_->update(p_->user, fraction));
        return !stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    const MeshReadProgress* p_;
    bool stopped_ = false;
};

// What the recursion over the nodes shares. `faces` is the number of faces in the scene's meshes
// and `done` the number visited so far; together they give the progress.
struct Copy {
    Progress& progress;
    MeshFileContents& out;
    PointIndex& points;
    bool normals = false, uvs = false, colours = false; // kept for every corner when any mesh has them
    std::size_t faces = 0, done = 0;
};

// Which corner values the nodes' meshes have.
void findCornerValues(const aiScene* scene, const aiNode* node, Copy& copy)
{
    // Has to run over the whole tree before addNode copies a face: if a later mesh switched
    // normals on, the corners already copied would have none and the arrays would no longer match.
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        copy.normals = copy.normals || mesh->HasNormals();
        copy.uvs = copy.uvs || mesh->HasTextureCoords(0);
        copy.colours = copy.colours || mesh->HasVertexColors(0);
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c)
        findCornerValues(scene, node->mChildren[c], copy);
}

void addNode(const aiScene* scene, const aiNode* node, const aiMatrix4x4& parent, Copy& copy)
{
    MeshFileContents& out = copy.out;
    // The parent's matrix stands on the left, so a vertex goes through its own node first and the
    // outer ones after.
    aiMatrix4x4 world = parent * node->mTransformation;
    aiMatrix3x3 normalMatrix(world);
    // The inverse transpose keeps normals at right angles to the surface under uneven scaling:
    // with x scaled by 2, (1, 1, 0) becomes (0.5, 1, 0), not (2, 1, 0). The length changes, so
    // normals are normalised afterwards.
    normalMatrix.Inverse().Transpose();
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        // Maps this mesh's vertex numbers to the shared points. It covers vertices that no face
        // uses, so their points are kept as well.
        std::vector<unsigned> local(mesh->mNumVertices);
        constexpr unsigned kAhead = 16;
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            if (v + kAhead < mesh->mNumVertices) {
                const aiVector3D q = world * mesh->mVertices[v + kAhead];
                copy.points.prefetch(q.x, q.y, q.z);
            }
            const aiVector3D p = world * mesh->mVertices[v];
            local[v] = copy.points.find(p.x, p.y, p.z);
        }
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            // The host is asked once in 65536 faces, to keep the calls cheap. With 131072 faces in
            // all, the first report is 0.5 + 0.5 * 0.5 = 0.75.
            if (++copy.done % 65536 == 0 &&
                !copy.progress.report(0.5f + 0.5f * static_cast<float>(copy.done) / static_cast<float>(copy.faces)))
                throw Stopped();
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices < 3) {
                // Points and lines are no surface; counted so the host can say so.
                if (face.mNumIndices == 2)
                    ++out.lines;
                else if (face.mNumIndices == 1)
                    ++out.pointMarks;
                continue;
            }
            bool inside = true;
            for (unsigned k = 0; k < face.mNumIndices; ++k)
                inside = inside && face.mIndices[k] < mesh->mNumVertices;
            // The check covers the whole face before anything is stored, so a skipped face leaves
            // faceCounts, corners and the corner values in step.
            if (!inside)
                continue;
            out.faceCounts.push_back(face.mNumIndices);
            for (unsigned k = 0; k < face.mNumIndices; ++k)
                out.corners.push_back(local[face.mIndices[k]]);
            // Each corner adds exactly three floats, as the arrays run parallel to `corners`. A
            // mesh without normals gets zeros, which NormalizeSafe leaves as zeros.
            if (copy.normals)
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const unsigned v = face.mIndices[k];
                    aiVector3D n = mesh->HasNormals() ? normalMatrix * mesh->mNormals[v] : aiVector3D(0, 0, 0);
                    n.NormalizeSafe();
                    out.normals.insert(out.normals.end(), {n.x, n.y, n.z});
                }
            // Four floats a corner, the last one 1. A mesh without uvs gets (0, 0, 0, 1).
            if (copy.uvs)
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const unsigned v = face.mIndices[k];
                    const aiVector3D t = mesh->HasTextureCoords(0) ? mesh->mTextureCoords[0][v] : aiVector3D(0, 0, 0);
                    out.uvs.insert(out.uvs.end(), {t.x, t.y, t.z, 1.0f});
                }
            // A mesh without colours gets opaque white.
            if (copy.colours)
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const unsigned v = face.mIndices[k];
                    const aiColor4D c = mesh->HasVertexColors(0) ? mesh->mColors[0][v] : aiColor4D(1, 1, 1, 1);
                    out.colours.insert(out.colours.end(), {c.r, c.g, c.b, c.a});
                }
        }
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c)
        addNode(scene, node->mChildren[c], world, copy);
}

bool copyScene(const aiScene* scene, MeshFileContents& out, Progress& progress)
{
    // The totals size the table and the arrays ahead of the copy. They count each mesh once, so a
    // mesh used by several nodes can still make them grow.
    std::size_t corners = 0, vertices = 0, faces = 0;
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        faces += scene->mMeshes[m]->mNumFaces;
        vertices += scene->mMeshes[m]->mNumVertices;
        for (unsigned f = 0; f < scene->mMeshes[m]->mNumFaces; ++f)
            corners += scene->mMeshes[m]->mFaces[f].mNumIndices;
    }
    PointIndex points(out.points, vertices);
    Copy copy{progress, out, points};
    copy.faces = faces;
    findCornerValues(scene, scene->mRootNode, copy);
    out.points.reserve(3 * vertices);
    out.faceCounts.reserve(faces);
    out.corners.reserve(corners);
    if (copy.normals)
        out.normals.reserve(3 * corners);
    if (copy.uvs)
        out.uvs.reserve(4 * corners);
    if (copy.colours)
        out.colours.reserve(4 * corners);
    // The root starts from the identity matrix. A stop leaves through the exception Stopped, so
    // returning from here means that the copy is complete.
    addNode(scene, scene->mRootNode, aiMatrix4x4(), copy);
    return true;
}

bool readMeshFile(const char* path, MeshFileContents& out, std::string& error, const MeshReadProgress* callbacks)
{
    // Emptied here for the early returns and again after an exception, so a failed read never
    // hands back half a mesh.
    out = MeshFileContents();
    try {
        Assimp::Importer importer;
        // The importer deletes its handler; the handler lives as long as `importer`.
        Progress& progress = *new Progress(callbacks);
        importer.SetProgressHandler(&progress);
        importer.SetIOHandler(new PlyForTheReader); // the importer deletes it too
        // Without aiProcess_ValidateDataStructure a damaged file could hand back indices
        // past the vertex arrays.
        const aiScene* scene = importer.ReadFile(path, aiProcess_ValidateDataStructure);
        // Asked before the scene is looked at, because a stopped read may also come back without a
        // scene and would then be reported as a damaged file.
        if (progress.stopped()) {
            error = "stopped";
            return false;
        }
        if (!scene || !scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE)) {
            error = importer.GetErrorString();
            // The importer's own words for a file with nothing to draw.
            if (error.find("contains no faces") != std::string::npos ||
                error.find("Unable to extract mesh data") != std::string::npos)
                error = "it holds no polygons (no faces)";
            else if (error.find("::mIndices[") != std::string::npos && error.find("out of range") != std::string::npos)
                error = "a face names a vertex the file does not have (" + error + ")";
            else if (error.find("aiScene::mNumMeshes is 0") != std::string::npos)
                error = "it holds no polygons (" + error + ")";
            // A scene that is there but incomplete can come without a message; the host still gets
            // a reason.
            if (error.empty())
                error = "the file holds no complete scene";
            return false;
        }
        // The scene belongs to `importer`, so everything has to be copied out before the importer
        // goes out of scope.
        return copyScene(scene, out, progress);
    } catch (const Stopped&) {
        error = "stopped";
    } catch (const std::bad_alloc&) {
        error = "std::bad_alloc";
    }
    out = MeshFileContents();
    return false;
}

} // namespace

} // namespace Ambrel

// C linkage gives the function a plain name to look up, and the visibility attribute keeps it
// exported even when the module is built with hidden symbols. The reader itself has no outside
// name and is reached only through this pointer.
extern "C" __attribute__((visibility("default"))) Ambrel::MeshFileReader ambrelMeshReader()
{
    return &Ambrel::readMeshFile;
}
