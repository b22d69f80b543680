# The libraries the deployer links, as static archives, each an imported
# target. The shipped binary is self-contained (static-pie), so it runs on any
# Linux host of its architecture whatever its distribution: no shared library of the host
# is loaded, only the kernel and the programs the deployer runs are the host's.
#
# libcurl is not Debian's libcurl.a (that one needs GSSAPI and LDAP, which
# have no static form) but a build of Debian's own curl source package with
# only the features the deployer uses; dev/setup builds it into a cache
# outside the tree (dev/build-libcurl). OpenSSL, nghttp2, zlib and c-ares are
# Debian's own static archives from their -dev packages.

# A cross build takes the target's libcurl (dev/build-libcurl --arch ARCH);
# its toolchain file names the target (cmake/toolchains/).
set(ORVANE_LIBCURL_DEFAULT "/var/cache/orvane-build/libcurl")
if(CMAKE_CROSSCOMPILING)
  if(NOT ORVANE_TARGET_ARCHITECTURE)
    message(FATAL_ERROR "cross-compiling with a toolchain file that sets no ORVANE_TARGET_ARCHITECTURE "
                        "(use one of cmake/toolchains/)")
  endif()
  string(APPEND ORVANE_LIBCURL_DEFAULT "-${ORVANE_TARGET_ARCHITECTURE}")
endif()
set(ORVANE_LIBCURL_PREFIX "${ORVANE_LIBCURL_DEFAULT}" CACHE PATH
    "The static libcurl that dev/build-libcurl builds (include/curl, lib/libcurl.a)")

if(NOT EXISTS "${ORVANE_LIBCURL_PREFIX}/lib/libcurl.a" OR NOT EXISTS "${ORVANE_LIBCURL_PREFIX}/include/curl/curl.h")
  message(FATAL_ERROR "no static libcurl in ${ORVANE_LIBCURL_PREFIX}: run dev/setup as root "
                      "(it builds one from Debian's curl source package), or point ORVANE_LIBCURL_PREFIX at one")
endif()

# orvane_static_archive(TARGET FILE_NAME [DEPENDS ...]): an imported target for
# one archive of the system's library directories.
function(orvane_static_archive target file_name)
  cmake_parse_arguments(PARSE_ARGV 2 archive "" "" "DEPENDS")
  string(MAKE_C_IDENTIFIER "ORVANE_ARCHIVE_${file_name}" variable)
  find_library(${variable} NAMES ${file_name} NO_CACHE)
  if(NOT ${variable})
    message(FATAL_ERROR "${file_name} not found: run dev/setup as root (it installs the -dev package that holds it)")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${variable}}")
  if(archive_DEPENDS)
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${archive_DEPENDS}")
  endif()
endfunction()

# The static link warns that five functions of the archives would need the
# build host's glibc at run time. None is reached by the deployer:
# - dlopen (libcrypto's DSO code): only for engines and provider modules
#   loaded by name or by an OpenSSL configuration file; the deployer loads
#   none and reads no configuration file (libcurl is built not to, and the
#   digest code initialises OpenSSL without it).
# - getaddrinfo, gethostbyname (libcrypto's BIO_lookup_ex, BIO_gethostbyname):
#   OpenSSL's own connect BIOs; libcurl makes its own sockets and resolves
#   names with c-ares.
# - getservbyname (c-ares' ares_getaddrinfo): only for a service given by
#   name; libcurl passes the port as a number with ARES_AI_NUMERICSERV.
# - getservbyport_r (c-ares' ares_getnameinfo): libcurl never calls it.
find_package(Threads REQUIRED)
orvane_static_archive(orvane::crypto libcrypto.a DEPENDS Threads::Threads ${CMAKE_DL_LIBS})
orvane_static_archive(orvane::ssl libssl.a DEPENDS orvane::crypto)
orvane_static_archive(orvane::nghttp2 libnghttp2.a)
orvane_static_archive(orvane::zlib libz.a)
orvane_static_archive(orvane::cares libcares.a)

add_library(orvane::curl STATIC IMPORTED GLOBAL)
set_target_properties(orvane::curl PROPERTIES
  IMPORTED_LOCATION "${ORVANE_LIBCURL_PREFIX}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ORVANE_LIBCURL_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "orvane::nghttp2;orvane::ssl;orvane::crypto;orvane::cares;orvane::zlib;Threads::Threads")

# The production binary and the test variants that the command tier runs are
# linked as static-pie: static, and still placed at a random address. The
# sanitizer builds cannot link statically; they link the same archives into
# a dynamic executable.
option(ORVANE_STATIC_EXECUTABLE "Link the deployer executables as static-pie" ON)
function(orvane_static_executable target)
  if(ORVANE_STATIC_EXECUTABLE)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
