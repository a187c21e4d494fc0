#include "large_memory.h"

#include <new>

#include "platform/platform.h"

void* allocate_large(std::size_t size) {
  if (size < kLargePage) return ::operator new(size);
  void* memory = ::operator new(size, std::align_val_t{kLargePage});
  prefer_large_pages(memory, size);
  return memory;
}

void free_large(void* memory, std::size_t size) {
  if (size < kLargePage) {
    ::operator delete(memory);
  } else {
    ::operator delete(memory, std::align_val_t{kLargePage});
  }
}
