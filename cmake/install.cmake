# What `cmake --install` puts under the prefix, for host authors (the library,
# its header, a pkg-config file and a CMake package), for a listener (`bte`,
# the shipped presets, a systemd user unit) and for distributions (a Debian
# package of all of it, built by `cpack -G DEB`).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(bte_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/BTEDriverLib)
# The Debian package's name, as its documentation folder must be.
set(bte_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/btedriverlib)
# Where `bte` looks for the shipped presets, relative to its own folder; the
# build tree gets a copy at the same place relative to the built tool.
set(BTE_PRESETS_FROM_TOOL ../${CMAKE_INSTALL_DATADIR}/bte/presets)

install(TARGETS BTEDriverLib EXPORT BTEDriverLibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/BTEDriverLib.h ${PROJECT_BINARY_DIR}/include/BTEDriverLibVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS bte RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/data/ DESTINATION ${CMAKE_INSTALL_DATADIR}/bte/presets
  FILES_MATCHING PATTERN "*.txt")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${bte_doc_dir})
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${bte_doc_dir})
endif()

# The CMake package: the imported target and a version file that accepts any
# request of the same major version (the soname's).
install(EXPORT BTEDriverLibTargets NAMESPACE BTEDriverLib:: DESTINATION ${bte_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/BTEDriverLibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/BTEDriverLibConfig.cmake INSTALL_DESTINATION ${bte_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BTEDriverLibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BTEDriverLibConfig.cmake ${PROJECT_BINARY_DIR}/BTEDriverLibConfigVersion.cmake
  DESTINATION ${bte_cmake_dir})

if(NOT WIN32)
  # pkg-config: the prefix is found from the file's own folder, so a tree
  # installed with --prefix P, or moved, still names itself.
  file(RELATIVE_PATH BTE_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" BTE_PC_PREFIX_FROM_PCFILEDIR "${BTE_PC_PREFIX_FROM_PCFILEDIR}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/BTEDriverLib.pc.in ${PROJECT_BINARY_DIR}/BTEDriverLib.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/BTEDriverLib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # The user unit names the tool by its absolute path, which is known only
  # when installing (--prefix may differ from the configured prefix), so it is
  # made then. systemd's search path for user units holds
  # <prefix>/lib/systemd/user for /usr and /usr/local.
  install(CODE "
    set(BTE_INSTALLED_TOOL \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/bte\")
    configure_file(\"${PROJECT_SOURCE_DIR}/tools/systemd/bte.service.in\"
                   \"${PROJECT_BINARY_DIR}/install-unit/bte.service\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
         FILES \"${PROJECT_BINARY_DIR}/install-unit/bte.service\")")

  # The Debian package: everything above, under /usr. libpulse is opened only
  # when the pulse backend is first considered, so it is recommended, not
  # depended on; the rest of the dependencies come from dpkg-shlibdeps.
  set(BTE_PACKAGE_MAINTAINER "BTEDriverLib maintainers <btedriverlib@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME btedriverlib)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Enhances all the sound a PC plays")
  set(CPACK_PACKAGE_DESCRIPTION "A virtual playback device, Brisvane Tonal Engine, is made the default; \
every 40 ms block of what the system plays runs through a real-time DSP chain and plays on the real output \
device. Holds the library with its header, pkg-config file and CMake package, the bte command line, the \
shipped presets and a systemd user unit for bte run.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Install with DESTDIR, so that the install-time prefix (written into the
  # unit) is /usr and not CPack's staging folder.
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BTE_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pipewire-pulse | pulseaudio")
  include(CPack)
endif()
