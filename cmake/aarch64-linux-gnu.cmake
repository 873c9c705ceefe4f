# Cross-builds for 64-bit Arm Linux (glibc) with Debian's aarch64-linux-gnu toolchain
# (apt-get install g++-aarch64-linux-gnu). Libraries, headers and CMake packages are looked for in
# the target's root only, so no host library is linked by mistake; add the install prefix of a
# cross-built dependency to CMAKE_FIND_ROOT_PATH to find it. Programs built here (CTest runs and
# GoogleTest's test discovery) run under qemu-aarch64-static when it is installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(BRONTEL_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${BRONTEL_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BRONTEL_TARGET_TRIPLE}-g++)
set(BRONTEL_TARGET_ROOT /usr/${BRONTEL_TARGET_TRIPLE})

list(APPEND CMAKE_FIND_ROOT_PATH ${BRONTEL_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(BRONTEL_QEMU_AARCH64 qemu-aarch64-static)
if(BRONTEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRONTEL_QEMU_AARCH64} -L ${BRONTEL_TARGET_ROOT})
endif()
