# cmake -DROOT=<repo>/src -P CheckLayering.cmake
#
# Fails when a source file includes a project header its layer may not see.
# Run by CTest (storage_layering), so a wrong include fails CI even where the
# global include path would let it compile.
#
# The declared layering: each entry is "<directory>|<prefixes it may
# include>". A file belongs to the longest directory that holds it, and may
# always include files of its own directory. Directories not listed may
# include anything except the storage engine's internals (below).
set(layers
  "storage/base|common/"
  "storage/segment|common/ storage/base/"
  "storage/directory|common/ storage/base/"
  "storage|common/ model/ storage/"
)
# What the rest of the tree may include from the storage engine: its
# interface, and the file layer beneath it.
set(storage_public "storage/engine.h" "storage/admin.h" "storage/base/")
# Declared exceptions, "<file>|<header>": the storage opener builds the
# engine it hands to the kernel from the engine's configuration.
set(exceptions
  "query/storage_opener.cc|storage/db.h"
)

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayering.cmake needs -DROOT=<source directory>")
endif()

function(starts_with_any text out)
  set(hit FALSE)
  foreach(p ${ARGN})
    string(FIND "${text}" "${p}" at)
    if(at EQUAL 0)
      set(hit TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${hit} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cc)
set(violations "")
foreach(rel ${sources})
  # The file's layer: the longest declared directory that holds it.
  set(layer "")
  set(allowed "")
  foreach(entry ${layers})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 dir)
    list(GET parts 1 prefixes)
    string(FIND "${rel}" "${dir}/" at)
    string(LENGTH "${dir}" len)
    string(LENGTH "${layer}" best)
    if(at EQUAL 0 AND len GREATER best)
      set(layer "${dir}")
      string(REPLACE " " ";" allowed "${prefixes}")
    endif()
  endforeach()

  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    # Headers outside the project's tree (fmt, gtest) have no directory here.
    string(REGEX MATCH "^[^/]+" top "${inc}")
    if(NOT IS_DIRECTORY ${ROOT}/${top})
      continue()
    endif()
    if(layer)
      starts_with_any("${inc}" ok "${layer}/" ${allowed})
    else()
      set(ok TRUE)
      string(FIND "${inc}" "storage/" into_storage)
      if(into_storage EQUAL 0)
        starts_with_any("${inc}" ok ${storage_public})
        if(NOT ok AND "${rel}|${inc}" IN_LIST exceptions)
          set(ok TRUE)
        endif()
      endif()
    endif()
    if(NOT ok)
      set(shown "${layer}")
      if(NOT shown)
        set(shown "outside the engine")
      endif()
      string(APPEND violations "  src/${rel} (${shown}) includes \"${inc}\"\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that break the declared layering:\n${violations}")
endif()
