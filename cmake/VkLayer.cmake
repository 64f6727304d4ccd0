# Helpers that keep the layering visible: each layer is a library made of the
# sources found in its directories, linking only to the layers below it.
#
# The LAYER numbers, DIRS and FILES of these calls in src/CMakeLists.txt are the
# layer table: contrib/check-layers.py reads them to refuse any include of a
# higher layer, and configuring refuses a library that links upward.

# vk_layer_library(<target> LAYER <n> DIRS <dir>... [FILES <file>...] [DEPS <target>...])
# Sources are the *.cpp/*.c directly in each DIR plus the FILES that exist
# (top-level files of a layer are listed by name so they can appear over time;
# header-only files are listed too, so that the layer table places them).
# A file named by a FILES entry belongs to that library alone, as the layer table
# says: the DIRS of every other library leave it out, whichever call comes first.
# A layer with no sources yet becomes an INTERFACE library.
function(vk_layer_library name)
  cmake_parse_arguments(L "" "LAYER" "DIRS;FILES;DEPS" ${ARGN})
  if(L_LAYER STREQUAL "")
    message(FATAL_ERROR "vk_layer_library(${name}): LAYER is required")
  endif()
  get_property(claimed GLOBAL PROPERTY VK_FILES_ENTRIES)
  set(srcs "")
  foreach(d IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c")
    foreach(f IN LISTS found)
      if(NOT f IN_LIST claimed)
        list(APPEND srcs "${f}")
      endif()
    endforeach()
  endforeach()
  get_property(earlier GLOBAL PROPERTY VK_LAYER_LIBRARIES)
  foreach(f IN LISTS L_FILES)
    set(path "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    set_property(GLOBAL APPEND PROPERTY VK_FILES_ENTRIES "${path}")
    if(f MATCHES "\\.(cpp|c)$" AND EXISTS "${path}")
      list(APPEND srcs "${path}")
      # A library made earlier may have found it in one of its directories.
      foreach(lib IN LISTS earlier)
        get_target_property(lib_srcs ${lib} SOURCES)
        if(lib_srcs AND path IN_LIST lib_srcs)
          list(REMOVE_ITEM lib_srcs "${path}")
          set_property(TARGET ${lib} PROPERTY SOURCES ${lib_srcs})
        endif()
      endforeach()
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
    if(VK_UPPER_OPTIMIZE AND L_LAYER GREATER_EQUAL 5)
      target_compile_options(${name} PRIVATE ${VK_UPPER_OPTIMIZE})
    endif()
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} ${scope} ${L_DEPS})
  set_property(GLOBAL PROPERTY VK_LAYER_OF_${name} ${L_LAYER})
  vk_check_deps_below(${name} ${L_LAYER} ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY VK_LAYER_LIBRARIES ${name})
endfunction()

# vk_test_code(<target>)
# Tests reach into objects from one thread, past the locks that guard them elsewhere:
# the thread-safety analysis checks the libraries, not the tests.
function(vk_test_code name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -Wno-thread-safety)
  endif()
  # The chain builder library mines and signs for every binary that links it: it keeps the
  # libraries' optimisation.
  get_target_property(type ${name} TYPE)
  if(VK_TEST_OPTIMIZE AND type STREQUAL "EXECUTABLE")
    target_compile_options(${name} PRIVATE ${VK_TEST_OPTIMIZE})
  endif()
  if(VK_TEST_COMPILER AND type STREQUAL "EXECUTABLE")
    set(launcher "${PROJECT_SOURCE_DIR}/cmake/compile-with.sh" "${CMAKE_CXX_COMPILER}")
    if(CCACHE_PROGRAM)
      list(APPEND launcher "${CCACHE_PROGRAM}")
    endif()
    list(APPEND launcher ${VK_TEST_COMPILER})
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
endfunction()

