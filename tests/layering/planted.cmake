# cmake -DCHECK=<CheckLayering.cmake> -DWORK=<scratch directory> -P planted.cmake
#
# Runs the layering check on small trees, each holding one file that
# includes one header (or, for a CMakeLists.txt, links one library), and
# expects the check to report exactly that file, or to pass where the
# include is allowed.

# "<file>|<header or zelkor_ library>|fails or passes"
set(cases
  # Nothing includes upward.
  "common/a.h|model/b.h|fails"
  "model/a.h|storage/engine.h|fails"
  "storage/a.h|kernel/b.h|fails"
  "storage/base/a.h|storage/segment/b.h|fails"
  "storage/segment/a.h|storage/directory/b.h|fails"
  "storage/directory/a.h|storage/b.h|fails"
  "annforge/a.h|model/b.h|fails"
  "quarlen/query/a.h|annforge/b.h|fails"
  "kernel/a.h|index/b.h|fails"
  "index_api/a.h|kernel/b.h|fails"
  "kernel/a.h|graph/b.h|fails"
  "graph/a.h|query/b.h|fails"
  "index/a.h|query/b.h|fails"
  "query/a.h|python/b.h|fails"
  # Subsystems on one floor do not include each other.
  "graph/a.h|index/b.h|fails"
  "index/a.h|graph/b.h|fails"
  "storage/a.h|quarlen/b.h|fails"
  # The engines beside storage are reached only through the index layer.
  "kernel/a.h|annforge/b.h|fails"
  "query/a.h|quarlen/b.h|fails"
  "python/a.h|annforge/b.h|fails"
  # Outside the storage engine only its interface is visible.
  "query/a.h|storage/db.h|fails"
  "kernel/a.h|storage/segment/b.h|fails"
  # A file outside every declared subsystem.
  "extra/a.h|common/b.h|fails"
  # Links follow the same order.
  "kernel/CMakeLists.txt|zelkor_index|fails"
  "index_api/CMakeLists.txt|zelkor_kernel|fails"
  "storage/segment/CMakeLists.txt|zelkor_storage_directory|fails"
  # Allowed: downward, within a subsystem, through the engine's interface.
  "index/a.h|kernel/b.h|passes"
  "kernel/a.h|index_api/b.h|passes"
  "quarlen/query/a.h|quarlen/reader/b.h|passes"
  "python/a.h|storage/engine.h|passes"
  "index/CMakeLists.txt|zelkor_kernel|passes"
)

if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "planted.cmake needs -DCHECK=<CheckLayering.cmake> -DWORK=<directory>")
endif()

set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 target)
  list(GET parts 2 expect)
  file(REMOVE_RECURSE ${WORK})
  get_filename_component(dir "${file}" DIRECTORY)
  if(file MATCHES "CMakeLists.txt$")
    string(REPLACE "/" "_" own "${dir}")
    file(WRITE ${WORK}/${file} "zelkor_library(${own} DEPS ${target})\n")
    string(REGEX REPLACE "^zelkor_" "" lib "${target}")
    string(REPLACE "_" "/" lib_dir "${lib}")
    file(WRITE ${WORK}/${lib_dir}/CMakeLists.txt "zelkor_library(${lib})\n")
    set(report "src/${file} \\([^)]+\\) links ${target}")
  else()
    file(WRITE ${WORK}/${file} "#pragma once\n#include <vector>\n#include \"${target}\"\n")
    file(WRITE ${WORK}/${target} "#pragma once\n")
    set(report "src/${file} \\([^)]+\\) includes \"${target}\"")
    if(dir STREQUAL "extra")
      set(report "src/${file} is in no declared subsystem")
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${WORK} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "src/[^\n]*( includes | links | is in no )" lines "${err}")
  list(LENGTH lines reported)
  if(expect STREQUAL "passes")
    if(NOT rc EQUAL 0)
      string(APPEND failures "${case}: refused\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "${case}: not caught\n")
  elseif(NOT err MATCHES "${report}" OR NOT reported EQUAL 1)
    string(APPEND failures "${case}: reported otherwise\n${err}\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

if(failures)
  message(FATAL_ERROR "the layering check misjudged planted includes:\n${failures}")
endif()
