# What the Linux cross toolchain files share (aarch64-linux-gnu.cmake and
# the others): Debian's cross compiler for DEDUPE_CROSS_TARGET, its C
# library in /usr/<target>, and DEDUPE_QEMU (qemu-user) to run what CMake
# and CTest execute. Each file sets those two and includes this one; a
# target whose kernels use pages larger than 4 KiB also sets
# DEDUPE_QEMU_PAGE_SIZE, the page size its programs are run with.
set(CMAKE_SYSTEM_NAME Linux)

# -DDEDUPE_CROSS_CLANG=ON: clang for the same target instead, with the
# cross compiler's headers and libraries.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEDUPE_CROSS_CLANG)
if(DEDUPE_CROSS_CLANG)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${DEDUPE_CROSS_TARGET})
  set(CMAKE_CXX_COMPILER_TARGET ${DEDUPE_CROSS_TARGET})
else()
  set(CMAKE_C_COMPILER ${DEDUPE_CROSS_TARGET}-gcc)
  set(CMAKE_CXX_COMPILER ${DEDUPE_CROSS_TARGET}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${DEDUPE_CROSS_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs one program of the target; -L is where it finds the
# target's loader and libraries. The end-to-end tests start dedupe through
# it too (DEDUPE_EMULATOR). A missing qemu is named when a test runs, not
# here: building needs none.
if(DEDUPE_QEMU)
  find_program(DEDUPE_QEMU_PROGRAM ${DEDUPE_QEMU} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT DEDUPE_QEMU_PROGRAM)
    set(DEDUPE_QEMU_PROGRAM /usr/bin/${DEDUPE_QEMU})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DEDUPE_QEMU_PROGRAM} -L /usr/${DEDUPE_CROSS_TARGET})
  # -p: the page size the programs are told and their mappings are aligned
  # to, whatever the host's; the tests check that it took effect.
  if(DEDUPE_QEMU_PAGE_SIZE)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -p ${DEDUPE_QEMU_PAGE_SIZE})
  endif()
endif()
