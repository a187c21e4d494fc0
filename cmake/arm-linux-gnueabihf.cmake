# Builds dedupe for 32-bit ARM Linux (hard float) with Debian's cross
# compiler, and runs everything that CMake and CTest execute under qemu-user:
#
#   cmake -B build-armhf --toolchain cmake/arm-linux-gnueabihf.cmake
#
# Needs g++-arm-linux-gnueabihf, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DEDUPE_CROSS_TARGET arm-linux-gnueabihf)
set(DEDUPE_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
