# Builds dedupe for 64-bit little-endian MIPS Linux (Debian's mips64el, the
# n64 ABI) with Debian's cross compiler, and runs everything that CMake and
# CTest execute under qemu-user:
#
#   cmake -B build-mips64el --toolchain cmake/mips64el-linux-gnuabi64.cmake
#
# Needs g++-mips64el-linux-gnuabi64, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(DEDUPE_CROSS_TARGET mips64el-linux-gnuabi64)
set(DEDUPE_QEMU qemu-mips64el)
# The Loongson kernels of this target use 16 KiB pages, so the programs
# run with pages larger than 4 KiB: 8 KiB, the largest with which
# qemu-mips64el 7.2 starts a dynamically linked program. From 16 KiB up
# the dynamic loader faults before main.
set(DEDUPE_QEMU_PAGE_SIZE 8192)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
