# Builds dedupe for 64-bit little-endian POWER Linux (Debian's ppc64el) with
# Debian's cross compiler, and runs everything that CMake and CTest execute
# under qemu-user:
#
#   cmake -B build-ppc64el --toolchain cmake/powerpc64le-linux-gnu.cmake
#
# Needs g++-powerpc64le-linux-gnu, qemu-user and googletest.
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(DEDUPE_CROSS_TARGET powerpc64le-linux-gnu)
set(DEDUPE_QEMU qemu-ppc64le)
# The kernels of this target use 64 KiB pages, so the programs run with
# pages larger than 4 KiB: 16 KiB, the largest with which qemu-ppc64le 7.2
# starts a dynamically linked program. From 32 KiB up it maps the last page
# of the C++ runtime's data past the end of its file, and the loader faults
# there before main.
set(DEDUPE_QEMU_PAGE_SIZE 16384)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
