# Installation into a system tree (GNUInstallDirs) and the Debian package built from it by CPack.
# scripts/package configures a build with ZORIX_PACKAGE_MANAGER_UPDATES=ON and runs cpack.

set(ZORIX_PACKAGE_NAME "zorix-hub")
set(ZORIX_LINUX_DIR ${PROJECT_SOURCE_DIR}/hub/resources/linux)
set(ZORIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${ZORIX_PACKAGE_NAME})

install(TARGETS ZORIX zorix-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${ZORIX_LINUX_DIR}/${ZORIX_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${ZORIX_LINUX_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
# udev reads /usr/lib/udev/rules.d; uaccess rules must sort before 73-seat-late.rules.
install(FILES ${ZORIX_LINUX_DIR}/70-zorix-dsp.rules DESTINATION lib/udev/rules.d)

configure_file(${ZORIX_LINUX_DIR}/${ZORIX_DESKTOP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/${ZORIX_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${ZORIX_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian wants the copyright file and a compressed changelog in the package's doc folder.
execute_process(COMMAND date -u -R -d "${ZORIX_RELEASE_DATE}" OUTPUT_VARIABLE ZORIX_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${ZORIX_LINUX_DIR}/copyright.in ${CMAKE_BINARY_DIR}/debian-doc/copyright @ONLY)
configure_file(${ZORIX_LINUX_DIR}/changelog.in ${CMAKE_BINARY_DIR}/debian-doc/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian-doc/changelog.gz
  COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/debian-doc/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/debian-doc/changelog)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian-doc/ZORIX.1.gz
  COMMAND gzip -9 -n -c ${ZORIX_LINUX_DIR}/ZORIX.1 > ${CMAKE_BINARY_DIR}/debian-doc/ZORIX.1.gz
  DEPENDS ${ZORIX_LINUX_DIR}/ZORIX.1)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian-doc/zorix-cli.1.gz
  COMMAND gzip -9 -n -c ${ZORIX_LINUX_DIR}/zorix-cli.1 > ${CMAKE_BINARY_DIR}/debian-doc/zorix-cli.1.gz
  DEPENDS ${ZORIX_LINUX_DIR}/zorix-cli.1)
add_custom_target(debian-doc ALL DEPENDS ${CMAKE_BINARY_DIR}/debian-doc/changelog.gz
                                         ${CMAKE_BINARY_DIR}/debian-doc/ZORIX.1.gz
                                         ${CMAKE_BINARY_DIR}/debian-doc/zorix-cli.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian-doc/ZORIX.1.gz ${CMAKE_BINARY_DIR}/debian-doc/zorix-cli.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The workshop command line's completion, where bash-completion loads it on demand.
install(FILES ${ZORIX_LINUX_DIR}/zorix-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zorix-cli)
install(FILES ${CMAKE_BINARY_DIR}/debian-doc/copyright ${CMAKE_BINARY_DIR}/debian-doc/changelog.gz
        DESTINATION ${ZORIX_DOC_DIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${ZORIX_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZORIX Audio")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hub for ZORIX car-audio DSP processors")
set(CPACK_PACKAGE_DESCRIPTION "Finds a ZORIX DSP processor plugged in over USB, recognises its model in the
vendor's online catalogue, downloads and starts the model's tuning application
and keeps the processor's firmware current.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZORIX Audio <support@zorix-audio.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.zorix-audio.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ZORIX_LINUX_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
