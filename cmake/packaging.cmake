# SPDX-License-Identifier: MIT
# Installation and the Debian package: the two programs in bin/, their manual
# pages in share/man/man1/, and the licence (as a Debian copyright file) and
# the changelog in share/doc/trimosa/. The pages carry the project's version;
# on Debian they and the changelog are compressed, as its policy asks.
include(GNUInstallDirs)

find_program(TRIMOSA_GZIP gzip)
mark_as_advanced(TRIMOSA_GZIP)
# Installs a file compressed where gzip is found, as it is otherwise.
function(trimosa_install_compressed file destination)
  if(TRIMOSA_GZIP)
    execute_process(COMMAND ${TRIMOSA_GZIP} -9nkf ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not compress ${file}")
    endif()
    set(file ${file}.gz)
  endif()
  install(FILES ${file} DESTINATION ${destination})
endfunction()

foreach(program trimosa_view trimosa_clip)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  trimosa_install_compressed(${page} ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(TARGETS trimosa_view trimosa_clip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The changelog is in Debian's format, newest release first; the package's
# tests check that its newest entry is this version.
configure_file(${PROJECT_SOURCE_DIR}/package/changelog ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)
trimosa_install_compressed(${PROJECT_BINARY_DIR}/doc/changelog ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# cpack -G DEB, in a Release build, makes trimosa_VERSION_ARCH.deb; its
# Depends come from the programs' shared libraries, through dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME trimosa)
set(CPACK_PACKAGE_CONTACT "trimosa <dev@trimosa.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play and make clips of three-panel colour pictures")
# The long description, in lines of at most 80 characters, as Debian asks.
set(CPACK_PACKAGE_DESCRIPTION "\
trimosa_view plays a clip whose frames hold three panels side by side, for the
red, green and blue channels of one picture, and shows the colour picture
composed from them. trimosa_clip makes a still picture into a 150-frame clip
that trimosa_view plays.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
