#pragma once
// What the ray library's benchmarks share on the yardstick's side: a segment as an Embree ray,
// and the Wuson model of Debian's assimp test models as flat arrays.

#include <Ray/qnRayAcceleration.h>

#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <embree3/rtcore.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace RayBench {

// The segment as a ray with no hit yet.
inline RTCRayHit embreeRay(const Quennel::Ray::RaySegment& r)
{
    RTCRayHit rh;
    rh.ray.org_x = r.origin.x;
    rh.ray.org_y = r.origin.y;
    rh.ray.org_z = r.origin.z;
    rh.ray.dir_x = r.direction.x;
    rh.ray.dir_y = r.direction.y;
    rh.ray.dir_z = r.direction.z;
    rh.ray.tnear = r.tMin;
    rh.ray.tfar = r.tMax;
    rh.ray.time = 0.0f;
    rh.ray.mask = 0xFFFFFFFFu;
    rh.ray.id = 0;
    rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rh;
}

// A committed scene of one triangle geometry over flat arrays (three floats a corner, padded by
// one float, as Embree reads 16 bytes from the last corner; three indices a triangle).
inline RTCScene triangleScene(RTCDevice device, const std::vector<float>& vertices,
                              const std::vector<uint32_t>& indices)
{
    RTCScene scene = rtcNewScene(device);
    RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetSharedGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices.data(), 0,
                               3 * sizeof(float), (vertices.size() - 1) / 3);
    rtcSetSharedGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, indices.data(), 0,
                               3 * sizeof(uint32_t), indices.size() / 3);
    rtcCommitGeometry(geom);
    rtcAttachGeometry(scene, geom);
    rtcReleaseGeometry(geom);
    rtcCommitScene(scene);
    return scene;
}

// Appends the Wuson's triangles (and, when asked, its vertex normals) to the arrays; false with a
// line on standard error naming the caller when the model cannot be read.
inline bool loadWuson(const char* caller, unsigned flags, std::vector<float>& vertices, std::vector<uint32_t>& indices,
                      std::vector<float>* normals = nullptr)
{
    const char* path = "/usr/share/assimp/models/PLY/Wuson.ply";
    const aiScene* scene = aiImportFile(path, flags);
    if (!scene) {
        std::fprintf(stderr, "%s: cannot read %s (package assimp-testmodels): %s\n", caller, path, aiGetErrorString());
        return false;
    }
    for (unsigned k = 0; k < scene->mNumMeshes; ++k) {
        const aiMesh* am = scene->mMeshes[k];
        const uint32_t base = static_cast<uint32_t>(vertices.size() / 3);
        for (unsigned v = 0; v < am->mNumVertices; ++v) {
            vertices.insert(vertices.end(), {am->mVertices[v].x, am->mVertices[v].y, am->mVertices[v].z});
            if (normals) {
                const aiVector3D n = am->mNormals ? am->mNormals[v] : aiVector3D(0, 0, 1);
                normals->insert(normals->end(), {n.x, n.y, n.z});
            }
        }
        for (unsigned f = 0; f < am->mNumFaces; ++f)
            if (am->mFaces[f].mNumIndices == 3)
                for (int c = 0; c < 3; ++c)
                    indices.push_back(base + am->mFaces[f].mIndices[c]);
    }
    aiReleaseImport(scene);
    return true;
}

} // namespace RayBench
