# The last install step of the bundle, run by `cmake --install` once every
# file of the bundle is in place (see Bundle.cmake). It makes the bundle
# carry what it needs:
#
#   Contents/Frameworks/       every library of the dependency closure of the
#                              bundle's programs and libraries that is not on
#                              the exclude lists (BundleExcludes.cmake)
#   Contents/Resources/share/mime/mime.cache
#                              the shared MIME database, for content types
#                              where the system has none
#   Contents/Resources/THIRD-PARTY.md, Contents/Resources/licenses/
#                              each carried library's and data file's
#                              package, version and licence, and the
#                              package's copyright file
#
# Every ELF file of the bundle is stripped, and finds its libraries through
# run paths relative to itself: MacOS/ through $ORIGIN/../Plugins and
# $ORIGIN/../Frameworks, Plugins/ through $ORIGIN and $ORIGIN/../Frameworks,
# Frameworks/ through $ORIGIN. The closure is computed from what is in the
# bundle, so a library that another install rule puts into Plugins/ is
# handled without a line here.
#
# Set by the caller: HM_CONTENTS (the installed Contents folder), HM_OBJDUMP,
# HM_STRIP, HM_PATCHELF, HM_DPKG_QUERY, HM_UPDATE_MIME (may be empty or NOTFOUND),
# HM_MIME_PACKAGES (the folder of shared-mime-info's XML), HM_DATA (the
# data files installed into Resources/, as "<path in Resources>|<source>")
# and HM_EXCLUDES (BundleExcludes.cmake).
cmake_minimum_required(VERSION 3.25)
include(${HM_EXCLUDES})
# Absolute and without links, as the loader's paths are compared with it
# (the install prefix may be given relative to the working folder).
file(REAL_PATH ${HM_CONTENTS} HM_CONTENTS)

set(frameworks ${HM_CONTENTS}/Frameworks)
set(resources ${HM_CONTENTS}/Resources)
file(REMOVE_RECURSE ${frameworks} ${resources}/licenses ${resources}/share/mime
     ${resources}/THIRD-PARTY.md)
file(MAKE_DIRECTORY ${frameworks})

