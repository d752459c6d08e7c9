# Installation and the Debian package: the two programs in bin/, their manual
# pages in share/man/man1/. The pages carry the project's version; on Debian
# they are compressed, as its policy asks.
include(GNUInstallDirs)

find_program(TRIMOSA_GZIP gzip)
mark_as_advanced(TRIMOSA_GZIP)
foreach(program trimosa_view trimosa_clip)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  if(TRIMOSA_GZIP)
    execute_process(COMMAND ${TRIMOSA_GZIP} -9nkf ${page} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "could not compress ${page}")
    endif()
    set(page ${page}.gz)
  endif()
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(TARGETS trimosa_view trimosa_clip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# cpack -G DEB, in a Release build, makes trimosa_VERSION_ARCH.deb; its
# Depends come from the programs' shared libraries, through dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME trimosa)
set(CPACK_PACKAGE_CONTACT "trimosa <dev@trimosa.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "play and make clips of three-panel colour pictures")
set(CPACK_PACKAGE_DESCRIPTION
  "trimosa_view plays a clip whose frames hold three panels side by side, for the red, green \
and blue channels of one picture, and shows the colour picture composed from them. \
trimosa_clip makes a still picture into a 150-frame clip that trimosa_view plays.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
