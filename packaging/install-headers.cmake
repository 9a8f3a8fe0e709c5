# Runs at install time (install(CODE) includes it). Installs the headers of
# treecopy/ under <prefix>/<includedir>/treecopy, keeping their sub-folders. Headers
# under treecopy/internal/ stay private, except those that an installed header
# includes, directly or through another one: without them it would not compile.
#
# Expects TREECOPY_SOURCE_DIR (the folder that holds treecopy/) and
# TREECOPY_INCLUDEDIR (relative to the prefix, or absolute; default include).
cmake_policy(VERSION 3.25)
if(NOT TREECOPY_INCLUDEDIR)
  set(TREECOPY_INCLUDEDIR include)
endif()

set(_root "${TREECOPY_SOURCE_DIR}/treecopy")
file(GLOB_RECURSE _all RELATIVE "${_root}" "${_root}/*.h")

set(_chosen "")
set(_queue "")
foreach(_h IN LISTS _all)
  if(NOT _h MATCHES "^internal/")
    list(APPEND _queue "${_h}")
  endif()
endforeach()

# Follows #include "treecopy/..." lines until no new header turns up.
while(_queue)
  list(POP_FRONT _queue _h)
  if(_h IN_LIST _chosen)
    continue()
  endif()
  list(APPEND _chosen "${_h}")
  file(STRINGS "${_root}/${_h}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"treecopy/")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "\"treecopy/([^\"]+)\"")
      set(_inc "${CMAKE_MATCH_1}")
      if(EXISTS "${_root}/${_inc}" AND NOT _inc IN_LIST _chosen)
        list(APPEND _queue "${_inc}")
      endif()
    endif()
  endforeach()
endwhile()

list(SORT _chosen)
foreach(_h IN LISTS _chosen)
  get_filename_component(_dir "${_h}" DIRECTORY)
  set(_dest "${TREECOPY_INCLUDEDIR}/treecopy")
  if(NOT IS_ABSOLUTE "${_dest}")
    set(_dest "${CMAKE_INSTALL_PREFIX}/${_dest}")
  endif()
  if(_dir)
    string(APPEND _dest "/${_dir}")
  endif()
  file(INSTALL DESTINATION "${_dest}" TYPE FILE FILES "${_root}/${_h}")
endforeach()
