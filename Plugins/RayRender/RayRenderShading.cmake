# The shading side of the ray renderer (render contexts and statistics, meshes from host
# geometry, lights, the shading context and the shaders): its sources join the operator's
# library through src/*.cpp; its tests join the operator's test executable
# (tests/CMakeLists.txt) from this list.
set(RAYRENDER_SHADING_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayShaders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayCoordinateShaders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayLight_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayRenderContext_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayMesh_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayShadingContext_test.cpp)

# Meshes from host geometry against assimp's triangulation and smooth normals (assimp is
# linked into nothing else; not run by CTest).
find_package(assimp QUIET)
if(TARGET assimp::assimp)
  tessim_add_benchmark(rayrender_mesh_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench/RayMesh_bench.cpp
                       LIBS rayrender_ops assimp::assimp TessimBenchSupport)
endif()
