# The install rules: `cmake --install <build> --prefix <dir>` lays out the
# game's bundle in <dir>:
#
#   Hollowmere.app/Contents/MacOS/hollowmere-launcher   the launcher
#   Hollowmere.app/Contents/MacOS/hollowmere-demo       the demo, which the sample script starts
#   Hollowmere.app/Contents/Resources/launcher.sh       the sample start-up script
#   Hollowmere.app/Contents/Resources/bindings/csharp/  the managed binding's source
#   Hollowmere.app/Contents/Plugins/                    every plug-in as lib<Name>.so and
#                                                       <Name>.so, and libhmplatform.so
#
# Nothing in the bundle names the folder it was installed to: each plug-in
# finds the platform library through its run path $ORIGIN, and the demo
# through $ORIGIN/../Plugins, so the bundle works wherever it is moved.
# Included at the end of the top-level CMakeLists.txt, once every plug-in is
# defined.
set(HM_BUNDLE_CONTENTS Hollowmere.app/Contents)

install(TARGETS hollowmere-launcher RUNTIME DESTINATION ${HM_BUNDLE_CONTENTS}/MacOS)
if(TARGET hollowmere-demo)
  install(TARGETS hollowmere-demo RUNTIME DESTINATION ${HM_BUNDLE_CONTENTS}/MacOS)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/bundle/launcher.sh DESTINATION ${HM_BUNDLE_CONTENTS}/Resources)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/csharp/
        DESTINATION ${HM_BUNDLE_CONTENTS}/Resources/bindings/csharp)

get_property(hm_bundle_plugins GLOBAL PROPERTY HM_PLUGINS)
install(TARGETS hmplatform ${hm_bundle_plugins} LIBRARY DESTINATION ${HM_BUNDLE_CONTENTS}/Plugins)
foreach(plugin ${hm_bundle_plugins})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${HM_BUNDLE_CONTENTS}/Plugins\")
    message(STATUS \"Installing: \${dir}/${plugin}.so -> lib${plugin}.so\")
    file(CREATE_LINK lib${plugin}.so \"\${dir}/${plugin}.so\" SYMBOLIC)")
endforeach()
hm_install_host(${HM_BUNDLE_CONTENTS}/Plugins ${HM_BUNDLE_CONTENTS}/Resources/bindings/csharp)
