# The install rules for hosts: the plain layout for a native host, and the
# host library and managed assembly in whichever layout is installed.
#
#   cmake --install <build> --component plain --prefix <dir>
#
# lays out, in <dir>:
#
#   lib/lib<Name>.so, <Name>.so         every plug-in, under both its names
#   lib/libhmplatform.so, libhmhost.so  the platform and host libraries
#   lib/pkgconfig/hollowmere.pc         pkg-config: the plug-ins
#   lib/pkgconfig/hollowmere-host.pc    pkg-config: libhmhost
#   lib/cmake/Hollowmere/               find_package(Hollowmere)
#   include/hollowmere/                 the C headers
#   share/hollowmere/bindings/csharp/   the managed binding and Hollowmere.Native.dll
#
# The plain layout is its own install component, left out of a plain
# `cmake --install`, so one build installs either layout. As in the bundle,
# every library finds the ones it needs through its run path $ORIGIN and
# nothing names the install folder.
include(CMakePackageConfigHelpers)

# hm_install_host(<library folder> <binding folder> [<install() options>...])
# Installs libhmhost into the library folder and Hollowmere.Native.dll into
# the binding folder, beside the binding's sources.
function(hm_install_host library_dir binding_dir)
  install(TARGETS hmhost LIBRARY DESTINATION ${library_dir} ${ARGN})
  get_property(assembly GLOBAL PROPERTY HM_BINDING_ASSEMBLY)
  if(assembly)
    install(FILES ${assembly} DESTINATION ${binding_dir} ${ARGN})
  endif()
endfunction()

set(hm_plain COMPONENT plain EXCLUDE_FROM_ALL)
set(hm_package_dir ${CMAKE_BINARY_DIR}/package)

# The libraries, as the bundle's Plugins folder holds them.
get_property(hm_plain_plugins GLOBAL PROPERTY HM_PLUGINS)
install(TARGETS hmplatform ${hm_plain_plugins} LIBRARY DESTINATION lib ${hm_plain})
foreach(plugin ${hm_plain_plugins})
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib\")
    message(STATUS \"Installing: \${dir}/${plugin}.so -> lib${plugin}.so\")
    file(CREATE_LINK lib${plugin}.so \"\${dir}/${plugin}.so\" SYMBOLIC)" ${hm_plain})
endforeach()
hm_install_host(lib share/hollowmere/bindings/csharp ${hm_plain})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/bindings/csharp/ DESTINATION share/hollowmere/bindings/csharp
        ${hm_plain})

# The headers and the package files.
install(FILES
  ${CMAKE_SOURCE_DIR}/include/hollowmere/critters.h
  ${CMAKE_SOURCE_DIR}/include/hollowmere/timelapse.h
  ${CMAKE_SOURCE_DIR}/include/hollowmere/capture.h
  ${CMAKE_SOURCE_DIR}/include/hollowmere/gestures.h
  ${CMAKE_SOURCE_DIR}/include/hollowmere/host.h
  ${CMAKE_BINARY_DIR}/include/hollowmere/version.h
  DESTINATION include/hollowmere ${hm_plain})
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/hollowmere.pc.in ${hm_package_dir}/hollowmere.pc @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/hollowmere-host.pc.in
               ${hm_package_dir}/hollowmere-host.pc @ONLY)
install(FILES ${hm_package_dir}/hollowmere.pc ${hm_package_dir}/hollowmere-host.pc
        DESTINATION lib/pkgconfig ${hm_plain})
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/HollowmereConfig.cmake.in
               ${hm_package_dir}/HollowmereConfig.cmake @ONLY)
write_basic_package_version_file(${hm_package_dir}/HollowmereConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${hm_package_dir}/HollowmereConfig.cmake ${hm_package_dir}/HollowmereConfigVersion.cmake
        DESTINATION lib/cmake/Hollowmere ${hm_plain})
