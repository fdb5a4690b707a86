# SPDX-License-Identifier: MIT
# Cross-compiling with one of Debian's cross compilers (g++-TRIPLET), as
# the presets named for Debian's architectures do, given
#   CCUSERID_TRIPLET    the compiler's triplet: arm-linux-gnueabihf
#   CCUSERID_PROCESSOR  the machine's name, for CMake, the archive and the
#                       note (by default the triplet's first part): armhf
#   CCUSERID_MULTIARCH  Debian's multiarch name, where it is not the
#                       triplet: i386-linux-gnu for i686-linux-gnu
#   CCUSERID_EMULATOR   qemu-user's program, where it is not
#                       qemu-PROCESSOR: qemu-arm
# so, by hand:
#   cmake -B build-armhf --toolchain toolchains/debian.cmake \
#     -DCCUSERID_TRIPLET=arm-linux-gnueabihf -DCCUSERID_PROCESSOR=armhf -DCCUSERID_EMULATOR=qemu-arm
if(NOT CCUSERID_TRIPLET)
  message(FATAL_ERROR "toolchains/debian.cmake needs CCUSERID_TRIPLET, such as arm-linux-gnueabihf")
endif()
if(NOT CCUSERID_PROCESSOR)
  string(REGEX REPLACE "-.*" "" CCUSERID_PROCESSOR "${CCUSERID_TRIPLET}")
endif()
if(NOT CCUSERID_MULTIARCH)
  set(CCUSERID_MULTIARCH ${CCUSERID_TRIPLET})
endif()
if(NOT CCUSERID_EMULATOR)
  set(CCUSERID_EMULATOR qemu-${CCUSERID_PROCESSOR})
endif()
# CMake reads this file again for each probe's project, which is given only
# the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
  CCUSERID_TRIPLET CCUSERID_PROCESSOR CCUSERID_MULTIARCH CCUSERID_EMULATOR)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CCUSERID_PROCESSOR})
set(CMAKE_C_COMPILER ${CCUSERID_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CCUSERID_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CCUSERID_MULTIARCH})
# What runs the programs built, for CMake and the tests.
find_program(CMAKE_CROSSCOMPILING_EMULATOR ${CCUSERID_EMULATOR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
