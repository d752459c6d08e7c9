# SPDX-License-Identifier: MIT
# Configures and builds the project as it is released, a Release build without
# the tests, where GoogleTest may not even be looked for, and makes its Debian
# package with cpack.
# cmake -DSOURCE=... -DBINARY=... -DGENERATOR=... -DCOMPILER=... -DWERROR=... -DCPACK=...
#   -P build_release.cmake
foreach(step configure build package)
  if(step STREQUAL configure)
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
      -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
      -DCMAKE_CXX_COMPILER=${COMPILER} -DTRIMOSA_WERROR=${WERROR})
  elseif(step STREQUAL build)
    set(command ${CMAKE_COMMAND} --build ${BINARY} --parallel 4)
  else()
    set(command ${CMAKE_COMMAND} -E chdir ${BINARY} ${CPACK} -G DEB)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(failed)
    message(FATAL_ERROR "the release build failed to ${step}:\n${out}")
  endif()
endforeach()
