# Read by cpack for each generator. The copyright file and the lintian
# overrides go where Debian wants them; the RPM carries the copyright file and
# the licence texts as %license files instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORVANE_BINARY_DIR};orvane-logging-agent;deb-only;/")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORVANE_BINARY_DIR};orvane-logging-agent;rpm-only;/")
endif()
