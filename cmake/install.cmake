# What `cmake --install` puts in place, and the packages `cpack` makes of it:
#   bin/kolvi, bin/kolvi-0.0.1                      the two programs
#   share/man/man1/kolvi.1, kolvi-0.0.1.1           their manual pages
#   share/man/man5/kolvi-tp.5                       the trace point file format
#   lib/cmake/kolvi/                                the CMake package: find_package(kolvi CONFIG)
# A Windows build installs the two programs alone.
include(GNUInstallDirs)

install(TARGETS kolvi kolvi-0.0.1 EXPORT kolviTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  install(FILES man/kolvi.1 man/kolvi-0.0.1.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES man/kolvi-tp.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

  # The CMake package: the imported programs kolvi::kolvi and
  # kolvi::kolvi-0.0.1, and kolvi_number_sources() (cmake/kolviNumberSources.cmake).
  set(KOLVI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvi)
  install(EXPORT kolviTargets NAMESPACE kolvi:: DESTINATION ${KOLVI_PACKAGE_DIR})
  include(CMakePackageConfigHelpers)
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kolviConfigVersion.cmake
                                   COMPATIBILITY SameMajorVersion)
  install(FILES cmake/kolviConfig.cmake cmake/kolviNumberSources.cmake cmake/kolviStep.cmake
                ${CMAKE_CURRENT_BINARY_DIR}/kolviConfigVersion.cmake
          DESTINATION ${KOLVI_PACKAGE_DIR})
endif()

# Packages: `cpack -G DEB` on Linux, a ZIP of the two programs for Windows.
# No licence is set for kolvi yet, so the packages name none.
set(CPACK_PACKAGE_NAME kolvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "kolvi developers" CACHE STRING "Maintainer named in the packages")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The Depends line from the libraries the programs link (dpkg-shlibdeps,
# Debian package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kolvi rewrites the trace point macro calls of C sources in place, numbering\nthe active ones, and writes the trace point file that a trace decoder uses\nto turn the numbers a device emits back into text. kolvi-0.0.1 is the\nearlier edition. Includes manual pages and a CMake package.")
include(CPack)
