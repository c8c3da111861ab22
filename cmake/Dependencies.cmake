# Third-party libraries, all from Debian packages installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(benchmark QUIET)
find_package(TBB REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread date_time)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)

# OpenImageIO's CMake configuration names files that Debian does not install.
pkg_check_modules(OIIO REQUIRED IMPORTED_TARGET OpenImageIO)
add_library(OIIO::OpenImageIO ALIAS PkgConfig::OIIO)
# OpenEXR alone, for the host's EXR module (libopenexr-dev).
find_package(OpenEXR 3 REQUIRED CONFIG)

# The embedded interpreter for the host's scripting.
set(PYBIND11_FINDPYTHON ON)
# Embed Debian's interpreter (python3-dev), not a per-user installation that may shadow it on PATH.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG REQUIRED)

# VXL's vnl as shipped inside Debian's ITK package (ITK's own CMake configuration does not load).
find_path(VNL_INCLUDE_DIR vnl/vnl_vector.h PATH_SUFFIXES ITK-5.2 REQUIRED)
set(VNL_LIBRARIES)
foreach(lib itkvnl_algo-5.2 itkvnl-5.2 itkv3p_netlib-5.2 itkvcl-5.2 itkNetlibSlatec-5.2)
  find_library(VNL_LIB_${lib} NAMES ${lib} REQUIRED)
  list(APPEND VNL_LIBRARIES ${VNL_LIB_${lib}})
endforeach()
add_library(Vnl::vnl INTERFACE IMPORTED)
set_target_properties(Vnl::vnl PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VNL_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${VNL_LIBRARIES}")

find_package(PkgConfig)
pkg_check_modules(LAPACKE QUIET IMPORTED_TARGET lapacke)

# OpenCV is a yardstick of the benchmarks only: nothing else links it.
# Debian's split OpenCV packages ship neither a CMake configuration nor a
# pkg-config file, so headers and libraries are found one by one. Another
# benchmark that needs a further module adds it to the list.
set(TESSIM_BENCH_OPENCV_MODULES core imgproc video flann features2d)
find_path(TESSIM_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
set(TESSIM_OPENCV_LIBRARIES "")
set(TESSIM_OPENCV_FOUND ${TESSIM_OPENCV_INCLUDE_DIR})
foreach(module IN LISTS TESSIM_BENCH_OPENCV_MODULES)
  find_library(TESSIM_OPENCV_${module}_LIBRARY opencv_${module})
  find_path(TESSIM_OPENCV_${module}_HEADER opencv2/${module}.hpp PATH_SUFFIXES opencv4)
  if(NOT TESSIM_OPENCV_${module}_LIBRARY OR NOT TESSIM_OPENCV_${module}_HEADER)
    set(TESSIM_OPENCV_FOUND FALSE)
  endif()
  list(APPEND TESSIM_OPENCV_LIBRARIES ${TESSIM_OPENCV_${module}_LIBRARY})
endforeach()
if(TESSIM_OPENCV_FOUND AND NOT TARGET TessimBench::OpenCV)
  add_library(TessimBenchOpenCV INTERFACE)
  target_include_directories(TessimBenchOpenCV INTERFACE ${TESSIM_OPENCV_INCLUDE_DIR})
  target_link_libraries(TessimBenchOpenCV INTERFACE ${TESSIM_OPENCV_LIBRARIES})
  add_library(TessimBench::OpenCV ALIAS TessimBenchOpenCV)
endif()
# OpenCV's stitching pipeline (its feature matcher, camera estimate and ray bundle adjuster) is
# the yardstick of the camera solver's whole-process benchmark only.
find_library(TESSIM_OPENCV_stitching_LIBRARY opencv_stitching)
find_library(TESSIM_OPENCV_calib3d_LIBRARY opencv_calib3d)
find_path(TESSIM_OPENCV_stitching_HEADER opencv2/stitching/detail/motion_estimators.hpp PATH_SUFFIXES opencv4)
if(TARGET TessimBench::OpenCV AND TESSIM_OPENCV_stitching_LIBRARY AND TESSIM_OPENCV_calib3d_LIBRARY
   AND TESSIM_OPENCV_stitching_HEADER AND NOT TARGET TessimBench::OpenCVStitching)
  add_library(TessimBenchOpenCVStitching INTERFACE)
  target_link_libraries(TessimBenchOpenCVStitching INTERFACE TessimBench::OpenCV ${TESSIM_OPENCV_stitching_LIBRARY}
                        ${TESSIM_OPENCV_calib3d_LIBRARY})
  add_library(TessimBench::OpenCVStitching ALIAS TessimBenchOpenCVStitching)
endif()
# Ceres Solver is the bundle adjuster's yardstick only: nothing but its benchmark links it.
find_package(Ceres QUIET)
