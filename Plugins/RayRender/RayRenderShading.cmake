# The shading side of the ray renderer, joined to the operator's library and tests by
# CMakeLists.txt: render contexts and statistics, meshes from host geometry, lights, the
# shading context and the shaders.
set(RAYRENDER_SHADING_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/RayShaders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/RayCoordinateShaders.cpp)
set(RAYRENDER_SHADING_TESTS
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayShaders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/RayCoordinateShaders_test.cpp)
