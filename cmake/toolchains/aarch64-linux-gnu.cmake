# Cross build for 64-bit Arm Linux (Debian's arm64) on an x86-64 Debian host:
# Debian's cross compilers (crossbuild-essential-arm64) and the arm64
# libraries of the same archive, installed beside the host's through
# multiarch (libssl-dev:arm64 and the rest; dev/setup installs them).
# The preset release-arm64 uses this file, and dev/build-libcurl builds the
# arm64 libcurl with it, so both see the same compilers and libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# find_library and find_package look in /usr/lib/aarch64-linux-gnu, where
# multiarch puts the arm64 archives; the host's own are in x86_64-linux-gnu
# and never match.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# pkg-config answers for the target's libraries, not the host's.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)

# The Debian (and collector release) name of the target, for names that
# carry it, such as the cache entry of the target's static libcurl.
set(ORVANE_TARGET_ARCHITECTURE arm64)

# With qemu-user-static, CMake's checks that run a program and CTest run the
# target's programs under emulation.
find_program(ORVANE_QEMU_AARCH64 qemu-aarch64-static)
if(ORVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_QEMU_AARCH64})
endif()
