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
