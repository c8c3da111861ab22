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
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace Ambrel {

namespace {

// Points are shared by exact position (bit for bit), -0 and 0 alike.
struct Key {
    std::uint32_t bits[3];
    bool operator==(const Key& o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};

Key keyOf(float x, float y, float z)
{
    Key k;
    const float v[3] = {x + 0.0f, y + 0.0f, z + 0.0f};
    std::memcpy(k.bits, v, sizeof k.bits);
    return k;
}

std::uint64_t hashOf(const Key& k)
{
    std::uint64_t h = (std::uint64_t(k.bits[0]) << 32 | k.bits[1]) * 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 29) ^ k.bits[2]) * 0xbf58476d1ce4e5b9ull;
    return h ^ (h >> 32);
}

// Open addressing over the points already kept: a slot holds the upper half of the key's
// hash and the point's number, so that most probes that miss do not read the point.
class PointIndex {
public:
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
        const Key key = keyOf(x, y, z);
        const std::uint64_t h = hashOf(key);
        const std::uint64_t tag = h & ~std::uint64_t(0xffffffff);
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == kFree)
                break;
            if ((slot & ~std::uint64_t(0xffffffff)) == tag) {
                const unsigned p = static_cast<unsigned>(slot);
                if (keyOf(points_[3 * std::size_t(p)], points_[3 * std::size_t(p) + 1],
                          points_[3 * std::size_t(p) + 2]) == key)
                    return p;
            }
        }
        const unsigned p = static_cast<unsigned>(points_.size() / 3);
        points_.insert(points_.end(), {x, y, z});
        if (2 * (std::size_t(p) + 1) > slots_.size()) {
            grow();
            mask = slots_.size() - 1;
        }
        place(tag | p, h & mask);
        return p;
    }

private:
    static constexpr std::uint64_t kFree = ~std::uint64_t(0);

    void place(std::uint64_t slot, std::size_t i)
    {
        const std::size_t mask = slots_.size() - 1;
        while (slots_[i] != kFree)
            i = (i + 1) & mask;
        slots_[i] = slot;
    }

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

// The reader loses its place in a PLY header at a comment or obj_info line after the
// format line (an element's properties after one go missing, or the element itself):
// it is handed the file with those lines left out of the header and the body as it is.
std::string headerWithoutComments(std::FILE* f, std::size_t& bodyStart)
{
    std::string head(65536, '\0');
    head.resize(std::fread(head.data(), 1, head.size(), f));
    if (head.size() < 3 || (head.compare(0, 3, "ply") != 0 && head.compare(0, 3, "PLY") != 0))
        return {};
    std::string kept;
    bool dropped = false;
    for (std::size_t at = 0; at < head.size();) {
        const std::size_t end = head.find('\n', at);
        if (end == std::string::npos)
            return {};
        const std::string line = head.substr(at, end + 1 - at);
        at = end + 1;
        const std::size_t first = line.find_first_not_of(" \t");
        const auto starts = [&](const char* word) {
            const std::size_t n = std::strlen(word);
            return first != std::string::npos && line.compare(first, n, word) == 0 &&
                   (first + n == line.size() || std::strchr(" \t\r\n", line[first + n]));
        };
        if (kept.size() && (starts("comment") || starts("obj_info"))) {
            dropped = true;
            continue;
        }
        kept += line;
        if (starts("end_header")) {
            bodyStart = at;
            return dropped ? kept : std::string();
        }
    }
    return {};
}

// A file read as `header` followed by its bytes from `bodyStart` on.
class HeaderedStream : public Assimp::IOStream {
public:
    HeaderedStream(std::FILE* f, std::string header, std::size_t bodyStart, std::size_t fileSize)
        : f_(f), header_(std::move(header)), bodyStart_(bodyStart), size_(header_.size() + fileSize - bodyStart)
    {}
    ~HeaderedStream() override { std::fclose(f_); }
    size_t Read(void* buffer, size_t size, size_t count) override
    {
        if (!size || !count)
            return 0;
        char* out = static_cast<char*>(buffer);
        std::size_t want = std::min(size * count, size_ - std::min(size_, at_)), got = 0;
        if (at_ < header_.size()) {
            const std::size_t n = std::min(want, header_.size() - at_);
            std::memcpy(out, header_.data() + at_, n);
            got = n;
        }
        if (got < want) {
            const std::size_t from = bodyStart_ + (at_ + got - header_.size());
            if (std::fseek(f_, static_cast<long>(from), SEEK_SET) != 0)
                return got / size;
            got += std::fread(out + got, 1, want - got, f_);
        }
        at_ += got;
        return got / size;
    }
    size_t Write(const void*, size_t, size_t) override { return 0; }
    aiReturn Seek(size_t offset, aiOrigin origin) override
    {
        const std::size_t base = origin == aiOrigin_CUR ? at_ : origin == aiOrigin_END ? size_ : 0;
        const std::size_t to = origin == aiOrigin_END ? base - std::min(base, offset) : base + offset;
        if (to > size_)
            return aiReturn_FAILURE;
        at_ = to;
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return at_; }
    size_t FileSize() const override { return size_; }
    void Flush() override {}

private:
    std::FILE* f_;
    std::string header_;
    std::size_t bodyStart_, size_, at_ = 0;
};

