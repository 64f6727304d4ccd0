# Helpers that keep the layering visible: each layer is a library made of the
# sources found in its directories, linking only to the layers below it.

# vk_layer_library(<target> DIRS <dir>... [FILES <file>...] [DEPS <target>...])
# Sources are the *.cpp/*.c directly in each DIR plus the FILES that exist
# (top-level files of a layer are listed by name so they can appear over time).
# A layer with no sources yet becomes an INTERFACE library.
function(vk_layer_library name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;DEPS;EXCLUDE" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS L_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c")
    list(APPEND srcs ${found})
  endforeach()
  foreach(f IN LISTS L_FILES)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
      list(APPEND srcs "${CMAKE_CURRENT_SOURCE_DIR}/${f}")
    endif()
  endforeach()
  foreach(x IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${x}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# vk_test_binary(<target> DIRS <dir>... DEPS <target>...)
# One GoogleTest binary per layer; every TEST becomes its own CTest case so that
# CTest can spread them over the cores.
function(vk_test_binary name)
  cmake_parse_arguments(T "" "" "DIRS;DEPS" ${ARGN})
  set(srcs "")
  foreach(d IN LISTS T_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE VK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name}")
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
endfunction()
