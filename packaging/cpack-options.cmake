# Read by cpack for each generator. The lintian overrides belong to the
# Debian package only.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_ORVANE_BINARY_DIR};orvane-logging-agent;deb-only;/")
endif()