class PlyCommentsLeftOut : public Assimp::DefaultIOSystem {
public:
    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        if (std::FILE* f = std::strchr(mode, 'w') ? nullptr : std::fopen(file, "rb")) {
            std::size_t bodyStart = 0;
            std::string header = headerWithoutComments(f, bodyStart);
            if (!header.empty() && std::fseek(f, 0, SEEK_END) == 0) {
                const long size = std::ftell(f);
                if (size >= 0 && static_cast<std::size_t>(size) >= bodyStart)
                    return new HeaderedStream(f, std::move(header), bodyStart, static_cast<std::size_t>(size));
            }
            std::fclose(f);
        }
        return Assimp::DefaultIOSystem::Open(file, mode);
    }
    void Close(Assimp::IOStream* stream) override { delete stream; }
};

struct Stopped {};

// The reader's own steps are the first half of the work, the host's copy the second.
class Progress : public Assimp::ProgressHandler {
public:
    explicit Progress(const MeshReadProgress* p) : p_(p) {}
    bool Update(float percentage) override { return report(0.5f * std::min(std::max(percentage, 0.0f), 1.0f)); }
    bool report(float fraction)
    {
        stopped_ = stopped_ || (p_ && p_->update && !p_->update(p_->user, fraction));
        return !stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    const MeshReadProgress* p_;
    bool stopped_ = false;
};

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
    aiMatrix4x4 world = parent * node->mTransformation;
    aiMatrix3x3 normalMatrix(world);
    normalMatrix.Inverse().Transpose();
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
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
            if (!inside)
                continue;
            out.faceCounts.push_back(face.mNumIndices);
            for (unsigned k = 0; k < face.mNumIndices; ++k)
                out.corners.push_back(local[face.mIndices[k]]);
            if (copy.normals)
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const unsigned v = face.mIndices[k];
                    aiVector3D n = mesh->HasNormals() ? normalMatrix * mesh->mNormals[v] : aiVector3D(0, 0, 0);
                    n.NormalizeSafe();
                    out.normals.insert(out.normals.end(), {n.x, n.y, n.z});
                }
            if (copy.uvs)
                for (unsigned k = 0; k < face.mNumIndices; ++k) {
                    const unsigned v = face.mIndices[k];
                    const aiVector3D t = mesh->HasTextureCoords(0) ? mesh->mTextureCoords[0][v] : aiVector3D(0, 0, 0);
                    out.uvs.insert(out.uvs.end(), {t.x, t.y, t.z, 1.0f});
                }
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
    addNode(scene, scene->mRootNode, aiMatrix4x4(), copy);
    return true;
}

bool readMeshFile(const char* path, MeshFileContents& out, std::string& error, const MeshReadProgress* callbacks)
{
    out = MeshFileContents();
    try {
        Assimp::Importer importer;
        // The importer deletes its handler; the handler lives as long as `importer`.
        Progress& progress = *new Progress(callbacks);
        importer.SetProgressHandler(&progress);
        importer.SetIOHandler(new PlyCommentsLeftOut); // the importer deletes it too
        // Without aiProcess_ValidateDataStructure a damaged file could hand back indices
        // past the vertex arrays.
        const aiScene* scene = importer.ReadFile(path, aiProcess_ValidateDataStructure);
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
            else if (error.find("aiScene::mNumMeshes is 0") != std::string::npos)
                error = "it holds no polygons (" + error + ")";
            if (error.empty())
                error = "the file holds no complete scene";
            return false;
        }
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

extern "C" __attribute__((visibility("default"))) Ambrel::MeshFileReader ambrelMeshReader()
{
    return &Ambrel::readMeshFile;
}
