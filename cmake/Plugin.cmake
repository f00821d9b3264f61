# hm_add_plugin(NAME <library> SOURCES <files...> EXPORTS <symbols...>)
#
# Builds a plug-in library that the game loads by name: lib<library>.so in the
# plug-in folder with <library>.so beside it as a link to the same file,
# linked against the platform library, exporting exactly the listed C symbols
# (a linker version script hides everything else, including the template
# instantiations that the C++ runtime headers would export).
#
# The two names serve two loaders: a loader that takes the bare name and adds
# the system's prefix and suffix (Mono's DllImport("<library>") looks for
# <library> and lib<library>.so, never <library>.so) finds the first, and a
# loader that opens <library>.so by path finds the second. Both are one file,
# so a process that opens both gets one copy of the library and its state.
# The install rules (cmake/Bundle.cmake) put both into the bundle.
#
# The target gets a generated header <hm_source_hash.h> that defines
# HM_SOURCE_HASH, the text "source-sha256:" and the SHA-256 digest of the
# library's own source files (see SourceHash.cmake), fixed at build time and
# rebuilt whenever one of those files changes.
function(hm_add_plugin)
  cmake_parse_arguments(P "" "NAME" "SOURCES;EXPORTS" ${ARGN})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${P_NAME}_gen)
  set(script ${gen}/exports.map)
  set(body "")
  foreach(sym ${P_EXPORTS})
    string(APPEND body "    ${sym};\n")
  endforeach()
  file(WRITE ${script}.in "{\n  global:\n${body}  local:\n    *;\n};\n")
  configure_file(${script}.in ${script} COPYONLY)

  set(abs_sources "")
  foreach(src ${P_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND abs_sources ${abs})
  endforeach()
  # Headers beside the sources belong to the library too, and so does the
  # public header (include/hollowmere/) that a source includes.
  set(hashed ${abs_sources})
  foreach(src ${abs_sources})
    get_filename_component(dir ${src} DIRECTORY)
    file(GLOB headers ${dir}/*.h)
    list(APPEND hashed ${headers})
    file(STRINGS ${src} public REGEX "^#include \"hollowmere/[a-z_]+\\.h\"")
    foreach(line ${public})
      string(REGEX REPLACE "^#include \"(hollowmere/[a-z_]+\\.h)\".*" "\\1" header "${line}")
      if(EXISTS ${CMAKE_SOURCE_DIR}/include/${header})
        list(APPEND hashed ${CMAKE_SOURCE_DIR}/include/${header})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES hashed)
  list(SORT hashed)
  string(REPLACE ";" "\n" hashed_lines "${hashed}")
  file(CONFIGURE OUTPUT ${gen}/sources.txt CONTENT "${hashed_lines}\n")
  add_custom_command(
    OUTPUT ${gen}/hm_source_hash.h
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen}/hm_source_hash.h -DROOT=${CMAKE_SOURCE_DIR}
            -DLIST=${gen}/sources.txt -P ${CMAKE_SOURCE_DIR}/cmake/SourceHash.cmake
    DEPENDS ${hashed} ${gen}/sources.txt ${CMAKE_SOURCE_DIR}/cmake/SourceHash.cmake
    COMMENT "Source hash of ${P_NAME}"
    VERBATIM)

  add_library(${P_NAME} SHARED ${P_SOURCES} ${gen}/hm_source_hash.h)
  target_include_directories(${P_NAME} PRIVATE ${gen})
  target_link_libraries(${P_NAME} PRIVATE hmplatform)
  # Under clang's sanitizers the runtime lives in the executable, so a
  # sanitized plug-in leaves its symbols to be found at load.
  target_link_options(${P_NAME} PRIVATE -Wl,--version-script=${script}
                      $<$<NOT:$<BOOL:${HM_FUZZ}>>:-Wl,--no-undefined>)
  set_target_properties(${P_NAME} PROPERTIES
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${HM_PLUGIN_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS ${script})
  add_custom_command(TARGET ${P_NAME} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${P_NAME}>
            ${HM_PLUGIN_DIR}/${P_NAME}.so
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY HM_PLUGINS ${P_NAME})
endfunction()
