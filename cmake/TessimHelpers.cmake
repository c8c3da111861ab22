# tessim_add_gtest(NAME SOURCES a.cpp ... LIBS lib ...)
# A GoogleTest executable whose cases CTest discovers one by one.
function(tessim_add_gtest name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(props TIMEOUT 120)
  # OpenBLAS threads spin and would take CPU from the suite's own workers.
  list(APPEND T_ENVIRONMENT OPENBLAS_NUM_THREADS=1)
  list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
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
function(tessim_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
