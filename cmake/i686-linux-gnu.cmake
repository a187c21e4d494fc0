# Builds dedupe for 32-bit x86 Linux with Debian's cross compiler:
#
#   cmake -B build-i686 --toolchain cmake/i686-linux-gnu.cmake
#
# Needs g++-i686-linux-gnu and googletest. An x86-64 Linux runs the result
# natively, so no emulator is set (qemu-i386 7.2 hangs in every forked
# child). The C++ runtime is linked in: the one library the programs then
# need is the 32-bit C library of libc6-i386.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DEDUPE_CROSS_TARGET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxCross.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc")
