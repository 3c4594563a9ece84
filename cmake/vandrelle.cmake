# Helpers that keep every module's build file to a few plain lines.

# vandrelle_library(<target> SOURCES a.cpp b.cpp [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public include root is the source tree, so headers are included
# by their path from the top ("core/util/json/json_reader.hpp").
function(vandrelle_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vandrelle_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [SLOW <regex>...] [ENVIRONMENT ...]
#                [TIMEOUT s] [RESOURCE_LOCK name] [PROCESSORS n])
# One GoogleTest binary per module, registered with CTest one test per case so `ctest -j` spreads them over
# the cores. Every case carries all LABELS; cases whose name matches a SLOW regex also carry "slow", so
# `ctest -LE 'slow|process'` is the fast suite.
function(vandrelle_test target)
  if(NOT VANDRELLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;PROCESSORS" "SOURCES;DEPS;LABELS;SLOW;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # gtest_discover_tests passes its PROPERTIES on as one flat list: an empty ENVIRONMENT took the
  # next name as its value (RESOURCE_LOCK or PROCESSORS were then never set), and a second entry
  # would be read as a property of its own.
  set(_properties)
  list(LENGTH ARG_ENVIRONMENT _environment_entries)
  if(_environment_entries GREATER 1)
    message(FATAL_ERROR "vandrelle_test(${target}): one ENVIRONMENT entry at most")
  elseif(_environment_entries EQUAL 1)
    list(APPEND _properties ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND _properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # A case that runs several threads of real work says how many processors it holds.
  if(ARG_PROCESSORS)
    list(APPEND _properties PROCESSORS ${ARG_PROCESSORS})
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${target}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${_properties})
  vandrelle_label_discovered_tests(${target} LABELS ${ARG_LABELS} SLOW ${ARG_SLOW})
endfunction()

# vandrelle_label_discovered_tests(<target> LABELS ... [SLOW <regex>...])
# Labels the cases gtest_discover_tests(<target> ... TEST_LIST <target>_TESTS) found. Its own PROPERTIES
# cannot carry a list of labels, so a second include file, run by CTest after the discovery's own, sets them.
function(vandrelle_label_discovered_tests target)
  cmake_parse_arguments(ARG "" "" "LABELS;SLOW" ${ARGN})
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(_text "foreach(_t IN LISTS ${target}_TESTS)\n  set(_labels \"${ARG_LABELS}\")\n")
  foreach(_regex IN LISTS ARG_SLOW)
    string(APPEND _text "  if(_t MATCHES [=[${_regex}]=])\n    list(APPEND _labels slow)\n  endif()\n")
  endforeach()
  string(APPEND _text "  list(REMOVE_DUPLICATES _labels)\n  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"\${_labels}\")\nendforeach()\n")
  file(WRITE ${_file} "${_text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# vandrelle_test_support(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A library only tests link (fixtures, fault injection, workload scripts): built only with the tests.
function(vandrelle_test_support target)
  if(NOT VANDRELLE_BUILD_TESTS)
    return()
  endif()
  vandrelle_library(${target} ${ARGN})
endfunction()

# textrix libraries announce themselves so tools/textrix can link whichever were configured.
function(textrix_library target)
  vandrelle_library(${target} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VANDRELLE_TEXTRIX_LIBRARIES ${target})
endfunction()