# vk_layer_place(LAYER <n> DIRS <dir>... FILES <file>...)
# Places directories and files whose targets are made elsewhere (the curve library, the
# executables) in the layer table; nothing is built here. Its FILES are claimed as a
# library's are, so the DIRS of a library called later leave them out.
function(vk_layer_place)
  cmake_parse_arguments(L "" "LAYER" "DIRS;FILES" ${ARGN})
  foreach(f IN LISTS L_FILES)
    set_property(GLOBAL APPEND PROPERTY VK_FILES_ENTRIES "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
  endforeach()
endfunction()

# Fails the configuration when a library links to a layer above its own.
function(vk_check_deps_below name layer)
  foreach(dep IN LISTS ARGN)
    get_property(dep_layer GLOBAL PROPERTY VK_LAYER_OF_${dep})
    if(NOT dep_layer STREQUAL "" AND dep_layer GREATER layer)
      message(FATAL_ERROR "${name} (layer ${layer}) links ${dep} of layer ${dep_layer}")
    endif()
  endforeach()
endfunction()

# vk_cpp_sources(<out var> <dir>...): the *.cpp files directly in each directory.
function(vk_cpp_sources out)
  set(srcs "")
  foreach(d IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# vk_test_binary(<target> LAYER <n> DIRS <dir>... DEPS <target>... [THREAD_TESTS <filter>] [OWN_MAIN]
#                [SHARED_PROCESS] [ENVIRONMENT <VAR=value>]
#                [LIBRARY_LEAK_TESTS <filter> LIBRARY_LEAK_ENVIRONMENT <VAR=value>])
# One GoogleTest binary per layer; every TEST becomes its own CTest case so that
# CTest can spread them over the cores. THREAD_TESTS is a GoogleTest filter of the
# tests that start threads: they carry the label "threads", and a ThreadSanitizer
# build makes only the binaries that have such tests, of only the files that define them
# (vk_thread_test_sources), and runs only those. OWN_MAIN
# leaves out gtest_main for binaries that set up the process before the tests. SHARED_PROCESS
# marks a binary whose suites all pass when run together in one process: its small suites then
# share CTest cases. ENVIRONMENT is set for every case of the binary (one variable).
# LIBRARY_LEAK_TESTS is a filter of tests after which a library keeps allocations of its own:
# they run in cases of their own, <target>.<suite>.library_leaks, the only ones given
# LIBRARY_LEAK_ENVIRONMENT (the sanitizer's suppression of those allocations), so that a leak of
# any other test, through the library too, still fails.
function(vk_test_binary name)
  cmake_parse_arguments(T "OWN_MAIN;SHARED_PROCESS" "LAYER;THREAD_TESTS;ENVIRONMENT;LIBRARY_LEAK_TESTS;LIBRARY_LEAK_ENVIRONMENT" "DIRS;FILES;DEPS" ${ARGN})
  if(VK_THREAD_SANITIZER AND NOT T_THREAD_TESTS)
    return()
  endif()
  vk_cpp_sources(srcs ${T_DIRS})
  if(VK_THREAD_SANITIZER)
    vk_thread_test_sources(srcs "${T_THREAD_TESTS}" ${srcs})
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  vk_test_code(${name})
  vk_check_deps_below(${name} ${T_LAYER} ${T_DEPS})
  set(group 0)
  if(T_SHARED_PROCESS)
    set(group 24)
  endif()
  vk_discover_tests(${name} "${T_THREAD_TESTS}" ${group} "${T_ENVIRONMENT}" "${T_LIBRARY_LEAK_TESTS}" "${T_LIBRARY_LEAK_ENVIRONMENT}")
endfunction()

# vk_thread_test_sources(<out var> <thread filter> <source>...)
# The sources a ThreadSanitizer build of a test binary compiles: those that define a test of
# a suite the filter names, and those that define no test (mains, shared fixtures). A filter
# whose suite part has a wildcard keeps them all. The build configures again when a source
# changes, so that a test moved into a suite of the filter is never left out.
function(vk_thread_test_sources out filter)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(suites "")
  string(REPLACE ":" ";" patterns "${filter}")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "[.].*$" "" suite "${pattern}")
    string(REGEX REPLACE "^.*/" "" suite "${suite}")
    if(suite MATCHES "[*?]" OR suite STREQUAL "")
      set(${out} ${ARGN} PARENT_SCOPE)
      return()
    endif()
    list(APPEND suites "${suite}")
  endforeach()
  set(test_decl "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[(][ ]*([A-Za-z0-9_]+)[ ]*,")
  set(kept "")
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" decls REGEX "${test_decl}")
    set(keep TRUE)
    if(decls)
      set(keep FALSE)
      foreach(decl IN LISTS decls)
        if(decl MATCHES "${test_decl}" AND CMAKE_MATCH_3 IN_LIST suites)
          set(keep TRUE)
          break()
        endif()
      endforeach()
    endif()
    if(keep)
      list(APPEND kept "${src}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# vk_fuzz_binary(<target> LAYER <n> DIRS <dir> DEPS <target>... [ENVIRONMENT <var=value>...])
# The fuzz harnesses, one per *.cpp file of DIR (besides fuzz.cpp, the registry and its
# mains), each named after its file and replayed over the corpus DIR/corpus/<name>/ as
# the CTest case fuzz.<name> (label "fuzz", run with ENVIRONMENT). See VK_FUZZ for the
# libFuzzer build, which registers no CTest cases.
function(vk_fuzz_binary name)
  cmake_parse_arguments(F "" "LAYER" "DIRS;DEPS;ENVIRONMENT" ${ARGN})
  if(VK_THREAD_SANITIZER OR VK_FUZZ STREQUAL "off")
    return()
  endif()
  vk_cpp_sources(srcs ${F_DIRS})
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${F_DEPS} Threads::Threads)
  vk_check_deps_below(${name} ${F_LAYER} ${F_DEPS})
  if(VK_FUZZ STREQUAL "libfuzzer")
    target_compile_definitions(${name} PRIVATE VK_FUZZ_LIBFUZZER)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  # One process per harness, as for the test binaries.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  foreach(src IN LISTS srcs)
    get_filename_component(harness "${src}" NAME_WE)
    get_filename_component(dir "${src}" DIRECTORY)
    if(harness STREQUAL "fuzz")
      continue()
    endif()
    if(NOT IS_DIRECTORY "${dir}/corpus/${harness}")
      message(FATAL_ERROR "fuzz harness ${harness} has no corpus directory ${dir}/corpus/${harness}")
    endif()
    add_test(NAME fuzz.${harness} COMMAND ${name} ${harness} "${dir}/corpus/${harness}")
    set_tests_properties(fuzz.${harness} PROPERTIES LABELS fuzz)
    if(F_ENVIRONMENT)
      set_tests_properties(fuzz.${harness} PROPERTIES ENVIRONMENT "${F_ENVIRONMENT}")
    endif()
  endforeach()
endfunction()

# vk_discover_tests(<target> <thread filter> <group: 0, or the tests a shared case holds>
#                   [<environment> [<library leak filter> <its environment>]])
# Registers the binary's tests with CTest, one case per GoogleTest suite (VkGTestSuites.cmake)
# named <target>.<suite> and labelled with the binary's name; the tests the filter picks form
# cases of their own, <target>.<suite>.threads, labelled "threads". ThreadSanitizer builds
# register only those, one case per test (<target>.<suite>.<test>.threads). The library leak
# filter's tests form cases <target>.<suite>.library_leaks, the only ones with its environment. Each case writes its GoogleTest report to the build's test_results
# directory, where contrib/run-tests.sh counts the tests and finds the slowest.
# Every case is a process of its own, so the binary links without PIE: a sanitized PIE
# binary spends much of its start applying its million relative relocations.
function(vk_discover_tests name thread_filter group)
  set(env "${ARGV3}")
  set(leak_filter "${ARGV4}")
  set(leak_env "${ARGV5}")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  if(thread_filter)
    vk_add_suite_tests(${name} "${thread_filter}" threads ".threads" ${group} "${env}")
  endif()
  if(VK_THREAD_SANITIZER)
    return()
  endif()
  set(excluded "${thread_filter}")
  if(leak_filter)
    vk_add_suite_tests(${name} "${leak_filter}" "${name}" ".library_leaks" ${group} "${leak_env}")
    if(excluded)
      string(APPEND excluded ":")
    endif()
    string(APPEND excluded "${leak_filter}")
  endif()
  if(excluded)
    vk_add_suite_tests(${name} "-${excluded}" "${name}" "" ${group} "${env}")
  else()
    vk_add_suite_tests(${name} "*" "${name}" "" ${group} "${env}")
  endif()
endfunction()

# The list of the binary's suites is made when CTest starts and the binary is newer than it.
function(vk_add_suite_tests name filter label suffix group)
  set(env "${ARGV5}")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${name}${suffix}_suites")
  set(exe "$<TARGET_FILE:${name}>")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${base}.cmake]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN [==[${exe}]==] OR
     NOT [==[${base}.cmake]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    set(VK_EXE [==[${exe}]==])
    set(VK_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(VK_FILTER [==[${filter}]==])
    set(VK_NAME [==[${name}]==])
    set(VK_SUFFIX [==[${suffix}]==])
    set(VK_LABEL [==[${label}]==])
    set(VK_RESULTS [==[${CMAKE_BINARY_DIR}/test_results]==])
    set(VK_CTEST_FILE [==[${base}.cmake]==])
    set(VK_PER_TEST ${VK_THREAD_SANITIZER})
    set(VK_GROUP ${group})
    set(VK_ENV [==[${env}]==])
    include([==[${PROJECT_SOURCE_DIR}/cmake/VkGTestSuites.cmake]==])
  endif()
  include([==[${base}.cmake]==])
else()
  add_test([==[${name}${suffix}_NOT_BUILT]==] [==[${name}${suffix}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# vk_valgrind_test(<test target> [FILTER <gtest filter>])
# Runs a test binary under memcheck as one CTest case (label "valgrind"), only in
# builds configured with VK_VALGRIND_TESTS=ON (the plain, unsanitised build).
function(vk_valgrind_test target)
  cmake_parse_arguments(V "" "FILTER" "" ${ARGN})
  if(NOT VK_VALGRIND_TESTS OR NOT TARGET ${target})
    return()
  endif()
  find_program(VALGRIND_PROGRAM valgrind REQUIRED)
  set(args "")
  if(V_FILTER)
    set(args "--gtest_filter=${V_FILTER}")
  endif()
  add_test(NAME valgrind.${target}
    COMMAND ${VALGRIND_PROGRAM} --quiet --error-exitcode=99 --leak-check=full
            --errors-for-leak-kinds=definite $<TARGET_FILE:${target}> ${args})
  set_tests_properties(valgrind.${target} PROPERTIES LABELS "valgrind")
  vk_valgrind_needs(${target})
endfunction()

# Adds binaries to vk_valgrind_binaries, the target that builds what the valgrind
# tests run (and nothing else), so that a build for them alone can stay small.
function(vk_valgrind_needs)
  if(NOT TARGET vk_valgrind_binaries)
    add_custom_target(vk_valgrind_binaries)
  endif()
  add_dependencies(vk_valgrind_binaries ${ARGN})
endfunction()
