# SPDX-License-Identifier: MIT
# The install rules: the two programs in bin/, their manual pages, which carry
# the project's version, in share/man/man1/, and with TRIMOSA_INSTALL_DOCS the
# licence and the changelog in share/doc/trimosa/. The Debian package is made
# from these rules by debian/rules, which turns TRIMOSA_INSTALL_DOCS off: there
# debhelper installs debian/copyright and debian/changelog, and compresses the
# pages and the changelog as Debian's policy asks.
include(GNUInstallDirs)

foreach(program trimosa_view trimosa_clip)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${program}.1.in ${page} @ONLY)
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(TARGETS trimosa_view trimosa_clip RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The changelog is in Debian's format, newest release first; the package's
# tests check that its newest entry is this version.
if(TRIMOSA_INSTALL_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/debian/changelog
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
