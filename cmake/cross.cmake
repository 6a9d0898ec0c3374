# Cross build for the architecture that WBD_ARCH names (a row of
# architectures.tsv, by its Debian name), with Debian's g++ for its GNU
# triple, or with Clang (-DCMAKE_CXX_COMPILER=clang++), which reaches the
# same cross toolchain's C library and runtime through its target. Tests
# run under qemu-user, on the first CPU that the row names.
set(WBD_ARCH "$ENV{WBD_ARCH}" CACHE STRING "Architecture to build for, by its Debian name")
if(NOT WBD_ARCH)
  message(FATAL_ERROR "Set WBD_ARCH (or the environment's) to an architecture of cmake/architectures.tsv")
endif()
# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WBD_ARCH)
include(${CMAKE_CURRENT_LIST_DIR}/Architectures.cmake)
wbd_architecture(${WBD_ARCH} arch)
string(REGEX REPLACE "-.*" "" processor "${arch_gnu}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_C_COMPILER ${arch_gnu}-gcc)
  set(CMAKE_CXX_COMPILER ${arch_gnu}-g++)
endif()
set(CMAKE_C_COMPILER_TARGET ${arch_gnu})
set(CMAKE_CXX_COMPILER_TARGET ${arch_gnu})
set(CMAKE_CXX_LIBRARY_ARCHITECTURE ${arch_gnu})

set(CMAKE_FIND_ROOT_PATH /usr/${arch_gnu})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs target binaries here (package qemu-user-static), for the tests;
# binfmt_misc may not be mounted, so it is named.
find_program(WBD_QEMU_USER qemu-${processor}-static)
if(WBD_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WBD_QEMU_USER})
  if(arch_cpus)
    list(GET arch_cpus 0 cpu)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${cpu})
  endif()
endif()
set(WBD_TEST_CPUS "${arch_cpus}" CACHE INTERNAL "qemu-user CPUs that the suite runs on")
