# cmake -DROOT=<repo>/src -P CheckLayering.cmake
#
# Fails when a source file includes a project header, or a subsystem's
# CMakeLists.txt links a project library, that its place in the declared
# order may not see. Run by CTest (layering), so a wrong include fails CI
# even where the global include path would let it compile.
#
# The order of the subsystems, lowest first; nothing includes upward, and
# subsystems on one floor do not include each other:
#
#   python                                  the module
#   query                                   the query language
#   graph   index                           relate and traverse; the indexes, the maintainer
#   kernel                                  the transaction kernel
#   storage   annforge   quarlen  index_api the engines (annforge and quarlen only
#                                           under index); the index interfaces
#   model                                   knowledge objects, values, errors, codec
#   common                                  bytes, hashing, the Result convention
#
# The kernel reaches the indexes only through index_api: the maintainer is
# attached to it, and the index layer (index::IndexLayer) handed to it at
# open, both from above.
#
# Each entry is "<directory>|<directories it may include>". A file belongs
# to the longest declared directory that holds it and may always include
# its own directory. A file in no declared directory is itself a violation:
# a new subsystem takes its place here before it can land.
set(layers
  "common|"
  "model|common"
  "storage/base|common"
  "storage/segment|common storage/base"
  "storage/directory|common storage/base"
  "storage|common model"
  "annforge|common"
  "quarlen|common model"
  "index_api|common model"
  "kernel|common model storage index_api"
  "graph|common model index_api kernel"
  "index|common model storage annforge quarlen index_api kernel"
  "query|common model storage index_api kernel graph index"
  "python|common model storage index_api kernel graph index query"
)
# What the rest of the tree may include from the storage engine: its
# interface, and the file layer beneath it.
set(storage_public "storage/engine.h" "storage/admin.h" "storage/base/")
# Declared exceptions, "<file>|<header or library>", each with its reason.
set(exceptions
  # The storage opener builds the engine it hands to the kernel from the
  # engine's configuration.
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

# Sets <layer> to the longest declared directory holding <rel> (empty when
# none does) and <allowed> to the prefixes it may include.
function(layer_of rel layer_out allowed_out)
  set(layer "")
  set(allowed "")
  foreach(entry ${layers})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 dir)
    list(LENGTH parts n)
    set(dirs "")
    if(n GREATER 1)
      list(GET parts 1 dirs)
    endif()
    string(FIND "${rel}" "${dir}/" at)
    string(LENGTH "${dir}" len)
    string(LENGTH "${layer}" best)
    if(at EQUAL 0 AND len GREATER best)
      set(layer "${dir}")
      string(REPLACE " " ";" allowed "${dirs}")
      list(TRANSFORM allowed APPEND "/")
    endif()
  endforeach()
  set(${layer_out} "${layer}" PARENT_SCOPE)
  set(${allowed_out} "${allowed}" PARENT_SCOPE)
endfunction()

# Whether a file of <layer> may see <target> (a header path, or a library's
# directory followed by "/"); <rel>|<name> is looked up among the exceptions.
function(may_see layer allowed target rel name out)
  starts_with_any("${target}" ok "${layer}/" ${allowed})
  string(FIND "${target}" "storage/" into_storage)
  string(FIND "${layer}" "storage" in_storage)
  if(ok AND into_storage EQUAL 0 AND NOT in_storage EQUAL 0 AND NOT target STREQUAL "storage/")
    # Outside the engine only its interface is visible.
    starts_with_any("${target}" ok ${storage_public})
  endif()
  if(NOT ok AND "${rel}|${name}" IN_LIST exceptions)
    set(ok TRUE)
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

set(violations "")

file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cc ${ROOT}/*.inc)
foreach(rel ${sources})
  layer_of("${rel}" layer allowed)
  if(NOT layer)
    string(APPEND violations "  src/${rel} is in no declared subsystem\n")
    continue()
  endif()
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
    # Headers outside the project's tree (fmt, gtest) have no directory here.
    string(REGEX MATCH "^[^/]+" top "${inc}")
    if(NOT IS_DIRECTORY ${ROOT}/${top})
      continue()
    endif()
    may_see("${layer}" "${allowed}" "${inc}" "${rel}" "${inc}" ok)
    if(NOT ok)
      string(APPEND violations "  src/${rel} (${layer}) includes \"${inc}\"\n")
    endif()
  endforeach()
endforeach()

# Links: every zelkor_<name> library a CMakeLists.txt names must belong to a
# directory its own may include.
file(GLOB_RECURSE lists RELATIVE ${ROOT} ${ROOT}/CMakeLists.txt)
list(REMOVE_ITEM lists "CMakeLists.txt")
set(library_names "")
set(library_dirs "")
foreach(rel ${lists})
  file(STRINGS ${ROOT}/${rel} decls REGEX "zelkor_library\\([a-z0-9_]+")
  get_filename_component(dir "${rel}" DIRECTORY)
  foreach(decl ${decls})
    string(REGEX REPLACE ".*zelkor_library\\(([a-z0-9_]+).*" "zelkor_\\1" name "${decl}")
    list(APPEND library_names "${name}")
    list(APPEND library_dirs "${dir}")
  endforeach()
endforeach()
foreach(rel ${lists})
  get_filename_component(dir "${rel}" DIRECTORY)
  layer_of("${dir}/CMakeLists.txt" layer allowed)
  if(NOT layer)
    string(APPEND violations "  src/${rel} is in no declared subsystem\n")
    continue()
  endif()
  file(READ ${ROOT}/${rel} text)
  string(REGEX MATCHALL "zelkor_[a-z0-9_]+" names "${text}")
  list(REMOVE_DUPLICATES names)
  foreach(name ${names})
    list(FIND library_names "${name}" at)
    if(at LESS 0)
      continue()
    endif()
    list(GET library_dirs ${at} target)
    if(target STREQUAL dir)
      continue()
    endif()
    may_see("${layer}" "${allowed}" "${target}/" "${rel}" "${name}" ok)
    if(NOT ok)
      string(APPEND violations "  src/${rel} (${layer}) links ${name}\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes and links that break the declared order:\n${violations}")
endif()