# The ELF objects in a folder (programs and libraries, not links).
function(hm_elf_files folder out)
  file(GLOB files ${folder}/*)
  set(elves "")
  foreach(file ${files})
    if(IS_SYMLINK ${file} OR IS_DIRECTORY ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elves ${file})
    endif()
  endforeach()
  set(${out} ${elves} PARENT_SCOPE)
endfunction()

# The libraries a file names as needed, by soname.
function(hm_needed file out)
  execute_process(COMMAND ${HM_OBJDUMP} -p ${file} OUTPUT_VARIABLE dump
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file}: ${err}")
  endif()
  string(REGEX MATCHALL "NEEDED +[^\n]+" lines "${dump}")
  set(names "")
  foreach(line ${lines})
    string(REGEX REPLACE "NEEDED +" "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(hm_matches_any name out)
  set(${out} FALSE PARENT_SCOPE)
  foreach(re ${ARGN})
    if(name MATCHES "${re}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# ---- The roots: what the install rules put into MacOS/ and Plugins/ ----------------
set(programs "")
set(core_libraries "")
set(desktop_libraries "")
foreach(folder MacOS Plugins)
  hm_elf_files(${HM_CONTENTS}/${folder} files)
  foreach(file ${files})
    if(folder STREQUAL "MacOS")
      list(APPEND programs ${file})
      continue()
    endif()
    hm_needed(${file} needed)
    set(desktop FALSE)
    foreach(name ${needed})
      hm_matches_any(${name} mark "${HM_BUNDLE_DESKTOP_MARK}")
      if(mark)
        set(desktop TRUE)
      endif()
    endforeach()
    if(desktop)
      list(APPEND desktop_libraries ${file})
    else()
      list(APPEND core_libraries ${file})
    endif()
  endforeach()
endforeach()

# ---- The closure --------------------------------------------------------------------
# Appends to carried and unresolved the closure of the roots (EXECUTABLES
# and LIBRARIES lists), leaving out the names that match the excludes and,
# with them, whatever only they need.
function(hm_closure excludes)
  if(NOT ARGN)
    return()
  endif()
  file(GET_RUNTIME_DEPENDENCIES
    ${ARGN}
    DIRECTORIES ${HM_CONTENTS}/Plugins
    PRE_EXCLUDE_REGEXES ${excludes}
    RESOLVED_DEPENDENCIES_VAR found
    UNRESOLVED_DEPENDENCIES_VAR missing
    CONFLICTING_DEPENDENCIES_PREFIX conflict)
  foreach(name ${conflict_FILENAMES})
    message(FATAL_ERROR "Bundle: ${name} resolves to more than one file: ${conflict_${name}}")
  endforeach()
  # The bundle's own libraries are in place already.
  set(resolved "")
  foreach(library ${found})
    file(REAL_PATH ${library} real)
    string(FIND "${real}" "${HM_CONTENTS}/" at)
    if(NOT at EQUAL 0)
      list(APPEND resolved ${library})
    endif()
  endforeach()
  set(carried ${carried} ${resolved} PARENT_SCOPE)
  set(unresolved ${unresolved} ${missing} PARENT_SCOPE)
endfunction()
set(carried "")
set(unresolved "")
set(core_roots "")
if(programs)
  list(APPEND core_roots EXECUTABLES ${programs})
endif()
if(core_libraries)
  list(APPEND core_roots LIBRARIES ${core_libraries})
endif()
hm_closure("${HM_BUNDLE_EXCLUDE_SYSTEM}" ${core_roots})
if(desktop_libraries)
  hm_closure("${HM_BUNDLE_EXCLUDE_SYSTEM};${HM_BUNDLE_EXCLUDE_DESKTOP}" LIBRARIES ${desktop_libraries})
endif()
list(REMOVE_DUPLICATES carried)
list(REMOVE_DUPLICATES unresolved)
if(unresolved)
  message(FATAL_ERROR "Bundle: no library found for ${unresolved}")
endif()
list(SORT carried)

foreach(library ${carried})
  get_filename_component(name ${library} NAME)
  file(REAL_PATH ${library} real)
  file(COPY_FILE ${real} ${frameworks}/${name})
  file(CHMOD ${frameworks}/${name} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
list(LENGTH carried count)
message(STATUS "Bundle: ${count} libraries carried in ${frameworks}")

# ---- Stripped, and run paths relative to each file ----------------------------------
foreach(folder MacOS Plugins Frameworks)
  if(folder STREQUAL "MacOS")
    set(runpath "$ORIGIN/../Plugins:$ORIGIN/../Frameworks")
  elseif(folder STREQUAL "Plugins")
    set(runpath "$ORIGIN:$ORIGIN/../Frameworks")
  else()
    set(runpath "$ORIGIN")
  endif()
  hm_elf_files(${HM_CONTENTS}/${folder} files)
  foreach(file ${files})
    execute_process(COMMAND ${HM_STRIP} --strip-unneeded ${file} RESULT_VARIABLE status
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "strip ${file}: ${err}")
    endif()
    # A file that needs only the system's libraries keeps no run path (the
    # launcher links only the C library).
    hm_needed(${file} needed)
    set(own FALSE)
    foreach(name ${needed})
      hm_matches_any(${name} system ${HM_BUNDLE_EXCLUDE_SYSTEM})
      if(NOT system)
        set(own TRUE)
      endif()
    endforeach()
    if(own)
      execute_process(COMMAND ${HM_PATCHELF} --set-rpath ${runpath} ${file}
                      RESULT_VARIABLE status ERROR_VARIABLE err)
    else()
      execute_process(COMMAND ${HM_PATCHELF} --remove-rpath ${file}
                      RESULT_VARIABLE status ERROR_VARIABLE err)
    endif()
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "patchelf ${file}: ${err}")
    endif()
  endforeach()
endforeach()

# ---- The MIME database --------------------------------------------------------------
# GIO's content types (the open panel's image and movie filters) read
# mime.cache from the data folders; the platform library falls back to this
# one where the system has none. Built here from shared-mime-info's own XML,
# so it holds the standard types only, whatever else this machine has.
set(mime ${resources}/share/mime)
set(mime_source_package "")
if(HM_UPDATE_MIME AND EXISTS ${HM_MIME_PACKAGES}/freedesktop.org.xml)
  set(scratch ${resources}/share/.mime-build)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch}/packages)
  file(COPY_FILE ${HM_MIME_PACKAGES}/freedesktop.org.xml ${scratch}/packages/freedesktop.org.xml)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKGSYSTEM_ENABLE_FSYNC=0
                          ${HM_UPDATE_MIME} ${scratch}
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(NOT status EQUAL 0 OR NOT EXISTS ${scratch}/mime.cache)
    message(FATAL_ERROR "update-mime-database: ${err}")
  endif()
  file(MAKE_DIRECTORY ${mime})
  file(COPY_FILE ${scratch}/mime.cache ${mime}/mime.cache)
  file(REMOVE_RECURSE ${scratch})
  set(mime_source_package ${HM_MIME_PACKAGES}/freedesktop.org.xml)
  message(STATUS "Bundle: MIME database in ${mime}/mime.cache")
else()
  message(WARNING "Bundle: no MIME database (update-mime-database or freedesktop.org.xml is "
                  "missing); content types then need the system's")
endif()

# The same path under /usr and under the root (one is a link to the other
# on a merged system; dpkg knows each file by one of them).
function(hm_path_forms path out)
  if(path MATCHES "^/usr/")
    string(REGEX REPLACE "^/usr/" "/" other ${path})
  else()
    set(other /usr${path})
  endif()
  set(${out} ${path} ${other} PARENT_SCOPE)
endfunction()

# ---- THIRD-PARTY.md -----------------------------------------------------------------
# The Debian package of each carried file, found with dpkg -S in one call (a
# path is registered either under /usr or under the root, so both forms are
# asked), its version and the licence its copyright file states.
set(data_sources "")
foreach(entry ${HM_DATA})
  string(REGEX REPLACE "^[^|]*[|]" "" source "${entry}")
  list(APPEND data_sources ${source})
endforeach()
set(queries "")
foreach(library ${carried} ${mime_source_package} ${data_sources})
  file(REAL_PATH ${library} real)
  hm_path_forms(${library} forms)
  hm_path_forms(${real} real_forms)
  list(APPEND queries ${forms} ${real_forms})
endforeach()
list(REMOVE_DUPLICATES queries)
set(owners "")
if(queries)
  execute_process(COMMAND ${HM_DPKG_QUERY} -S ${queries} OUTPUT_VARIABLE owners ERROR_QUIET)
endif()

# The package of a file from the dpkg -S answer ("package[:arch]: path").
function(hm_package_of library out)
  set(${out} "" PARENT_SCOPE)
  file(REAL_PATH ${library} real)
  foreach(path ${library} ${real})
    hm_path_forms(${path} forms)
    foreach(form ${forms})
      string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" form_re "${form}")
      if(owners MATCHES "(^|\n)([^:\n]+)(:[a-z0-9]+)?: ${form_re}(\n|$)")
        set(${out} ${CMAKE_MATCH_2} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
endfunction()

# The licence a Debian copyright file states: in the machine-readable format,
# the licence of its "Files: *" paragraph, else every licence it names.
function(hm_licence_of copyright out)
  if(NOT EXISTS ${copyright})
    set(${out} "unknown (no copyright file)" PARENT_SCOPE)
    return()
  endif()
  file(READ ${copyright} text)
  if(NOT text MATCHES "^Format: [^\n]*copyright-format")
    # A free-form file: the licence texts it refers to, and the permissive
    # licences recognised by their first words.
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+_-]*[A-Za-z0-9+]" refs "${text}")
    set(names "")
    foreach(ref ${refs})
      get_filename_component(name ${ref} NAME)
      list(APPEND names ${name})
    endforeach()
    if(text MATCHES "Permission is hereby granted, free of charge")
      list(APPEND names "MIT")
    elseif(text MATCHES "Permission to use, copy, modify, (and/or )?distribute")
      list(APPEND names "MIT-style")
    endif()
    if(text MATCHES "Redistribution and use in source and binary forms")
      list(APPEND names "BSD-style")
    endif()
    list(REMOVE_DUPLICATES names)
    list(JOIN names ", " joined)
    if(joined STREQUAL "")
      set(joined "see the copyright file")
    else()
      string(APPEND joined " (from the copyright file's text)")
    endif()
    set(${out} "${joined}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE ";" "," text "${text}")
  string(REGEX REPLACE "\n[ \t]*\n" ";" paragraphs "${text}")
  set(all "")
  foreach(paragraph ${paragraphs})
    if(NOT paragraph MATCHES "(^|\n)Files:")
      continue()
    endif()
    if(paragraph MATCHES "(^|\n)License: *([^\n]+)")
      string(STRIP "${CMAKE_MATCH_2}" licence)
      if(paragraph MATCHES "(^|\n)Files: *\\*[ \t]*(\n|$)")
        set(${out} "${licence}" PARENT_SCOPE)
        return()
      endif()
      list(APPEND all "${licence}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES all)
  list(JOIN all ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

set(rows "")
set(packages "")
foreach(library ${carried} ${mime_source_package} ${data_sources})
  get_filename_component(name ${library} NAME)
  hm_package_of(${library} package)
  if(package STREQUAL "")
    set(package "(no Debian package)")
    set(version "")
    set(licence "unknown")
  else()
    execute_process(COMMAND ${HM_DPKG_QUERY} -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE version ERROR_QUIET)
    hm_licence_of(/usr/share/doc/${package}/copyright licence)
    list(APPEND packages ${package})
  endif()
  # The library's own version, from the name of the file its soname links to.
  file(REAL_PATH ${library} real)
  get_filename_component(real_name ${real} NAME)
  set(cell "`${name}`")
  if(real_name MATCHES "\\.so\\.([0-9.]+)$" AND NOT real_name STREQUAL name)
    set(cell "`${name}` (${CMAKE_MATCH_1})")
  endif()
  if(library STREQUAL mime_source_package)
    set(cell "`share/mime/mime.cache`, made from `freedesktop.org.xml`")
  endif()
  foreach(entry ${HM_DATA})
    if(entry MATCHES "^([^|]*)[|](.*)$" AND CMAKE_MATCH_2 STREQUAL library)
      set(cell "`${CMAKE_MATCH_1}`")
    endif()
  endforeach()
  string(APPEND rows "| ${cell} | ${package} | ${version} | ${licence} |\n")
endforeach()

list(REMOVE_DUPLICATES packages)
file(MAKE_DIRECTORY ${resources}/licenses)
set(common "")
foreach(package ${packages})
  set(copyright /usr/share/doc/${package}/copyright)
  if(EXISTS ${copyright})
    file(COPY_FILE ${copyright} ${resources}/licenses/${package}.copyright)
    file(READ ${copyright} text)
    string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9.+_-]+" refs "${text}")
    list(APPEND common ${refs})
  endif()
endforeach()
list(REMOVE_DUPLICATES common)
foreach(ref ${common})
  string(REGEX REPLACE "[.]$" "" ref ${ref})
  if(EXISTS ${ref} AND NOT IS_DIRECTORY ${ref})
    get_filename_component(name ${ref} NAME)
    file(MAKE_DIRECTORY ${resources}/licenses/common-licenses)
    file(COPY_FILE ${ref} ${resources}/licenses/common-licenses/${name})
  endif()
endforeach()

file(WRITE ${resources}/THIRD-PARTY.md
"# Third-party libraries and data in this bundle

The bundle carries these libraries in `Contents/Frameworks/`, and these
data files in `Contents/Resources/` (the MIME database, a font), taken from
the Debian packages named here. Each package's copyright file, with the full text of every
licence it refers to, is in `Contents/Resources/licenses/`.

| File | Debian package | Version | Licence |
|---|---|---|---|
${rows}")
