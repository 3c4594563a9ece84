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

# vandrelle_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [ENVIRONMENT ...])
# One GoogleTest binary per module, registered with CTest one test per case so
# `ctest -j` spreads them over the cores.
function(vandrelle_test target)
  if(NOT VANDRELLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# textrix libraries announce themselves so tools/textrix can link whichever were configured.
function(textrix_library target)
  vandrelle_library(${target} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VANDRELLE_TEXTRIX_LIBRARIES ${target})
endfunction()
