# The bundle test's fixture: installs the build's bundle into
# <DEST>/installed (the prefix given relative to <DEST>, as a user may give
# it), then moves it to "<DEST>/moved here" (a name that needs quoting), so
# that nothing may rely on the folder it was installed to.
#   cmake -DBUILD=<build folder> -DDEST=<folder> -P install_moved.cmake
file(REMOVE_RECURSE ${DEST})
file(MAKE_DIRECTORY ${DEST})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component bundle --prefix installed
                WORKING_DIRECTORY ${DEST}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
file(RENAME ${DEST}/installed "${DEST}/moved here")
