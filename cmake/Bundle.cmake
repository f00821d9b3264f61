# The install rules, in two layouts, each an install component, so one build
# installs either:
#
#   cmake --install <build> --prefix <dir>                      the layout HM_INSTALL_LAYOUT names
#   cmake --install <build> --prefix <dir> --component bundle   the bundle
#   cmake --install <build> --prefix <dir> --component plain    the plain layout
#
# bundle (HM_INSTALL_LAYOUT's default): the game's bundle, which runs on a
# machine that has none of the libraries it was built with:
#
#   Hollowmere.app/Contents/MacOS/hollowmere-launcher   the launcher
#   Hollowmere.app/Contents/MacOS/hollowmere-demo       the demo, which the sample script starts
#   Hollowmere.app/Contents/Plugins/                    every plug-in as lib<Name>.so and
#                                                       <Name>.so, and libhmplatform.so
#   Hollowmere.app/Contents/Frameworks/                 the libraries these need
#   Hollowmere.app/Contents/Resources/launcher.sh       the sample start-up script
#   Hollowmere.app/Contents/Resources/bindings/csharp/  the managed binding's source
#   Hollowmere.app/Contents/Resources/share/mime/       the MIME database
#   Hollowmere.app/Contents/Resources/fonts/            the demo's font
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
#   lib/lib<Name>.so, <Name>.so, libhmplatform.so, libhmhost.so   (run path $ORIGIN)
#   and what cmake/Package.cmake adds: the headers in include/, the
#   package files in lib/, the binding in share/hollowmere/
#
# For other install rules (cmake/Package.cmake): the destinations of each
# layout (HM_BUNDLE_*, HM_PLAIN_*), the options that put a rule into a
# layout's component (HM_BUNDLE_INSTALL, HM_PLAIN_INSTALL: install(... ${HM_PLAIN_INSTALL})),
# and hm_install_library(<target>...), which installs a shared library beside
# the plug-ins in both.
#
# Included at the end of the top-level CMakeLists.txt, once every plug-in is
# defined.
include(${CMAKE_CURRENT_LIST_DIR}/BundleExcludes.cmake)

if(NOT HM_INSTALL_LAYOUT MATCHES "^(bundle|plain)$")
  message(FATAL_ERROR "HM_INSTALL_LAYOUT is \"${HM_INSTALL_LAYOUT}\": it must be bundle or plain")
endif()
# The layout that HM_INSTALL_LAYOUT does not name is installed only when its
# component is asked for.
set(HM_BUNDLE_INSTALL COMPONENT bundle)
set(HM_PLAIN_INSTALL COMPONENT plain)
if(HM_INSTALL_LAYOUT STREQUAL "bundle")
  list(APPEND HM_PLAIN_INSTALL EXCLUDE_FROM_ALL)
else()
  list(APPEND HM_BUNDLE_INSTALL EXCLUDE_FROM_ALL)
endif()

set(HM_BUNDLE_CONTENTS Hollowmere.app/Contents)
set(HM_BUNDLE_BINDIR ${HM_BUNDLE_CONTENTS}/MacOS)
set(HM_BUNDLE_PLUGINDIR ${HM_BUNDLE_CONTENTS}/Plugins)
set(HM_BUNDLE_DATADIR ${HM_BUNDLE_CONTENTS}/Resources)
set(HM_PLAIN_LIBDIR lib)
set(HM_PLAIN_DATADIR share/hollowmere)
set(HM_PLAIN_INCLUDEDIR include)

# hm_install_library(<target>...)
# Installs shared libraries beside the plug-ins in both layouts, finding each
# other there. Every shared library that the build puts into its plug-in
# folder (HM_PLUGIN_DIR) is installed so at the end of the configure step
# without a line of its own (a desktop backend, a host library).
function(hm_install_library)
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${HM_BUNDLE_PLUGINDIR} ${HM_BUNDLE_INSTALL})
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${HM_PLAIN_LIBDIR} ${HM_PLAIN_INSTALL})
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

# The tools of the bundle's last install step.
find_program(HM_PATCHELF patchelf)
find_program(HM_DPKG_QUERY dpkg-query)
find_program(HM_UPDATE_MIME update-mime-database)
set(HM_MIME_PACKAGES /usr/share/mime/packages CACHE PATH
    "The folder of shared-mime-info's freedesktop.org.xml, from which the bundle's MIME database is made")

