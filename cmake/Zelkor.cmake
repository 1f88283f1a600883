# Compiling a library's or a test target's files in batches (unity build)
# parses the headers they share once per batch instead of once per file. The
# files of a batch share one translation unit, so two of them must not define
# file-local helpers of the same name: at best the batch fails to compile, at
# worst a call picks the neighbour's overload. Off, every file is its own
# translation unit, as a file whose internal names clash with a neighbour's
# needs to be checked.
option(ZELKOR_UNITY_BUILD "Compile the libraries under src/ and the tests as unity builds" ON)
set(ZELKOR_UNITY_BATCH_SIZE 8 CACHE STRING "Source files per unity batch (0: the whole library)")

# zelkor_unity(<target>): with ZELKOR_UNITY_BUILD, <target>'s files compile
# in batches. Relative includes keep a batch's text the same in every
# checkout, so a ccache shared between worktrees still hits.
function(zelkor_unity target)
  if(ZELKOR_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELKOR_UNITY_BATCH_SIZE} UNITY_BUILD_RELOCATABLE ON)
  endif()
endfunction()

# zelkor_library(<name> [RECURSE] [DEPS <targets>...])
#   Builds every .cc under src/<name> (the calling directory) into the static
#   library zelkor_<name>. Headers are included as "<name>/file.h".
#   With ZELKOR_UNITY_BUILD its files compile in batches; a file that cannot
#   share a batch is marked SKIP_UNITY_BUILD_INCLUSION in its directory.
function(zelkor_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(srcs)
    add_library(zelkor_${name} STATIC ${srcs})
    target_include_directories(zelkor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zelkor_${name} PUBLIC ${ARG_DEPS})
    zelkor_unity(zelkor_${name})
  else()
    add_library(zelkor_${name} INTERFACE)
    target_include_directories(zelkor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zelkor_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zelkor_tests(<name> [RECURSE] [DEPS <targets>...] [TIMEOUT <seconds>] [SHARDS <n>] [COST <seconds>])
#   Builds every *_test.cc under tests/<name> into one GoogleTest executable
#   <name>_tests, registered with CTest as one test, or with SHARDS as n tests
#   <name>_1 .. <name>_n that each run a share of the cases, so that CTest
#   runs them in parallel. Test helpers that are not tests themselves (other
#   .cc files) are compiled in too, all with the tests' precompiled header
#   (tests/CMakeLists.txt). COST: about how many seconds each entry runs in
#   the sanitizer build, the slower one; CTest starts the costliest entries
#   first, so that on a clean clone, which has no timings of earlier runs, no
#   long entry starts last and holds a core alone at the end.
#   Every entry gets ZELKOR_TEST_ENV (tests/CMakeLists.txt) in its environment.
function(zelkor_tests name)
  cmake_parse_arguments(ARG "RECURSE" "TIMEOUT;SHARDS;COST" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  zelkor_test_pch_user(${name}_tests)
  zelkor_unity(${name}_tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  set(env "ZELKOR_TEST_TMPDIR=${CMAKE_CURRENT_BINARY_DIR}/tmp" ${ZELKOR_TEST_ENV})
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${name}_tests)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST} ENVIRONMENT "${env}")
    return()
  endif()
  foreach(shard RANGE 1 ${ARG_SHARDS})
    math(EXPR index "${shard} - 1")
    add_test(NAME ${name}_${shard} COMMAND ${name}_tests)
    set_tests_properties(${name}_${shard} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST}
      ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
