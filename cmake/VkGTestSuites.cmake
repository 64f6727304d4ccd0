# Run by CTest before the tests (see vk_discover_tests): lists the GoogleTest cases of a
# binary that VK_FILTER selects and writes VK_CTEST_FILE, with one CTest case per suite that
# runs exactly the listed cases of that suite in one process. A sanitized process costs a
# few tenths of a second of processor time before its first test, more than most tests.
# A suite's cost is its number of tests, so that a first run with no times of its own starts
# the large suites first and no long one is left running alone at the end.
#
# With VK_GROUP (binaries whose suites are shown to pass in one process) consecutive suites
# share a case until it holds at least VK_GROUP tests: the start and the leak check at exit of
# a sanitized process cost more than most of those suites' tests.
#
# ThreadSanitizer builds (VK_PER_TEST) keep one process per test: the sanitizer never sees a
# std::mutex die, so a mutex of a later test at the address of an earlier test's would join
# the earlier one's lock orders, and report inversions no test has.
#
# Input variables: VK_EXE, VK_DIR (working directory), VK_FILTER, VK_NAME (CTest names are
# VK_NAME.<suite>, VK_NAME.<first suite>+<more suites> with VK_GROUP, or
# VK_NAME.<suite>.<test> with VK_PER_TEST, with VK_SUFFIX appended), VK_GROUP,
# VK_LABEL, VK_RESULTS (each case writes its GoogleTest JSON report there, <CTest name with /
# as _>.json), VK_CTEST_FILE, VK_ENV (one VAR=value set for every case, or empty).
execute_process(COMMAND "${VK_EXE}" --gtest_list_tests "--gtest_filter=${VK_FILTER}"
  WORKING_DIRECTORY "${VK_DIR}" TIMEOUT 60
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${VK_EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()
# Parameter comments ("  # GetParam() = ...") may hold any character; names never hold '#'.
string(REGEX REPLACE "#[^\n]*" "" listing "${listing}")
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(out "")
set(suite "")
set(cases "")
set(env_property "")
if(VK_ENV)
  set(env_property " ENVIRONMENT [==[${VK_ENV}]==]")
endif()
macro(vk_add_case ctest_name filter count)
  string(REPLACE "/" "_" report "${ctest_name}")
  string(APPEND out "add_test([==[${ctest_name}]==] [==[${VK_EXE}]==] [==[--gtest_filter=${filter}]==] "
                    "[==[--gtest_output=json:${VK_RESULTS}/${report}.json]==])\n"
                    "set_tests_properties([==[${ctest_name}]==] PROPERTIES LABELS [==[${VK_LABEL}]==] "
                    "WORKING_DIRECTORY [==[${VK_DIR}]==] COST ${count}${env_property})\n")
endmacro()
set(group "")
set(group_first "")
set(group_suites 0)
macro(vk_flush_group)
  if(group)
    string(JOIN ":" filter ${group})
    list(LENGTH group count)
    set(name "${VK_NAME}.${group_first}")
    if(group_suites GREATER 1)
      math(EXPR more "${group_suites} - 1")
      string(APPEND name "+${more}")
    endif()
    vk_add_case("${name}${VK_SUFFIX}" "${filter}" ${count})
  endif()
  set(group "")
  set(group_first "")
  set(group_suites 0)
endmacro()
macro(vk_flush_suite)
  if(suite AND cases AND VK_PER_TEST)
    foreach(case IN LISTS cases)
      vk_add_case("${VK_NAME}.${case}${VK_SUFFIX}" "${case}" 1)
    endforeach()
  elseif(suite AND cases)
    if(NOT group)
      set(group_first "${suite}")
    endif()
    list(APPEND group ${cases})
    math(EXPR group_suites "${group_suites} + 1")
    list(LENGTH group count)
    if(NOT VK_GROUP OR NOT count LESS VK_GROUP)
      vk_flush_group()
    endif()
  endif()
  set(cases "")
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\. *$")
    vk_flush_suite()
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+) *$" AND suite)
    list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()
vk_flush_suite()
vk_flush_group()
file(MAKE_DIRECTORY "${VK_RESULTS}")
file(WRITE "${VK_CTEST_FILE}" "${out}")
