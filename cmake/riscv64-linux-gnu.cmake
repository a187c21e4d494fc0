# Builds dedupe for 64-bit RISC-V Linux with Debian's cross compiler, and
# runs everything that CMake and CTest execute under qemu-user:
#
#   cmake -B build-riscv64 --toolchain cmake/riscv64-linux-gnu.cmake
#
# Needs g++-riscv64-linux-gnu, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(DEDUPE_CROSS_TARGET riscv64-linux-gnu)
set(DEDUPE_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
