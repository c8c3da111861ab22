// Geometry files through assimp: polygons as the file has them (no
// triangulation), points shared by position, corner normals, uvs and colours.
#include "MeshCodec.h"

#include <assimp/Importer.hpp>
#include <assimp/ProgressHandler.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

namespace Ambrel {

namespace {

// Points are shared by exact position (bit for bit).
struct Key {
    std::uint32_t bits[3];
    bool operator==(const Key& o) const { return std::memcmp(bits, o.bits, sizeof bits) == 0; }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const
    {
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint32_t b : k.bits)
            h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};
using PointIndex = std::unordered_map<Key, unsigned, KeyHash>;

Key keyOf(const aiVector3D& p)
{
    Key k;
    const float v[3] = {p.x + 0.0f, p.y + 0.0f, p.z + 0.0f}; // -0 and 0 alike
    std::memcpy(k.bits, v, sizeof k.bits);
    return k;
}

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
    std::size_t faces = 0, done = 0;
};

void addNode(const aiScene* scene, const aiNode* node, const aiMatrix4x4& parent, MeshFileContents& out,
             PointIndex& pointOf, bool& anyNormals, bool& anyUvs, bool& anyColours, Copy& copy)
{
    aiMatrix4x4 world = parent * node->mTransformation;
    aiMatrix3x3 normalMatrix(world);
    normalMatrix.Inverse().Transpose();
    for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[node->mMeshes[m]];
        std::vector<unsigned> local(mesh->mNumVertices);
        for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
            aiVector3D p = world * mesh->mVertices[v];
            auto [it, added] = pointOf.emplace(keyOf(p), static_cast<unsigned>(out.points.size() / 3));
            if (added)
                out.points.insert(out.points.end(), {p.x, p.y, p.z});
            local[v] = it->second;
        }
        anyNormals = anyNormals || mesh->HasNormals();
        anyUvs = anyUvs || mesh->HasTextureCoords(0);
        anyColours = anyColours || mesh->HasVertexColors(0);
        for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
            if (++copy.done % 65536 == 0 &&
                !copy.progress.report(0.5f + 0.5f * static_cast<float>(copy.done) / static_cast<float>(copy.faces)))
                throw Stopped();
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices < 3)
                continue; // points and lines are no surface
            bool inside = true;
            for (unsigned k = 0; k < face.mNumIndices; ++k)
                inside = inside && face.mIndices[k] < mesh->mNumVertices;
            if (!inside)
                continue;
            out.faceCounts.push_back(face.mNumIndices);
            for (unsigned k = 0; k < face.mNumIndices; ++k) {
                unsigned v = face.mIndices[k];
                out.corners.push_back(local[v]);
                aiVector3D n = mesh->HasNormals() ? normalMatrix * mesh->mNormals[v] : aiVector3D(0, 0, 0);
                n.NormalizeSafe();
                out.normals.insert(out.normals.end(), {n.x, n.y, n.z});
                aiVector3D t = mesh->HasTextureCoords(0) ? mesh->mTextureCoords[0][v] : aiVector3D(0, 0, 0);
                out.uvs.insert(out.uvs.end(), {t.x, t.y, t.z, 1.0f});
                aiColor4D c = mesh->HasVertexColors(0) ? mesh->mColors[0][v] : aiColor4D(1, 1, 1, 1);
                out.colours.insert(out.colours.end(), {c.r, c.g, c.b, c.a});
            }
        }
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c)
        addNode(scene, node->mChildren[c], world, out, pointOf, anyNormals, anyUvs, anyColours, copy);
}

bool copyScene(const aiScene* scene, MeshFileContents& out, Progress& progress)
{
    PointIndex pointOf;
    std::size_t corners = 0;
    Copy copy{progress};
    for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
        copy.faces += scene->mMeshes[m]->mNumFaces;
        for (unsigned f = 0; f < scene->mMeshes[m]->mNumFaces; ++f)
            corners += scene->mMeshes[m]->mFaces[f].mNumIndices;
    }
    pointOf.reserve(corners);
    out.corners.reserve(corners);
    out.normals.reserve(3 * corners);
    out.uvs.reserve(4 * corners);
    out.colours.reserve(4 * corners);
    bool normals = false, uvs = false, colours = false;
    addNode(scene, scene->mRootNode, aiMatrix4x4(), out, pointOf, normals, uvs, colours, copy);
    if (!normals)
        out.normals.clear();
    if (!uvs)
        out.uvs.clear();
    if (!colours)
        out.colours.clear();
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
        // Without aiProcess_ValidateDataStructure a damaged file could hand back indices
        // past the vertex arrays.
        const aiScene* scene = importer.ReadFile(path, aiProcess_ValidateDataStructure);
        if (progress.stopped()) {
            error = "stopped";
            return false;
        }
        if (!scene || !scene->mRootNode || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE)) {
            error = importer.GetErrorString();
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
