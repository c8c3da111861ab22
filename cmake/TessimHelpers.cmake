# Test executables are named <folder>_tests, or <folder>_<unit>_tests where a folder has
# several, all in lower case; their sources are *_test.cpp.

# Every test's time limit is multiplied by this: the sanitizer build runs several times slower.
set(TESSIM_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on the tests' time limits")

# tessim_add_gtest(NAME SOURCES a_test.cpp ... LIBS lib ... [ENVIRONMENT V=x ...]
#                  [WORKING_DIRECTORY dir] [TEST_PREFIX prefix.] [TIMEOUT seconds])
# A GoogleTest executable whose cases CTest discovers one by one; each case may take
# TIMEOUT seconds (120 by default) on a loaded machine.
function(tessim_add_gtest name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY;TEST_PREFIX;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR timeout "${T_TIMEOUT} * ${TESSIM_TEST_TIMEOUT_SCALE}")
  set(props TIMEOUT ${timeout})
  # OpenBLAS threads spin and would take CPU from the suite's own workers.
  list(APPEND T_ENVIRONMENT OPENBLAS_NUM_THREADS=1)
  list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  set(prefix)
  if(T_TEST_PREFIX)
    set(prefix TEST_PREFIX ${T_TEST_PREFIX})
  endif()
  gtest_discover_tests(${name}
    ${prefix}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# tessim_add_gtest_each(FOLDER SOURCES a_test.cpp ... [SHARED_SOURCES s.cpp ...] LIBS ...
#                       [ENVIRONMENT ...] [WORKING_DIRECTORY dir] [TEST_PREFIX prefix.])
# One executable per test source, for tests that need a process of their own: a_test.cpp
# becomes FOLDER_a_tests (lower case). The names go to TESSIM_GTEST_TARGETS in the caller.
function(tessim_add_gtest_each folder)
  cmake_parse_arguments(E "" "WORKING_DIRECTORY;TEST_PREFIX" "SOURCES;SHARED_SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(options)
  foreach(one WORKING_DIRECTORY TEST_PREFIX)
    if(E_${one})
      list(APPEND options ${one} ${E_${one}})
    endif()
  endforeach()
  if(E_ENVIRONMENT)
    list(APPEND options ENVIRONMENT ${E_ENVIRONMENT})
  endif()
  set(targets)
  foreach(source IN LISTS E_SOURCES)
    get_filename_component(unit ${source} NAME_WE)
    string(REGEX REPLACE "_test$" "" unit ${unit})
    string(TOLOWER "${folder}_${unit}_tests" target)
    tessim_add_gtest(${target} SOURCES ${source} ${E_SHARED_SOURCES} LIBS ${E_LIBS} ${options})
    list(APPEND targets ${target})
  endforeach()
  set(TESSIM_GTEST_TARGETS ${targets} PARENT_SCOPE)
endfunction()

# The static libraries a target links, through other static libraries, are compiled
# with hidden symbols: a plug-in keeps the layers it carries to itself.
function(_tessim_hide_static_links target)
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS links interface)
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(real ${lib} ALIASED_TARGET)
    if(real)
      set(lib ${real})
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    if(NOT type STREQUAL "STATIC_LIBRARY" OR imported)
      continue()
    endif()
    get_target_property(done ${lib} TESSIM_SYMBOLS_HIDDEN)
    if(done)
      continue()
    endif()
    set_target_properties(${lib} PROPERTIES
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      TESSIM_SYMBOLS_HIDDEN ON)
    _tessim_hide_static_links(${lib})
  endforeach()
endfunction()

# tessim_add_plugin(NAME SOURCES ... LIBS ...)
# A plug-in file for the host: a module in build/plugins that exports nothing but what the
# host loads it by. Its own code and every static library it carries are hidden, and the
# link keeps the archives' symbols local (libraries that give no visibility of their own).
function(tessim_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${TESSIM_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--as-needed)
  _tessim_hide_static_links(${name})
endfunction()

# tessim_add_benchmark(NAME SOURCES ... LIBS ...): Google Benchmark executable (not run by CTest).
# One name form for every benchmark: bench_<unit>.
function(tessim_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT name MATCHES "^bench_[a-z0-9_]+$")
    message(FATAL_ERROR "benchmark '${name}': benchmark targets are named bench_<unit> (lower case)")
  endif()
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
