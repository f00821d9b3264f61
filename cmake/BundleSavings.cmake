# What narrowing a dependency would save the bundle: for a group of the
# installed bundle's carried libraries (a regular expression on their file
# names, FFmpeg's by default), the libraries that only that group brings into
# the closure, and the bytes of each.
#
#   cmake -DCONTENTS=<dir>/Hollowmere.app/Contents [-DGROUP=<regex>] -P cmake/BundleSavings.cmake
#
# The closure is computed again from MacOS/ and Plugins/ as the install step
# computes it, once whole and once stopping at the group; what the second
# lacks is what only the group needs.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/BundleExcludes.cmake)
if(NOT GROUP)
  set(GROUP "^lib(avcodec|avformat|avutil|avfilter|avdevice|swscale|swresample|postproc)\\.so")
endif()

file(GLOB programs ${CONTENTS}/MacOS/*)
file(GLOB libraries LIST_DIRECTORIES false ${CONTENTS}/Plugins/lib*.so)
function(closure out)
  file(GET_RUNTIME_DEPENDENCIES
    EXECUTABLES ${programs}
    LIBRARIES ${libraries}
    DIRECTORIES ${CONTENTS}/Frameworks
    PRE_EXCLUDE_REGEXES ${HM_BUNDLE_EXCLUDE_SYSTEM} ${ARGN}
    RESOLVED_DEPENDENCIES_VAR resolved)
  set(names "")
  foreach(path ${resolved})
    get_filename_component(name ${path} NAME)
    list(APPEND names ${name})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

closure(whole)
closure(without "${GROUP}")
set(group_bytes 0)
set(only_bytes 0)
set(only_count 0)
set(lines "")
foreach(name ${whole})
  if(NOT EXISTS ${CONTENTS}/Frameworks/${name})
    continue()
  endif()
  file(SIZE ${CONTENTS}/Frameworks/${name} bytes)
  if(name MATCHES "${GROUP}")
    math(EXPR group_bytes "${group_bytes} + ${bytes}")
    string(APPEND lines "  ${name} ${bytes} (the group itself)\n")
  elseif(NOT name IN_LIST without)
    math(EXPR only_bytes "${only_bytes} + ${bytes}")
    math(EXPR only_count "${only_count} + 1")
    string(APPEND lines "  ${name} ${bytes}\n")
  endif()
endforeach()
list(LENGTH whole whole_count)
message("closure: ${whole_count} libraries\n${lines}"
        "the group: ${group_bytes} bytes; ${only_count} libraries that only it brings: "
        "${only_bytes} bytes")
