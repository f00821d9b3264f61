# The install rules. `cmake --install <build> --prefix <dir>` lays out one of
# two layouts in <dir>, chosen by the cache variable HM_INSTALL_LAYOUT:
#
# bundle (the default): the game's bundle, which runs on a machine that has
# none of the libraries it was built with:
#
#   Hollowmere.app/Contents/MacOS/hollowmere-launcher   the launcher
#   Hollowmere.app/Contents/MacOS/hollowmere-demo       the demo, which the sample script starts
#   Hollowmere.app/Contents/Plugins/                    every plug-in as lib<Name>.so and
#                                                       <Name>.so, and libhmplatform.so
#   Hollowmere.app/Contents/Frameworks/                 the libraries these need
#   Hollowmere.app/Contents/Resources/launcher.sh       the sample start-up script
#   Hollowmere.app/Contents/Resources/bindings/csharp/  the managed binding's source
#   Hollowmere.app/Contents/Resources/share/mime/       the MIME database
#   Hollowmere.app/Contents/Resources/THIRD-PARTY.md    what Frameworks/ carries, with
#                                                       Resources/licenses/
#
#   Nothing in the bundle names the folder it was installed to: every program
#   and library finds the others through run paths relative to itself
#   ($ORIGIN), so the bundle works wherever it is moved. Its last install step
#   (cmake/BundleClosure.cmake) fills Frameworks/ from the dependency closure
#   of whatever MacOS/ and Plugins/ hold, strips every file and sets its run
#   path, so a library that any install rule puts into Plugins/ (every
#   shared library of the build's plug-in folder is put there) is carried
#   with what it needs.
#
# plain: a native host's tree, for a system that has the libraries:
#
#   bin/hollowmere-demo                    (run path $ORIGIN/../lib)
#   lib/lib<Name>.so, <Name>.so, libhmplatform.so
#   share/hollowmere/bindings/csharp/
#   include/                               (the headers, from cmake/Package.cmake)
#
# The destinations, for other install rules (cmake/Package.cmake):
#   HM_INSTALL_BINDIR      programs
#   HM_INSTALL_PLUGINDIR   the plug-ins, the platform library and host libraries
#   HM_INSTALL_DATADIR     data and the binding
#   HM_INSTALL_INCLUDEDIR  headers (plain layout; empty in the bundle)
# and hm_install_library(<target>...) installs a shared library beside the
# plug-ins in either layout.
#
# Included at the end of the top-level CMakeLists.txt, once every plug-in is
# defined.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/BundleExcludes.cmake)

if(HM_INSTALL_LAYOUT STREQUAL "bundle")
  set(HM_BUNDLE_CONTENTS Hollowmere.app/Contents)
  set(HM_INSTALL_BINDIR ${HM_BUNDLE_CONTENTS}/MacOS)
  set(HM_INSTALL_PLUGINDIR ${HM_BUNDLE_CONTENTS}/Plugins)
  set(HM_INSTALL_DATADIR ${HM_BUNDLE_CONTENTS}/Resources)
  set(HM_INSTALL_INCLUDEDIR "")
elseif(HM_INSTALL_LAYOUT STREQUAL "plain")
  set(HM_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(HM_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR})
  set(HM_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/hollowmere)
  set(HM_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  message(FATAL_ERROR "HM_INSTALL_LAYOUT is \"${HM_INSTALL_LAYOUT}\": it must be bundle or plain")
endif()

# hm_install_library(<target>...)
# Installs shared libraries beside the plug-ins, finding each other there.
# Every shared library that the build puts into its plug-in folder
# (HM_PLUGIN_DIR) is installed so at the end of the configure step without
# it, a desktop backend or a host library included.
function(hm_install_library)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${HM_INSTALL_PLUGINDIR})
  set_property(GLOBAL APPEND PROPERTY HM_INSTALLED_LIBRARIES ${ARGN})
endfunction()

