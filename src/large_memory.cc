#include "large_memory.h"

#include <new>

#include "platform/platform.h"

namespace {

// Whether a block of `size` bytes is aligned to kLargePage and offered for
// large pages. Only a 64-bit process can spare the address space: asked for
// 2 MiB aligned to 2 MiB, the allocator reserves 4 MiB, and an i686 process
// got 1,020 such blocks where it gets 2,039 plain ones.
bool on_large_pages(std::size_t size) {
  constexpr bool kWideAddressSpace = sizeof(void*) >= 8;
  return kWideAddressSpace && size >= kLargePage;
}

}  // namespace

void* allocate_large(std::size_t size) {
  if (!on_large_pages(size)) return ::operator new(size);
  void* memory = ::operator new(size, std::align_val_t{kLargePage});
  prefer_large_pages(memory, size);
  return memory;
}

void free_large(void* memory, std::size_t size) {
  if (!on_large_pages(size)) {
    ::operator delete(memory);
  } else {
    ::operator delete(memory, std::align_val_t{kLargePage});
  }
}
