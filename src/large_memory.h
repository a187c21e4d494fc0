#ifndef DEDUPE_LARGE_MEMORY_H_
#define DEDUPE_LARGE_MEMORY_H_

#include <cstddef>

// Memory for the line set's big blocks. A block of kLargePage bytes or more
// is aligned to kLargePage and offered to the system for large pages
// (`prefer_large_pages`): the set's lookups land anywhere in its index and
// its stored lines, and with small pages nearly every one of them also
// missed the processor's cache of address translations as well as the data
// cache. Side by side, the run's own cost per line went from 85-119 to
// 61-77 ns on the 10M corpus (100 MiB of index, lines and sort entries) and
// from 60-94 to 53-57 ns on the 2M corpus. Smaller blocks are allocated as
// usual.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

void* allocate_large(std::size_t size);
void free_large(void* memory, std::size_t size);

// std::allocator's place for containers whose blocks grow large.
template <typename T>
struct LargeMemoryAllocator {
  using value_type = T;

  LargeMemoryAllocator() = default;
  template <typename U>
  LargeMemoryAllocator(const LargeMemoryAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* memory, std::size_t n) { free_large(memory, n * sizeof(T)); }

  friend bool operator==(const LargeMemoryAllocator&, const LargeMemoryAllocator&) {
    return true;
  }
};

#endif  // DEDUPE_LARGE_MEMORY_H_
