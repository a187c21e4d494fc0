# Builds dedupe for 32-bit ARM Linux without a floating-point unit (soft
# float, Debian's armel) with Debian's cross compiler, and runs everything
# that CMake and CTest execute under qemu-user:
#
#   cmake -B build-armel --toolchain cmake/arm-linux-gnueabi.cmake
#
# Needs g++-arm-linux-gnueabi, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DEDUPE_CROSS_TARGET arm-linux-gnueabi)
set(DEDUPE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
