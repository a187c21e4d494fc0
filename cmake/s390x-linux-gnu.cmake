# Builds dedupe for big-endian 64-bit IBM Z Linux with Debian's cross
# compiler, and runs everything that CMake and CTest execute under qemu-user:
#
#   cmake -B build-s390x --toolchain cmake/s390x-linux-gnu.cmake
#
# Needs g++-s390x-linux-gnu, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(DEDUPE_CROSS_TARGET s390x-linux-gnu)
set(DEDUPE_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
