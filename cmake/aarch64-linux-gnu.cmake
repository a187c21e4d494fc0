# Builds dedupe for 64-bit ARM Linux with Debian's cross compiler,
# and runs everything that CMake and CTest execute under qemu-user:
#
#   cmake -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake
#
# Needs g++-aarch64-linux-gnu, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DEDUPE_CROSS_TARGET aarch64-linux-gnu)
set(DEDUPE_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
