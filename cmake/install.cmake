# What `cmake --install` puts in place, and the packages `cpack` makes of it:
#   bin/kolvi, bin/kolvi-0.0.1                      the two programs
#   share/man/man1/kolvi.1.gz, kolvi-0.0.1.1.gz     their manual pages
#   share/man/man5/kolvi-tp.5.gz                    the trace point file format
#   share/doc/kolvi/README.md.gz                    the README, and the pages it links for users:
#     docs/guarantees.md.gz, docs/kolvi-0.0.1.md.gz,  what a run promises, the earlier edition,
#     cmake/README.md.gz                              the CMake function in full
#   share/doc/kolvi/changelog.gz                    the changelog in Debian's format, made at
#                                                   build time from CHANGELOG.md
#   share/doc/kolvi/copyright                       the licence, MIT (Debian copyright format)
#   lib/cmake/kolvi/                                the CMake package: find_package(kolvi CONFIG)
# The manual pages, documents and changelog are compressed as Debian wants them
# (gzip -9n: best compression, no name or time in the header, so that the
# same sources give the same bytes); a build that finds no gzip installs
# them uncompressed, without the .gz.
# A Windows build installs the two programs, LICENSE, README.md and in docs/
# guarantees.md, kolvi-0.0.1.md and windows.md.
include(GNUInstallDirs)

# Folders made by the installation are rwxr-xr-x whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS kolvi kolvi-0.0.1 EXPORT kolviTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(KOLVI_MAINTAINER "kolvi developers <kolvi@example.org>" CACHE STRING
    "Maintainer field of the Debian package, \"name <address>\": a distributor puts their own")

if(WIN32)
  install(FILES LICENSE README.md DESTINATION .)
  # The pages README links for users of these programs, where its links lead.
  install(FILES docs/guarantees.md docs/kolvi-0.0.1.md docs/windows.md DESTINATION docs)
else()
  find_program(KOLVI_GZIP gzip DOC "gzip, to compress the manual pages and documents (none: installed uncompressed)")
  if(NOT KOLVI_GZIP)
    message(STATUS "kolvi: no gzip (KOLVI_GZIP): manual pages and documents are installed uncompressed")
  endif()
  # The package's changelog, made from CHANGELOG.md (cmake/debianChangelog.cmake).
  set(kolvi_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  add_custom_command(OUTPUT ${kolvi_changelog}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md -DOUTPUT=${kolvi_changelog}
            -DPACKAGE=kolvi -DVERSION=${PROJECT_VERSION} -DMAINTAINER=${KOLVI_MAINTAINER}
            -P ${PROJECT_SOURCE_DIR}/cmake/debianChangelog.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/cmake/debianChangelog.cmake
    COMMENT "Making the package's changelog from CHANGELOG.md"
    VERBATIM)
  # kolvi_install_compressed(<file> <destination> [<subfolder>]): installs
  # <file> (relative to the source folder, or a file the build makes) into
  # <destination>, or its <subfolder>, as <name>.gz made at build time when
  # there is gzip, else as it is.
  set(kolvi_compressed_dir ${CMAKE_CURRENT_BINARY_DIR}/compressed)
  set(kolvi_documents ${kolvi_changelog})
  function(kolvi_install_compressed file destination)
    set(subfolder ${ARGN})
    if(IS_ABSOLUTE ${file})
      set(source ${file})
    else()
      set(source ${PROJECT_SOURCE_DIR}/${file})
    endif()
    if(subfolder)
      set(destination ${destination}/${subfolder})
    endif()
    if(KOLVI_GZIP)
      get_filename_component(name ${file} NAME)
      set(folder ${kolvi_compressed_dir}/${subfolder})
      set(output ${folder}/${name}.gz)
      add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${KOLVI_GZIP} -9n -c ${source} > ${output}
        DEPENDS ${source}
        COMMENT "Compressing ${file}"
        VERBATIM)
      install(FILES ${output} DESTINATION ${destination})
      set(kolvi_documents ${kolvi_documents} ${output} PARENT_SCOPE)
    else()
      install(FILES ${source} DESTINATION ${destination})
    endif()
  endfunction()
  kolvi_install_compressed(man/kolvi.1 ${CMAKE_INSTALL_MANDIR}/man1)
  kolvi_install_compressed(man/kolvi-0.0.1.1 ${CMAKE_INSTALL_MANDIR}/man1)
  kolvi_install_compressed(man/kolvi-tp.5 ${CMAKE_INSTALL_MANDIR}/man5)
  kolvi_install_compressed(README.md ${CMAKE_INSTALL_DOCDIR})
  # The pages README links for users, where its links lead.
  kolvi_install_compressed(docs/guarantees.md ${CMAKE_INSTALL_DOCDIR} docs)
  kolvi_install_compressed(docs/kolvi-0.0.1.md ${CMAKE_INSTALL_DOCDIR} docs)
  kolvi_install_compressed(cmake/README.md ${CMAKE_INSTALL_DOCDIR} cmake)
  kolvi_install_compressed(${kolvi_changelog} ${CMAKE_INSTALL_DOCDIR})
  install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  add_custom_target(kolvi_documents ALL DEPENDS ${kolvi_documents})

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

# Packages: `cpack -G DEB` on Linux, a ZIP for Windows. The Debian package
# passes lintian without an error (.ci/install.sh runs it).
set(CPACK_PACKAGE_NAME kolvi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT ${KOLVI_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KOLVI_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# control and md5sums rw-r--r-- as dpkg-deb makes them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Depends line from the libraries the programs link (dpkg-shlibdeps,
# Debian package dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kolvi rewrites the trace point macro calls of C sources in place, numbering\nthe active ones, and writes the trace point file that a trace decoder uses\nto turn the numbers a device emits back into text. kolvi-0.0.1 is the\nearlier edition. Includes manual pages and a CMake package.")
include(CPack)
