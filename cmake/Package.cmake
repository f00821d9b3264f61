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
# `cmake --install` unless HM_INSTALL_LAYOUT names it, so one build installs
# either layout (cmake/Bundle.cmake, which also puts the libraries into
# lib/ with hm_install_library). As in the bundle, every library finds the
# ones it needs through its run path $ORIGIN and nothing names the install
# folder.
include(CMakePackageConfigHelpers)

# hm_install_host(<binding folder> [<install() options>...])
# Installs Hollowmere.Native.dll into the binding folder, beside the
# binding's sources. libhmhost itself goes beside the plug-ins in both
# layouts (hm_install_library).
function(hm_install_host binding_dir)
  get_property(assembly GLOBAL PROPERTY HM_BINDING_ASSEMBLY)
  if(assembly)
    install(FILES ${assembly} DESTINATION ${binding_dir} ${ARGN})
  endif()
endfunction()

set(hm_plain ${HM_PLAIN_INSTALL})
set(hm_package_dir ${CMAKE_BINARY_DIR}/package)

# The libraries: hmplatform and the plug-ins under both their names are put
# into lib/ by cmake/Bundle.cmake, as into the bundle's Plugins folder.
hm_install_library(hmhost)
hm_install_host(share/hollowmere/bindings/csharp ${hm_plain})
hm_install_host(${HM_BUNDLE_DATADIR}/bindings/csharp ${HM_BUNDLE_INSTALL})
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
