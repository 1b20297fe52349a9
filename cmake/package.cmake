# Installing the service and packaging it as a Debian package (CPack DEB).
# scripts/package.sh drives this; the tests under packaging/tests check
# the package it makes.

# The version is the program's own, read from the one place it is written.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmd/print-service/cli.h rvz_version_line
     REGEX "kVersion = \"[^\"]+\"")
if(NOT rvz_version_line MATCHES "kVersion = \"([^\"]+)\"")
  message(FATAL_ERROR "no version string in cmd/print-service/cli.h")
endif()
set(RVZ_VERSION ${CMAKE_MATCH_1})

set(rvz_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(rvz_pkg_gen ${PROJECT_BINARY_DIR}/packaging)

# Packaging and installing build only the program, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Compressed documentation, as the Debian policy has it; made at install
  # time so that the normal build does no work for it.
  configure_file(${rvz_pkg}/linux/changelog.in ${rvz_pkg_gen}/changelog @ONLY)
  install(CODE "
    file(MAKE_DIRECTORY \"${rvz_pkg_gen}/doc\")
    foreach(f \"${rvz_pkg}/linux/print-service.8\" \"${rvz_pkg_gen}/changelog\")
      get_filename_component(n \"\${f}\" NAME)
      execute_process(COMMAND gzip -9nc \"\${f}\" OUTPUT_FILE \"${rvz_pkg_gen}/doc/\${n}.gz\"
                      RESULT_VARIABLE rc)
      if(rc)
        message(FATAL_ERROR \"gzip \${f} failed\")
      endif()
    endforeach()")

  # The package installs under /usr; the unit, the data directory and the
  # icon theme have fixed places of their own.
  set(rvz_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set(rvz_dir_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS print-service RUNTIME DESTINATION sbin)
  install(FILES ${rvz_pkg}/linux/rovovorirozivar.service DESTINATION /lib/systemd/system
          PERMISSIONS ${rvz_file_mode})
  install(FILES ${rvz_pkg}/linux/rovovorirozivar.desktop DESTINATION share/applications
          PERMISSIONS ${rvz_file_mode})
  # The page's icon, drawn by the build for the web UI.
  install(FILES ${PROJECT_BINARY_DIR}/cmd/print-service/icon.png DESTINATION share/icons/hicolor/72x72/apps
          RENAME rovovorirozivar.png PERMISSIONS ${rvz_file_mode})
  install(FILES ${rvz_pkg_gen}/doc/print-service.8.gz DESTINATION share/man/man8
          PERMISSIONS ${rvz_file_mode})
  install(FILES ${rvz_pkg}/linux/copyright ${rvz_pkg_gen}/doc/changelog.gz
          DESTINATION share/doc/rovovorirozivar-print-service PERMISSIONS ${rvz_file_mode})
  install(DIRECTORY DESTINATION /var/lib/rovovorirozivar DIRECTORY_PERMISSIONS ${rvz_dir_mode})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME rovovorirozivar-print-service)
  set(CPACK_PACKAGE_VERSION ${RVZ_VERSION})
  set(CPACK_PACKAGE_VENDOR "RovoVoriroZivar")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print to the printers of office computers without their drivers")
  set(CPACK_PACKAGE_DESCRIPTION
      "Dazozazu print service: each printer shared by an office computer becomes\n"
      "a local CUPS print queue. Jobs go to the office computer as PDF with the\n"
      "print dialog's options and are printed there with its own driver. A job\n"
      "it cannot take waits and prints when it answers again. A local web page\n"
      "finds the office computers and adds their printers.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "RovoVoriroZivar developers <packaging@rovovorirozivar.example>")
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://rovovorirozivar.example/")
  # cups-daemon alone is not a working print system: the socket backend
  # that the queues' devices use and the PDF filter come with "cups" (its
  # postinst links the backends in). A fresh Debian without it refuses every
  # queue with 'Bad device-uri scheme "socket"'.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups, cups-daemon, cups-client")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${rvz_pkg}/linux/postinst;${rvz_pkg}/linux/prerm;${rvz_pkg}/linux/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()

# The package's tests: the Debian package end to end (it installs the
# package on this machine and purges it again, inside a sandbox with its own
# CUPS daemon and network), and the macOS launch job and uninstall script.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_test(NAME package_deb_test
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sandbox.sh
                   bash ${rvz_pkg}/tests/deb_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(package_deb_test PROPERTIES LABELS package TIMEOUT 900 COST 900
                       RESOURCE_LOCK "ports;cups" SKIP_RETURN_CODE 77)
  # The README's install command as written, on a clean clone: the release
  # build that users compile, which the test build above is not.
  # scripts/test.sh runs it while the test build compiles, not beside the
  # tests that wait on services.
  add_test(NAME package_readme_test
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/sandbox.sh
                   bash ${rvz_pkg}/tests/readme_install_test.sh)
  set_tests_properties(package_readme_test PROPERTIES LABELS package TIMEOUT 2400 SKIP_RETURN_CODE 77)
endif()
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  add_test(NAME package_macos_test COMMAND ${Python3_EXECUTABLE} ${rvz_pkg}/tests/macos_test.py)
  set_tests_properties(package_macos_test PROPERTIES LABELS package TIMEOUT 60)
endif()