# The shared libraries of a folder and the folders below it whose files go
# into the build's plug-in folder.
function(hm_plugin_folder_libraries dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(output ${target} LIBRARY_OUTPUT_DIRECTORY)
    if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND output STREQUAL HM_PLUGIN_DIR)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    hm_plugin_folder_libraries(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The program that the bundle's run paths are set with, and the rest of the
# last install step's tools; looked for only when the bundle is installed.
if(HM_INSTALL_LAYOUT STREQUAL "bundle")
  find_program(HM_PATCHELF patchelf)
  find_program(HM_DPKG_QUERY dpkg-query)
  find_program(HM_UPDATE_MIME update-mime-database)
  set(HM_MIME_PACKAGES /usr/share/mime/packages CACHE PATH
      "The folder of shared-mime-info's freedesktop.org.xml, from which the bundle's MIME database is made")
endif()

if(HM_INSTALL_LAYOUT STREQUAL "bundle")
  install(TARGETS hollowmere-launcher RUNTIME DESTINATION ${HM_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/bundle/launcher.sh DESTINATION ${HM_INSTALL_DATADIR})
endif()
if(TARGET hollowmere-demo)
  if(HM_INSTALL_LAYOUT STREQUAL "plain")
    set_target_properties(hollowmere-demo PROPERTIES INSTALL_RPATH "$ORIGIN/../${HM_INSTALL_PLUGINDIR}")
  endif()
  install(TARGETS hollowmere-demo RUNTIME DESTINATION ${HM_INSTALL_BINDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/csharp/
        DESTINATION ${HM_INSTALL_DATADIR}/bindings/csharp)

get_property(hm_bundle_plugins GLOBAL PROPERTY HM_PLUGINS)
hm_install_library(hmplatform ${hm_bundle_plugins})
foreach(plugin ${hm_bundle_plugins})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HM_INSTALL_PLUGINDIR}\")
    message(STATUS \"Installing: \${dir}/${plugin}.so -> lib${plugin}.so\")
    file(CREATE_LINK lib${plugin}.so \"\${dir}/${plugin}.so\" SYMBOLIC)")
endforeach()

# The last install rules come after every other of the project, including
# those declared after this file: they are deferred to the end of the
# top-level folder. First the libraries of the plug-in folder that no rule
# installed; then, for the bundle, the step that carries what they need.
function(hm_install_finish)
  hm_plugin_folder_libraries(${CMAKE_SOURCE_DIR} libraries)
  get_property(installed GLOBAL PROPERTY HM_INSTALLED_LIBRARIES)
  foreach(library ${libraries})
    if(NOT library IN_LIST installed)
      hm_install_library(${library})
    endif()
  endforeach()
  if(NOT HM_INSTALL_LAYOUT STREQUAL "bundle")
    return()
  endif()
  foreach(tool HM_PATCHELF HM_DPKG_QUERY)
    if(NOT ${tool})
      install(CODE "message(FATAL_ERROR \"Installing the bundle needs ${tool} (scripts/setup.sh \"
                                        \"installs it), or set HM_INSTALL_LAYOUT=plain\")")
      return()
    endif()
  endforeach()
  set(update_mime "${HM_UPDATE_MIME}")
  if(NOT update_mime)
    set(update_mime "")
  endif()
  install(CODE "
    set(HM_CONTENTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HM_BUNDLE_CONTENTS}\")
    set(HM_OBJDUMP \"${CMAKE_OBJDUMP}\")
    set(HM_STRIP \"${CMAKE_STRIP}\")
    set(HM_PATCHELF \"${HM_PATCHELF}\")
    set(HM_DPKG_QUERY \"${HM_DPKG_QUERY}\")
    set(HM_UPDATE_MIME \"${update_mime}\")
    set(HM_MIME_PACKAGES \"${HM_MIME_PACKAGES}\")
    set(HM_EXCLUDES \"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BundleExcludes.cmake\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BundleClosure.cmake\")")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hm_install_finish)