# ---- The bundle ---------------------------------------------------------------------
install(TARGETS hollowmere-launcher RUNTIME DESTINATION ${HM_BUNDLE_BINDIR} ${HM_BUNDLE_INSTALL})
if(TARGET hollowmere-demo)
  install(TARGETS hollowmere-demo RUNTIME DESTINATION ${HM_BUNDLE_BINDIR} ${HM_BUNDLE_INSTALL})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/bundle/launcher.sh DESTINATION ${HM_BUNDLE_DATADIR}
        ${HM_BUNDLE_INSTALL})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/csharp/
        DESTINATION ${HM_BUNDLE_DATADIR}/bindings/csharp ${HM_BUNDLE_INSTALL})

# hm_bundle_data(<file> <folder in Resources>)
# Installs a data file of a Debian package that the bundle's programs read at
# run time into Resources/<folder>, listed in THIRD-PARTY.md beside the
# libraries.
function(hm_bundle_data file folder)
  get_filename_component(name ${file} NAME)
  install(FILES ${file} DESTINATION ${HM_BUNDLE_DATADIR}/${folder} ${HM_BUNDLE_INSTALL})
  set_property(GLOBAL APPEND PROPERTY HM_BUNDLE_DATA "${folder}/${name}|${file}")
endfunction()

# The demo draws its texts in DejaVu Sans, from Resources/fonts when the
# bundle carries it, since a base system has no fonts.
if(TARGET hollowmere-demo)
  find_file(HM_DEMO_FONT DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH)
  if(HM_DEMO_FONT)
    hm_bundle_data(${HM_DEMO_FONT} fonts)
  else()
    message(WARNING "DejaVuSans.ttf not found (fonts-dejavu-core; scripts/setup.sh installs it): "
                    "the bundle's demo draws no text where the system has no such font")
  endif()
endif()

# ---- Both: the platform library and the plug-ins, under both their names ------------
get_property(hm_bundle_plugins GLOBAL PROPERTY HM_PLUGINS)
hm_install_library(hmplatform ${hm_bundle_plugins})
function(hm_install_plugin_links dir)
  foreach(plugin ${hm_bundle_plugins})
    install(CODE "
      set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
      message(STATUS \"Installing: \${dir}/${plugin}.so -> lib${plugin}.so\")
      file(CREATE_LINK lib${plugin}.so \"\${dir}/${plugin}.so\" SYMBOLIC)" ${ARGN})
  endforeach()
endfunction()
hm_install_plugin_links(${HM_BUNDLE_PLUGINDIR} ${HM_BUNDLE_INSTALL})
hm_install_plugin_links(${HM_PLAIN_LIBDIR} ${HM_PLAIN_INSTALL})

# The last install rules come after every other of the project, including
# those declared after this file: they are deferred to the end of the
# top-level folder. First the libraries of the plug-in folder that no rule
# installed; then the bundle's step that carries what they need.
function(hm_install_finish)
  hm_plugin_folder_libraries(${CMAKE_SOURCE_DIR} libraries)
  get_property(installed GLOBAL PROPERTY HM_INSTALLED_LIBRARIES)
  foreach(library ${libraries})
    if(NOT library IN_LIST installed)
      hm_install_library(${library})
    endif()
  endforeach()
  foreach(tool HM_PATCHELF HM_DPKG_QUERY)
    if(NOT ${tool})
      install(CODE "message(FATAL_ERROR \"Installing the bundle needs ${tool} (scripts/setup.sh \"
                                        \"installs it)\")" ${HM_BUNDLE_INSTALL})
      return()
    endif()
  endforeach()
  get_property(data GLOBAL PROPERTY HM_BUNDLE_DATA)
  install(CODE "
    set(HM_CONTENTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HM_BUNDLE_CONTENTS}\")
    set(HM_OBJDUMP \"${CMAKE_OBJDUMP}\")
    set(HM_STRIP \"${CMAKE_STRIP}\")
    set(HM_PATCHELF \"${HM_PATCHELF}\")
    set(HM_DPKG_QUERY \"${HM_DPKG_QUERY}\")
    set(HM_UPDATE_MIME \"${HM_UPDATE_MIME}\")
    set(HM_MIME_PACKAGES \"${HM_MIME_PACKAGES}\")
    set(HM_DATA \"${data}\")
    set(HM_EXCLUDES \"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BundleExcludes.cmake\")
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/BundleClosure.cmake\")" ${HM_BUNDLE_INSTALL})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL hm_install_finish)
