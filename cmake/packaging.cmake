# The installed programs, their man pages, the server's systemd unit and the Debian package
# (cpack -G DEB in a build directory). The package installs under /usr; its maintainer
# scripts (packaging/) make the server's system user and its directories.

install(TARGETS varsek varsekserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET varsektest2)
  install(TARGETS varsektest2 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Man pages made from each program's --help by help2man (Debian package help2man); the
# harness prints its usage on standard error.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man_pages)
  foreach(entry
      "varsek|command-line tool for VARSEK database directories"
      "varsekserver|VARSEK database server"
      "varsektest2|VARSEK test harness")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION} --name=${summary}
              --output=${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1 $<TARGET_FILE:${program}>
      COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1
      DEPENDS ${program}
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND man_pages ${page})
  endforeach()
  add_custom_target(varsek_man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "Man pages: not made (needs help2man)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/varsekserver.service
  DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varsek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VARSEK developers <varsek@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VARSEK embedded ISAM database engine")
set(CPACK_PACKAGE_DESCRIPTION
  "The VARSEK engine with its C library (libvarsek.so, pkg-config and CMake files), the\n\
Python module varsek (DB-API 2.0), the command-line tool varsek, the database server\n\
varsekserver with its systemd unit, and the test harness varsektest2.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION database)
# Library dependencies from the binaries themselves (dpkg-shlibdeps), and what the scripts
# and the Python module need besides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# The Python module's extension is built for one Python version.
if(DEFINED VARSEK_PYTHON_EXECUTABLE AND TARGET varsek_python)
  execute_process(COMMAND ${VARSEK_PYTHON_EXECUTABLE} -c
    "import sys; print(sys.version_info[0], sys.version_info[1], sep=';')"
    OUTPUT_VARIABLE python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(GET python_version 0 python_major)
  list(GET python_version 1 python_minor)
  math(EXPR python_next_minor "${python_minor} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS
    ", python3 (>= ${python_major}.${python_minor}), python3 (<< ${python_major}.${python_next_minor})")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm
  ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
